// iio[:DEVICE]: a Linux industrial-I/O light sensor, read through sysfs at every sample.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "IioValue.h"
#include "LightSource.h"

namespace alsmon {

namespace {

// Which attributes give the level: an input in lux, or a raw count with scale and offset.
struct Channel {
    // Exactly one of input and raw holds a file name once findChannel succeeds; an empty input is
    // how sample and describe know to take the raw route.
    std::string input;
    std::string raw;
    // Set whenever raw is, because findChannel refuses a raw count that has no scale.
    std::string scale;
    std::string offset;  // empty: no offset, as most drivers have
};

// Shows text from a file in a message without letting it break the line.
std::string printable(const std::string& text) {
    std::string out;
    for (const char c : text.substr(0, 64)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return out;
}

bool isRegularAt(int dirFd, const std::string& name) {
    // A link counts as absent here because readAttribute opens with O_NOFOLLOW and would fail on
    // it; the two checks must agree, or a channel could be chosen that cannot be read.
    struct stat st {};
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// Reads at most kIioMaxValueBytes + 1 bytes of a regular file, never following a link and
// never waiting on a pipe that a tree may hold instead of a file.
int readAttribute(int dirFd, const std::string& name, std::string* text, std::string* fault) {
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *fault = std::string("cannot open: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // Checked on the open descriptor, so what is tested is what gets read, even if the name was
    // replaced since isRegularAt looked.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *fault = "not a regular file";
        return -1;
    }
    // The one byte beyond the limit lets parseIioValue tell an overlong file from one that just
    // fits: a longer file fills the buffer and arrives as kIioMaxValueBytes + 1 bytes.
    char buffer[kIioMaxValueBytes + 1];
    size_t length = 0;
    // A read may return less than asked for, so it repeats until end of file or a full buffer.
    while (length < sizeof(buffer)) {
        const ssize_t n = read(fd, buffer + length, sizeof(buffer) - length);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno before the message is built.
            const int error = errno;
            close(fd);
            *fault = std::string("cannot read: ") + std::strerror(error);
            return -1;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    text->assign(buffer, length);
    return 0;
}

int readNumber(int dirFd, const std::string& name, double* value, std::string* fault) {
    std::string text;
    if (readAttribute(dirFd, name, &text, fault) != 0) return -1;
    return parseIioValue(text.data(), text.size(), value, fault);
}

// Picks the attributes by name and type only and reads no value, so a true result does not mean
// that a read will succeed. On false, *channel is left as it was.
bool findChannel(int dirFd, Channel* channel) {
    // The unindexed names first, then channel 0's, as drivers name them either way.
    for (const char* prefix : {"in_illuminance_", "in_illuminance0_"}) {
        const std::string p = prefix;
        if (isRegularAt(dirFd, p + "input")) {
            *channel = Channel{p + "input", "", "", ""};
            return true;
        }
    }
    // Raw counts are tried only after both input names have failed, so a device with
    // in_illuminance_raw and in_illuminance0_input is read through the latter.
    for (const char* prefix : {"in_illuminance_", "in_illuminance0_"}) {
        const std::string p = prefix;
        if (!isRegularAt(dirFd, p + "raw")) continue;
        Channel c{"", p + "raw", "", ""};
        // An indexed channel may share the type's scale and offset.
        for (const std::string& s : {p + "scale", std::string("in_illuminance_scale")}) {
            // The first name found wins, so in_illuminance0_scale takes precedence over the shared
            // in_illuminance_scale.
            if (c.scale.empty() && isRegularAt(dirFd, s)) c.scale = s;
        }
        for (const std::string& o : {p + "offset", std::string("in_illuminance_offset")}) {
            if (c.offset.empty() && isRegularAt(dirFd, o)) c.offset = o;
        }
        // A count without a scale cannot be turned into lux, so the next prefix gets its chance; a
        // missing offset is accepted and counts as 0.
        if (c.scale.empty()) continue;
        *channel = c;
        return true;
    }
    return false;
}

// A missing or unreadable name gives an empty label and no error, since the label only serves
// messages and matching. The trailing newline must go, or a name typed on the command line would
// never equal it.
std::string deviceLabel(int dirFd) {
    std::string name, fault;
    if (readAttribute(dirFd, "name", &name, &fault) != 0) return "";
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return printable(name);
}

// "iio:device2" before "iio:device10".
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // The cast keeps isdigit defined for bytes above 0x7f, which are negative where char is
        // signed.
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
            // Without leading zeros the longer run is the larger number, so "2" sorts before "10"
            // by length and "12" before "15" by text. Nothing is converted, so a digit run of any
            // length cannot overflow; "0" becomes empty and sorts lowest.
            const std::string ta = za == std::string::npos ? "" : na.substr(za);
            const std::string tb = zb == std::string::npos ? "" : nb.substr(zb);
            if (ta.size() != tb.size()) return ta.size() < tb.size();
            if (ta != tb) return ta < tb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out with all so far equal: the one with less left comes first, and names
    // differing only in leading zeros may compare as equal.
    return a.size() - i < b.size() - j;
}

int listDevices(const std::string& root, std::vector<std::string>* names, std::string* error) {
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        *error = "iio: cannot list " + root + ": " + std::strerror(errno);
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names->push_back(name);
    }
    closedir(dir);
    // readdir gives no particular order; sorting makes "the first light device" the same one on
    // each run over the same tree.
    std::sort(names->begin(), names->end(), naturalLess);
    return 0;
}

int openDirectory(const std::string& path) {
    // Links are followed here, unlike for attributes, because the entries of /sys/bus/iio/devices
    // are themselves links to the device folders.
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

class IioSource : public LightSource {
public:
    // Takes over dirFd, which the destructor closes, so the caller must not close it after
    // construction.
    IioSource(int dirFd, std::string path, std::string label, Channel channel)
        : mDirFd(dirFd),
          mPath(std::move(path)),
          mLabel(std::move(label)),
          mChannel(std::move(channel)) {}

    ~IioSource() override { close(mDirFd); }

    std::string describe() const override {
        std::string text = "iio device " + mPath;
        if (!mLabel.empty()) text += " (" + mLabel + ")";
        if (!mChannel.input.empty()) return text + ", " + mChannel.input;
        text += ", (" + mChannel.raw;
        if (!mChannel.offset.empty()) text += " + " + mChannel.offset;
        return text + ") x " + mChannel.scale;
    }

    // The sample number and time are ignored: the level is whatever the device reports at the
    // moment of the call. *lux is written only when kLevel is returned.
    int sample(uint64_t, double, double* lux, std::string* fault) override {
        double value = 0;
        if (!mChannel.input.empty()) {
            if (read(mChannel.input, &value, fault) != 0) return kFault;
        } else {
            double raw = 0, scale = 0, offset = 0;
            // Stops at the first attribute that fails, so *fault names that one. Without an offset
            // file, offset keeps its initial 0.
            if (read(mChannel.raw, &raw, fault) != 0 || read(mChannel.scale, &scale, fault) != 0 ||
                (!mChannel.offset.empty() && read(mChannel.offset, &offset, fault) != 0)) {
                return kFault;
            }
            // The offset is added before scaling: raw 100, offset 5 and scale 0.5 give 52.5 lux.
            value = iioLux(raw, offset, scale);
        }
        // A negative offset can bring this about: raw 2, offset -5 and scale 0.5 give -1.5, which
        // is reported as a fault and not passed on as a level.
        if (value < 0) {
            *fault = "iio: " + mPath + ": negative illuminance " + std::to_string(value);
            return kFault;
        }
        *lux = value;
        return kLevel;
    }

private:
    int read(const std::string& attribute, double* value, std::string* fault) {
        std::string why;
        if (readNumber(mDirFd, attribute, value, &why) == 0) return 0;
        *fault = "iio: " + mPath + "/" + attribute + ": " + why;
        return -1;
    }

    // Attributes are opened relative to this descriptor, so a different folder that later appears
    // at mPath is not read in its place.
    const int mDirFd;
    const std::string mPath;
    const std::string mLabel;
    const Channel mChannel;
};

// Opens the device `argument` names (or the first light device) and its channel.
int findDevice(const std::string& argument, const std::string& root, int* dirFd, std::string* path,
               Channel* channel, std::string* error) {
    const std::string noChannel =
            " has no in_illuminance_input, nor in_illuminance_raw with in_illuminance_scale";
    // The one way to succeed: *dirFd and *path are set only here, with the descriptor left open
    // for the caller to own. Failure closes what was opened and sets *error.
    auto openAs = [&](const std::string& candidate) {
        const int fd = openDirectory(candidate);
        if (fd < 0) {
            *error = "iio: cannot open device " + candidate + ": " + std::strerror(errno);
            return -1;
        }
        if (!findChannel(fd, channel)) {
            close(fd);
            *error = "iio: device " + candidate + noChannel;
            return -1;
        }
        *dirFd = fd;
        *path = candidate;
        return 0;
    };

    // Anything with a slash is taken as a path as it stands, and the root is neither listed nor
    // prefixed.
    if (argument.find('/') != std::string::npos) return openAs(argument);

    if (!argument.empty() && (argument == "." || argument == ".." || argument.size() > 255)) {
        *error = "iio: \"" + printable(argument) +
                 "\" is not a device name; give a folder name under " + root + " or a path";
        return -1;
    }
    std::vector<std::string> names;
    if (listDevices(root, &names, error) != 0) return -1;

    std::string seen;
    for (const std::string& name : names) {
        const std::string candidate = root + "/" + name;
        const int fd = openDirectory(candidate);
        // An entry that cannot be opened as a folder is skipped, so one bad entry does not end the
        // search.
        if (fd < 0) continue;
        const std::string label = deviceLabel(fd);
        if (!argument.empty()) {
            // A folder name or the device's own name, so "opt3001" finds its device.
            const bool match = name == argument || (!label.empty() && label == argument);
            // Gathered only to list the devices in the error when nothing matches.
            seen += (seen.empty() ? "" : ", ") + name + (label.empty() ? "" : " (" + label + ")");
            close(fd);
            // The first match in sorted order wins when several devices share a name. openAs opens
            // it afresh and checks its channel, so a named device without one gets its own error
            // and the search does not go on.
            if (match) return openAs(candidate);
            continue;
        }
        const bool light = findChannel(fd, channel);
        close(fd);
        // With no argument, devices that have no light channel, such as an accelerometer, are
        // passed over silently.
        if (light) return openAs(candidate);
    }
    if (argument.empty()) {
        *error = "iio: no light sensor under " + root +
                 " (a device with in_illuminance_input, or in_illuminance_raw and "
                 "in_illuminance_scale)";
    } else {
        *error = "iio: no device \"" + printable(argument) + "\" under " + root +
                 (seen.empty() ? std::string(" (none there)") : "; devices there: " + seen);
    }
    return -1;
}

}  // namespace

int makeIioSource(const std::string& argument, const SourceSettings& settings,
                  std::unique_ptr<LightSource>* source, std::string* error) {
    int dirFd = -1;
    std::string path;
    Channel channel;
    if (findDevice(argument, settings.iioRoot, &dirFd, &path, &channel, error) != 0) return -1;
    // From here the object owns dirFd, so the early return below closes it as well.
    auto iio = std::make_unique<IioSource>(dirFd, path, deviceLabel(dirFd), channel);
    // A first read now, so that a device that cannot be read is reported before any start.
    double lux = 0;
    if (iio->sample(0, 0.0, &lux, error) != LightSource::kLevel) return -1;
    *source = std::move(iio);
    return 0;
}

}  // namespace alsmon
