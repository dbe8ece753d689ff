#include "BacklightDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "Numbers.h"

namespace alsbl {

namespace {

using android::base::unique_fd;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int openFolderAt(int dirFd, const char* name, unique_fd* out) {
    const int fd = openat(dirFd, name, kFolderFlags);
    if (fd < 0) return -errno;
    out->reset(fd);
    return 0;
}

// The folder NAME's entry of class/backlight leads to, opened without following any link but
// the entry itself. Real sysfs makes each entry a relative link such as
// ../../devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/intel_backlight, whose every step
// is a folder; it is resolved by its words, within the root, and walked one folder at a time.
int resolveEntry(int rootFd, const std::string& name, unique_fd* out) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return -ENOENT;
    }
    unique_fd classFolder, backlightFolder;
    int result = openFolderAt(rootFd, "class", &classFolder);
    if (result == 0) result = openFolderAt(classFolder.get(), "backlight", &backlightFolder);
    if (result != 0) return result;
    struct stat st {};
    if (fstatat(backlightFolder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) return openFolderAt(backlightFolder.get(), name.c_str(), out);
    if (!S_ISLNK(st.st_mode)) return -ENOTDIR;
    char target[PATH_MAX];
    const ssize_t length = readlinkat(backlightFolder.get(), name.c_str(), target, sizeof(target));
    if (length < 0) return -errno;
    if (static_cast<size_t>(length) >= sizeof(target) || length == 0 || target[0] == '/') {
        return kOutsideDevices;
    }
    std::vector<std::string> words = {"class", "backlight"};
    const std::string text(target, static_cast<size_t>(length));
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        if (word == "..") {
            // Above the root is outside it.
            if (words.empty()) return kOutsideDevices;
            words.pop_back();
        } else if (!word.empty() && word != ".") {
            words.push_back(word);
        }
        start = end + 1;
    }
    if (words.size() < 2 || words.front() != "devices") return kOutsideDevices;
    unique_fd folder;
    int at = rootFd;
    for (const std::string& word : words) {
        unique_fd next;
        result = openFolderAt(at, word.c_str(), &next);
        // A link on the way is no sysfs device's.
        if (result == -ELOOP || result == -ENOTDIR) return kOutsideDevices;
        if (result != 0) return result;
        folder = std::move(next);
        at = folder.get();
    }
    *out = std::move(folder);
    return 0;
}

