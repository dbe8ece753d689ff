#include "BacklightDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "Numbers.h"

namespace alsbl {

int readAttribute(const std::string& dir, const char* attribute, long* value) {
    const std::string path = dir + "/" + attribute;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    char text[64];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    const int readError = errno;
    close(fd);
    if (n < 0) return -readError;
    uint64_t parsed = 0;
    if (!alslight::parseUnsigned(
                alslight::trimBlanks(std::string_view(text, static_cast<size_t>(n))), INT_MAX,
                &parsed)) {
        return -EINVAL;
    }
    *value = static_cast<long>(parsed);
    return 0;
}

int writeBrightness(const std::string& dir, int value) {
    const std::string path = dir + "/brightness";
    // Truncated, so that a shorter value over a longer one in a plain file (a test's tree, a
    // mocked sysfs) leaves no digits of the old one behind; sysfs ignores it. An attribute is
    // never a link.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    const std::string text = std::to_string(value) + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    const int writeError = errno;
    // sysfs reports a refused value at write(); a plain file only at close().
    const int closed = close(fd);
    const int closeError = errno;
    if (n < 0) return -writeError;
    if (static_cast<size_t>(n) != text.size()) return -EIO;
    if (closed != 0) return -closeError;
    return 0;
}

bool meansGone(int error) { return error == -ENOENT || error == -ENODEV || error == -ENXIO; }

int findBacklight(const std::string& sysfsRoot, const std::string& name, std::string* dir,
                  std::string* error) {
    const std::string classDir = sysfsRoot + "/class/backlight";
    long max = 0;
    if (!name.empty()) {
        const std::string candidate = classDir + "/" + name;
        const int result = readAttribute(candidate, "max_brightness", &max);
        if (result != 0 || max < 1) {
            *error = "no backlight " + name + " under " + classDir +
                     (result == -ENOENT ? "" : " (its max_brightness cannot be read)");
            return -1;
        }
        *dir = candidate;
        return 0;
    }
    DIR* d = opendir(classDir.c_str());
    if (d == nullptr) {
        *error = "no backlight under " + classDir;
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(entryName);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& entryName : names) {
        const std::string candidate = classDir + "/" + entryName;
        if (readAttribute(candidate, "max_brightness", &max) == 0 && max >= 1) {
            *dir = candidate;
            return 0;
        }
    }
    *error = "no backlight under " + classDir;
    return -1;
}

}  // namespace alsbl
