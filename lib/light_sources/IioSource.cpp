// iio[:DEVICE]: a Linux industrial-I/O light sensor, read through sysfs at each sample, never
// faster than the device's stated sampling frequency; optionally held through its loss.
#include "IioSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "IioNames.h"
#include "IioValue.h"
#include "LightSource.h"

namespace alslight {

namespace {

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
    struct stat st {};
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::atomic<IioReadCall> gReadCall{nullptr};
std::atomic<IioFileSystemCall> gFileSystemCall{nullptr};

ssize_t readCall(int fd, void* buffer, size_t size, off_t offset) {
    const IioReadCall call = gReadCall.load();
    return call != nullptr ? call(fd, buffer, size, offset) : ::pread(fd, buffer, size, offset);
}

bool onSysfs(int fd) {
    const IioFileSystemCall call = gFileSystemCall.load();
    if (call != nullptr) return call(fd) == static_cast<long>(SYSFS_MAGIC);
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type == SYSFS_MAGIC;
}

// Why an attribute could not be had: the text for a message, and the errno behind it (0 when
// the fault is in the content, not in the call).
struct ReadFault {
    std::string why;
    int errorNumber = 0;
};

// One attribute file of a device folder, kept open between reads: sysfs answers each pread at
// offset 0 with a fresh value, so a read costs one call. It is opened again after a failed
// read, and once the file it holds is no longer linked, as when a tree replaces or removes its
// files while reads of the old one go on working (fake trees and mocks do). Sysfs does neither:
// once the device goes, every read of a file it had fails (ENODEV). So a file is checked only
// when the caller asks: the source asks once its folder's watch has seen a file come or go
// there, which a replacement or a removal makes and sysfs never does. Where no watch could be
// set, a file that says it is on sysfs (a stand-in for it may say so too) is checked once a
// second, and one on another file system before every read.
class AttributeFile {
public:
    AttributeFile() = default;
    explicit AttributeFile(std::string name) : mName(std::move(name)) {}
    AttributeFile(AttributeFile&& other) noexcept
        : mName(std::move(other.mName)),
          mFd(std::exchange(other.mFd, -1)),
          mOnSysfs(other.mOnSysfs) {}
    AttributeFile& operator=(AttributeFile&& other) noexcept {
        if (this != &other) {
            close();
            mName = std::move(other.mName);
            mFd = std::exchange(other.mFd, -1);
            mOnSysfs = other.mOnSysfs;
        }
        return *this;
    }
    AttributeFile(const AttributeFile&) = delete;
    AttributeFile& operator=(const AttributeFile&) = delete;
    ~AttributeFile() { close(); }

    const std::string& name() const { return mName; }
    bool empty() const { return mName.empty(); }

    // At most kIioMaxValueBytes + 1 bytes of the file named in the folder `dirFd`.
    int read(int dirFd, std::string* text, ReadFault* fault) {
        char buffer[kIioMaxValueBytes + 1];
        size_t length = 0;
        if (readInto(dirFd, true, buffer, sizeof(buffer), &length, fault) != 0) return -1;
        text->assign(buffer, length);
        return 0;
    }