// An attribute of the folder `dirFd`, opened with `flags`: refused unless a regular file.
int openAttribute(int dirFd, const char* attribute, int flags, unique_fd* out) {
    struct stat st {};
    // Looked at first, so that a FIFO is never opened for writing (which fails as if the device
    // were gone) and the open below only makes sure.
    if (fstatat(dirFd, attribute, &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISREG(st.st_mode)) return kNotAFile;
    const int fd = openat(dirFd, attribute, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -errno;
    unique_fd file(fd);
    if (fstat(fd, &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return kNotAFile;
    *out = std::move(file);
    return 0;
}

bool sameFile(int a, int b) {
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

std::string deviceErrorText(int error) {
    if (error == kNotAFile) return "not a regular file";
    if (error == kOutsideDevices) return "its class link leads outside the devices folder";
    return std::strerror(-error);
}

bool meansGone(int error) { return error == -ENOENT || error == -ENODEV || error == -ENXIO; }

int BacklightDevice::open(const std::string& sysfsRoot, const std::string& name) {
    mDir.reset();
    mRoot = sysfsRoot;
    mName = name;
    mPath = sysfsRoot + "/class/backlight/" + name;
    const int rootFd = ::open(sysfsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -errno;
    const unique_fd root(rootFd);
    return resolveEntry(root.get(), name, &mDir);
}

int BacklightDevice::readText(const char* attribute, std::string* text) const {
    unique_fd file;
    const int result = openAttribute(mDir.get(), attribute, O_RDONLY, &file);
    if (result != 0) return result;
    char buffer[64];
    const ssize_t n = ::read(file.get(), buffer, sizeof(buffer) - 1);
    if (n < 0) return -errno;
    text->assign(buffer, static_cast<size_t>(n));
    return 0;
}

int BacklightDevice::read(const char* attribute, long* value) const {
    std::string text;
    const int result = readText(attribute, &text);
    if (result != 0) return result;
    uint64_t parsed = 0;
    if (!alslight::parseUnsigned(alslight::trimBlanks(text), INT_MAX, &parsed)) return -EINVAL;
    *value = static_cast<long>(parsed);
    return 0;
}

int BacklightDevice::writeBrightness(int value) const {
    unique_fd file;
    // Truncated, so that a shorter value over a longer one in a plain file (a test's tree, a
    // mocked sysfs) leaves no digits of the old one behind; sysfs ignores it.
    const int result = openAttribute(mDir.get(), "brightness", O_WRONLY | O_TRUNC, &file);
    if (result != 0) return result;
    const std::string text = std::to_string(value) + "\n";
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    const int writeError = errno;
    // sysfs reports a refused value at write(); a plain file only at close().
    const int closed = close(file.release());
    const int closeError = errno;
    if (n < 0) return -writeError;
    if (static_cast<size_t>(n) != text.size()) return -EIO;
    if (closed != 0) return -closeError;
    return 0;
}

bool BacklightDevice::stillThere() const {
    if (!isOpen()) return false;
    BacklightDevice fresh;
    return fresh.open(mRoot, mName) == 0 && sameFile(fresh.mDir.get(), mDir.get());
}

int listBacklights(const std::string& sysfsRoot, std::vector<BacklightEntry>* entries) {
    const int rootFd = ::open(sysfsRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return -errno;
    const unique_fd root(rootFd);
    unique_fd classFolder, backlightFolder;
    int result = openFolderAt(root.get(), "class", &classFolder);
    if (result == 0) result = openFolderAt(classFolder.get(), "backlight", &backlightFolder);
    if (result != 0) return result;
    // fdopendir owns the descriptor it is given, and closedir closes it.
    DIR* dir = fdopendir(backlightFolder.release());
    if (dir == nullptr) return -errno;
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    entries->clear();
    for (const std::string& name : names) {
        BacklightDevice device;
        BacklightEntry entry{name, "", false};
        if (device.open(sysfsRoot, name) == 0) {
            device.readText("type", &entry.type);
            long max = 0;
            entry.usable = device.read("max_brightness", &max) == 0 && max >= 1;
        }
        entries->push_back(entry);
    }
    return 0;
}

int openBacklight(const std::string& sysfsRoot, const std::string& wanted, BacklightDevice* device,
                  std::string* error) {
    const std::string classDir = sysfsRoot + "/class/backlight";
    if (!wanted.empty()) {
        // Named: its own fault is the one to say.
        const int result = device->open(sysfsRoot, wanted);
        long max = 0;
        if (result == 0 && device->read("max_brightness", &max) == 0 && max >= 1) return 0;
        *error = "no backlight " + wanted + " under " + classDir;
        if (result == kOutsideDevices || result == -ELOOP) {
            *error += " (" + deviceErrorText(kOutsideDevices) + ")";
        } else if (result == 0) {
            *error += " (its max_brightness cannot be read)";
        } else if (result != -ENOENT) {
            *error += " (" + deviceErrorText(result) + ")";
        }
        return -1;
    }
    std::vector<BacklightEntry> entries;
    if (listBacklights(sysfsRoot, &entries) != 0) {
        *error = "no backlight under " + classDir;
        return -1;
    }
    std::string name;
    if (chooseBacklight(entries, "", classDir, &name, error) != 0) return -1;
    if (device->open(sysfsRoot, name) != 0) {
        *error = "backlight " + name + " under " + classDir + " went away as it was chosen";
        return -1;
    }
    return 0;
}

}  // namespace alsbl