    // Parsed from the stack: a sample copies nothing to the heap. `checkLink`: check now;
    // `watched`: the folder's watch tells of a replacement, so nothing is checked unasked.
    int readNumber(int dirFd, bool checkLink, bool watched, long double* value, ReadFault* fault) {
        char buffer[kIioMaxValueBytes + 1];
        size_t length = 0;
        if (readInto(dirFd, checkLink || (!watched && !mOnSysfs), buffer, sizeof(buffer), &length,
                     fault) != 0) {
            return -1;
        }
        fault->errorNumber = 0;
        return parseIioValue(buffer, length, value, &fault->why);
    }

    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

private:
    int readInto(int dirFd, bool checkLink, char* buffer, size_t size, size_t* length,
                 ReadFault* fault) {
        if (mFd >= 0 && checkLink) {
            struct stat st {};
            if (fstat(mFd, &st) != 0 || st.st_nlink == 0) close();
        }
        if (mFd < 0 && open(dirFd, fault) != 0) return -1;
        ssize_t n;
        // EAGAIN ends the read too: a driver that answers it at once would spin here.
        do {
            n = readCall(mFd, buffer, size, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int error = errno;
            close();
            *fault = {std::string("cannot read: ") + std::strerror(error), error};
            return -1;
        }
        *length = static_cast<size_t>(n);
        return 0;
    }

    // Never follows a link, and never waits on a pipe that a tree may hold instead of a file.
    int open(int dirFd, ReadFault* fault) {
        const int fd = openat(dirFd, mName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            *fault = {std::string("cannot open: ") + std::strerror(errno), errno};
            return -1;
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            *fault = {"not a regular file", 0};
            return -1;
        }
        mOnSysfs = onSysfs(fd);
        mFd = fd;
        return 0;
    }

    std::string mName;
    int mFd = -1;
    bool mOnSysfs = false;
};

// How often files on sysfs are checked for having been replaced or removed, in sample time,
// where the device's folder has no watch.
constexpr double kSysfsLinkCheckS = 1.0;

// What a device folder's watch reports: a name that comes or goes, as when a new file is
// renamed over an attribute or an attribute is removed and written anew. Sysfs makes none of
// these for a device's attributes, so on a real device the watch never fires.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

// Errors a driver gives while its bus or its conversion is busy; the next read may work.
bool isTransient(int errorNumber) {
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK || errorNumber == EIO ||
           errorNumber == ETIMEDOUT;
}

// "iio:device2" before "iio:device10".
bool naturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            const std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            const size_t za = na.find_first_not_of('0'), zb = nb.find_first_not_of('0');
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
    return a.size() - i < b.size() - j;
}

// Where the level comes from: an input in lux, or a raw count with the scale and offset that
// apply to its channel.
struct Channel {
    std::string name;     // "in_illuminance" or "in_illuminanceN"
    AttributeFile input;  // processed: no scale or offset applies, whatever else the driver has
    AttributeFile raw;
    AttributeFile scale;
    AttributeFile offset;  // no name: no offset, as most drivers have
};

// The first of `names` that is a regular file in the folder, or "".
std::string firstRegularAt(int dirFd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (isRegularAt(dirFd, name)) return name;
    }
    return "";
}

// The device's light channels, by its files' names: the unindexed one first, then by index.
// Each one with whether it has an input and a raw count.
struct LightChannel {
    std::string name;
    bool input = false;
    bool raw = false;
};

std::vector<LightChannel> lightChannels(int dirFd) {
    std::vector<LightChannel> channels;
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
        if (listFd >= 0) close(listFd);
        return channels;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string channel;
        const IioLightFile file = iioLightFile(entry->d_name, &channel);
        if (file == IioLightFile::kNone || !isRegularAt(dirFd, entry->d_name)) continue;
        auto it = std::find_if(channels.begin(), channels.end(),
                               [&](const LightChannel& c) { return c.name == channel; });
        if (it == channels.end()) it = channels.insert(channels.end(), LightChannel{channel});
        (file == IioLightFile::kInput ? it->input : it->raw) = true;
    }
    closedir(dir);
    std::sort(channels.begin(), channels.end(), [](const LightChannel& a, const LightChannel& b) {
        return naturalLess(a.name, b.name);
    });
    return channels;
}

// Finds the level's files: the first channel with an input in lux, else the first with a raw
// count and a scale, the channel's own or one it shares. A raw count with no scale anywhere
// has no unit the driver states, so it gives no level.
bool findChannel(int dirFd, Channel* channel) {
    const std::vector<LightChannel> channels = lightChannels(dirFd);
    for (const LightChannel& c : channels) {
        if (!c.input) continue;
        *channel = Channel{};
        channel->name = c.name;
        channel->input = AttributeFile(c.name + "_input");
        return true;
    }
    for (const LightChannel& c : channels) {
        if (!c.raw) continue;
        const std::string scale = firstRegularAt(dirFd, iioAttributeNames(c.name, "scale"));
        if (scale.empty()) continue;
        *channel = Channel{};
        channel->name = c.name;
        channel->raw = AttributeFile(c.name + "_raw");
        channel->scale = AttributeFile(scale);
        channel->offset = AttributeFile(firstRegularAt(dirFd, iioAttributeNames(c.name, "offset")));
        return true;
    }
    return false;
}

std::string deviceLabel(int dirFd) {
    std::string name;
    ReadFault fault;
    if (AttributeFile("name").read(dirFd, &name, &fault) != 0) return "";
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return printable(name);
}

// The least time between two reads, from the sampling frequency the device states for the
// channel (Hz), its own or one it shares; 0 when it states none. *attribute names where it
// was found.
double minimumInterval(int dirFd, const std::string& channel, std::string* attribute) {
    for (const std::string& name : iioAttributeNames(channel, "sampling_frequency")) {
        if (!isRegularAt(dirFd, name)) continue;
        long double hz = 0;
        ReadFault ignored;
        if (AttributeFile(name).readNumber(dirFd, true, false, &hz, &ignored) != 0 || !(hz > 0)) {
            continue;
        }
        const long double interval = 1.0L / hz;
        if (interval > std::numeric_limits<double>::max()) continue;
        *attribute = name;
        return static_cast<double>(interval);
    }
    attribute->clear();
    return 0;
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
    std::sort(names->begin(), names->end(), naturalLess);
    return 0;
}

int openDirectory(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// One device, read at most as often as it converts. A fault that lets the last level stand
// (a transient error, or any with holdThroughLoss) answers kLevel with that level.
class IioSource : public LightSource {
public:
    IioSource(int dirFd, std::string path, std::string label, Channel channel, std::string root,
              const SourceSettings& settings)
        : mDirFd(dirFd),
          mPath(std::move(path)),
          mLabel(std::move(label)),
          mChannel(std::move(channel)),
          mRoot(std::move(root)),
          mHold(settings.holdThroughLoss),
          mTransientLimit(std::max(1u, settings.transientFailureLimit)) {
        mMinIntervalS = minimumInterval(mDirFd, mChannel.name, &mFrequencyAttribute);
        mWatchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watchFolder();
    }

    // The channel's files close with it.
    ~IioSource() override {
        if (mDirFd >= 0) close(mDirFd);
        if (mWatchFd >= 0) close(mWatchFd);
    }

    int changeFd() const override { return mWatchFd; }

    // Any thread: it only takes the events and marks the files to be checked.
    void filesChanged() override {
        alignas(inotify_event) char events[4096];
        while (mWatchFd >= 0 && ::read(mWatchFd, events, sizeof(events)) > 0) {
        }
        mFilesChanged.store(true);
    }

    std::string describe() const override {
        std::string text = "iio device " + mPath;
        if (!mLabel.empty()) text += " (" + mLabel + ")";
        if (!mChannel.input.empty()) {
            text += ", " + mChannel.input.name();
        } else {
            text += ", (" + mChannel.raw.name();
            if (!mChannel.offset.empty()) text += " + " + mChannel.offset.name();
            text += ") x " + mChannel.scale.name();
        }
        if (mMinIntervalS > 0) {
            char buffer[96];
            std::snprintf(buffer, sizeof(buffer), ", read at most %g times/s (%s)",
                          1.0 / mMinIntervalS, mFrequencyAttribute.c_str());
            text += buffer;
        }
        return text;
    }

    // The read made before any sample: it must give a level, and counts as sample 0's.
    int firstRead(std::string* error) {
        ReadFault fault;
        if (readLevel(true, &mLastLux, &fault) != 0) {
            *error = fault.why;
            return -1;
        }
        mLastReadS = 0;
        mHaveReadTime = true;
        return 0;
    }

    int sample(uint64_t, double timeS, double* lux, std::string* fault) override {
        std::string note;
        if (mDirFd < 0) {
            if (!findAgain()) {
                *lux = mLastLux;
                return kLevel;
            }
            note = "iio: device " + shownLabel() + " is back as " + mPath;
        }
        // Some sensors hang when polled faster than they convert: between reads, the level
        // of the last one stands. A time before the last read is a new start.
        if (mHaveReadTime && timeS >= mLastReadS && timeS < mLastReadS + mMinIntervalS - 1e-9) {
            *lux = mLastLux;
            return kLevel;
        }
        mLastReadS = timeS;
        mHaveReadTime = true;
        // Files are checked for having been replaced once the folder's watch saw a file come
        // or go; without a watch, sysfs files once a second and others at every read (see
        // AttributeFile). A time before the last check is a new start.
        const bool replaced = mFilesChanged.exchange(false);
        const bool checkLinks = replaced || !mHaveLinkCheckTime || timeS < mLinkCheckS ||
                                (mWatch < 0 && timeS >= mLinkCheckS + kSysfsLinkCheckS);
        if (checkLinks) {
            mLinkCheckS = timeS;
            mHaveLinkCheckTime = true;
        }

        double value = 0;
        ReadFault why;
        if (readLevel(checkLinks, &value, &why) == 0) {
            if (mFaultShown && note.empty()) note = "iio: " + mPath + " reads again";
            mFaultShown = false;
            mTransientRun = 0;
            mLastLux = value;
            *lux = value;
            if (!note.empty()) *fault = note;
            return kLevel;
        }

        if (isGone(why.errorNumber)) {
            if (!mHold) {
                *fault = "iio: device " + mPath + shownLabelInParentheses() + " is gone (" +
                         why.why + ")";
                return kFault;
            }
            unwatchFolder();
            close(mDirFd);
            mDirFd = -1;
            mChannel = Channel{};  // its files go with the device
            mHaveReadTime = false;
            mTransientRun = 0;
            mFaultShown = false;
            *fault = "iio: device " + mPath + shownLabelInParentheses() + " is gone; holding " +
                     heldLevel() + " until it is back";
            *lux = mLastLux;
            return kLevel;
        }

        std::string message = why.why;
        if (isTransient(why.errorNumber)) {
            if (++mTransientRun < mTransientLimit) {
                // A device just found again is said back even so: nothing later says it.
                if (!note.empty()) *fault = note;
                *lux = mLastLux;
                return kLevel;
            }
            message += " (" + std::to_string(mTransientRun) + " times in a row)";
        } else {
            mTransientRun = 0;
        }
        if (!mHold) {
            *fault = message;
            return kFault;
        }
        if (!mFaultShown) {
            mFaultShown = true;
            *fault = (note.empty() ? "" : note + "; ") + message + "; holding " + heldLevel();
        }
        *lux = mLastLux;
        return kLevel;
    }

private:
    // The level now, or -1 with *fault (its text naming the attribute).
    int readLevel(bool checkLinks, double* lux, ReadFault* fault) {
        double value = 0;
        if (!mChannel.input.empty()) {
            long double input = 0;
            if (read(&mChannel.input, checkLinks, &input, fault) != 0) return -1;
            value = iioLux(input, 0, 1);  // in lux as it stands: only rounded to a double
        } else {
            long double raw = 0, scale = 0, offset = 0;
            if (read(&mChannel.raw, checkLinks, &raw, fault) != 0 ||
                read(&mChannel.scale, checkLinks, &scale, fault) != 0 ||
                (!mChannel.offset.empty() &&
                 read(&mChannel.offset, checkLinks, &offset, fault) != 0)) {
                return -1;
            }
            value = iioLux(raw, offset, scale);
        }
        if (!std::isfinite(value)) {
            *fault = {"iio: " + mPath + ": illuminance beyond range", 0};
            return -1;
        }
        if (value < 0) {
            *fault = {"iio: " + mPath + ": negative illuminance", 0};
            return -1;
        }
        *lux = value;
        return 0;
    }

    int read(AttributeFile* attribute, bool checkLink, long double* value, ReadFault* fault) {
        if (attribute->readNumber(mDirFd, checkLink, mWatch >= 0, value, fault) == 0) return 0;
        fault->why = "iio: " + mPath + "/" + attribute->name() + ": " + fault->why;
        return -1;
    }

    // Whether a failed read means the device itself went away: its folder is no longer the
    // one opened (removed, or another device in its place), or the driver says it is gone.
    bool isGone(int errorNumber) const {
        if (errorNumber == ENODEV) return true;
        struct stat opened {
        }, now{};
        if (fstat(mDirFd, &opened) != 0 || stat(mPath.c_str(), &now) != 0) return true;
        return !S_ISDIR(now.st_mode) || opened.st_dev != now.st_dev || opened.st_ino != now.st_ino;
    }

    // Looks for the device under the root again: by its name, or by its folder name when it
    // has none. True once it is open again.
    bool findAgain() {
        std::vector<std::string> names;
        std::string ignored;
        if (listDevices(mRoot, &names, &ignored) != 0) return false;
        const std::string folder = mPath.substr(mPath.rfind('/') + 1);
        for (const std::string& name : names) {
            const std::string candidate = mRoot + "/" + name;
            const int fd = openDirectory(candidate);
            if (fd < 0) continue;
            const bool same = mLabel.empty() ? name == folder : deviceLabel(fd) == mLabel;
            Channel channel;
            if (same && findChannel(fd, &channel)) {
                mDirFd = fd;
                mPath = candidate;
                mChannel = std::move(channel);
                mMinIntervalS = minimumInterval(fd, mChannel.name, &mFrequencyAttribute);
                watchFolder();
                return true;
            }
            close(fd);
        }
        return false;
    }

    // Watches the open folder itself, through its descriptor's name in /proc, so that the
    // watch is on the folder read whatever its path leads to now. Without /proc or inotify the
    // once-a-second check stands in.
    void watchFolder() {
        if (mWatchFd < 0 || mDirFd < 0) return;
        char path[48];
        std::snprintf(path, sizeof(path), "/proc/self/fd/%d", mDirFd);
        mWatch = inotify_add_watch(mWatchFd, path, kFolderEvents);
        // Whatever came before the watch is checked at the next sample.
        mFilesChanged.store(true);
    }
    void unwatchFolder() {
        if (mWatch >= 0) inotify_rm_watch(mWatchFd, mWatch);
        mWatch = -1;
    }

    std::string shownLabel() const { return mLabel.empty() ? mPath : mLabel; }
    std::string shownLabelInParentheses() const {
        return mLabel.empty() ? std::string() : " (" + mLabel + ")";
    }
    std::string heldLevel() const {
        char buffer[48];
        std::snprintf(buffer, sizeof(buffer), "%g lux", mLastLux);
        return buffer;
    }

    int mDirFd;         // -1 while the device is gone
    int mWatchFd = -1;  // inotify, for the source's whole life; -1 without one
    int mWatch = -1;    // the watch on mDirFd's folder, or -1
    // Set by filesChanged() on any thread; taken by the next sample.
    std::atomic<bool> mFilesChanged{false};
    std::string mPath;
    const std::string mLabel;
    Channel mChannel;         // its files are kept open between samples
    const std::string mRoot;  // where the device is looked for again
    const bool mHold;
    const unsigned mTransientLimit;
    double mMinIntervalS = 0;  // 0: no stated sampling frequency
    std::string mFrequencyAttribute;

    double mLastLux = 0;
    double mLastReadS = 0;
    bool mHaveReadTime = false;
    double mLinkCheckS = 0;
    bool mHaveLinkCheckTime = false;
    unsigned mTransientRun = 0;  // transient failures in a row
    bool mFaultShown = false;    // a fault reported while holding, not yet over
};

// Opens the device `argument` names (or the first light device) and its channel.
int findDevice(const std::string& argument, const std::string& root, int* dirFd, std::string* path,
               Channel* channel, std::string* error) {
    const std::string noChannel =
            " has no in_illuminance[N]_input, nor in_illuminance[N]_raw with a scale";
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
        if (fd < 0) continue;
        const std::string label = deviceLabel(fd);
        if (!argument.empty()) {
            // A folder name or the device's own name, so "opt3001" finds its device.
            const bool match = name == argument || (!label.empty() && label == argument);
            seen += (seen.empty() ? "" : ", ") + name + (label.empty() ? "" : " (" + label + ")");
            close(fd);
            if (match) return openAs(candidate);
            continue;
        }
        const bool light = findChannel(fd, channel);
        close(fd);
        if (light) return openAs(candidate);
    }
    if (argument.empty()) {
        *error = "iio: no light sensor under " + root +
                 " (a device with in_illuminance[N]_input, or in_illuminance[N]_raw and a "
                 "scale)";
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
    // A device given by its path is looked for again beside it.
    const std::string root = argument.find('/') != std::string::npos
                                     ? path.substr(0, path.rfind('/'))
                                     : settings.iioRoot;
    auto iio = std::make_unique<IioSource>(dirFd, path, deviceLabel(dirFd), std::move(channel),
                                           root.empty() ? std::string("/") : root, settings);
    // A first read now, so that a device that cannot be read is reported before any start.
    if (iio->firstRead(error) != 0) return -1;
    *source = std::move(iio);
    return 0;
}

IioReadCall setIioReadCall(IioReadCall call) { return gReadCall.exchange(call); }

IioFileSystemCall setIioFileSystemCall(IioFileSystemCall call) {
    return gFileSystemCall.exchange(call);
}

}  // namespace alslight
