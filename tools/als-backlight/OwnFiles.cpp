/*
 * Walks to a folder through directory descriptors, checking each folder it opens, and then reads
 * or replaces files relative to the folder reached. splitPath can cut a full path into the folder
 * for openOwnFolder and the name that goes, with the descriptor gained there, to readOwnFile or
 * replaceOwnFile. Owner and mode are read with fstat from what is already open, so a name swapped
 * afterwards does not change what was checked. The calls share no state; those that can fail on
 * the system's account leave a line in *error.
 */
#include "OwnFiles.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace alsbl {

namespace {

using android::base::unique_fd;

// Root's, or this user's: nobody else's.
bool ownedWell(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Nobody else may replace what it holds.
bool closedToOthers(const struct stat& st) {
    // A folder of mode 0777 fails and one of 1777 passes, since the sticky bit counts for folders
    // only; a file of mode 0664 fails.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// Gives the reason for refusing the folder, or an empty string to accept it, which is what keeps
// the walk in openOwnFolder going.
std::string checkFolder(int fd, const std::string& shown) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return shown + ": " + std::strerror(errno);
    if (!ownedWell(st)) return shown + " belongs to another user";
    if (!closedToOthers(st)) return shown + " may be changed by other users";
    return "";
}

}  // namespace

bool splitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a" and "b", and "/state" gives "/" and "state"; "/a/" has no last name and
    // leaves both outputs as they were.
    if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
        return false;
    }
    *folder = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
    return *name != "." && *name != "..";
}

int openOwnFolder(const std::string& path, bool create, unique_fd* folder, std::string* error) {
    if (path.empty() || path[0] != '/') {
        *error = path + ": not an absolute path";
        return -1;
    }
    unique_fd at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) {
        *error = std::string("/: ") + std::strerror(errno);
        return -1;
    }
    std::string shown = "/";
    std::string why = checkFolder(at.get(), shown);
    bool missing = false;
    size_t start = 1;
    // Each turn opens one word below the folder held in `at`. "/a//b/." opens "a", then "b": an
    // empty word or "." is passed over. A reason in `why` ends the walk. At the last word `start`
    // becomes one past the size, which ends it too.
    while (why.empty() && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string word = path.substr(start, end - start);
        start = end + 1;
        if (word.empty() || word == ".") continue;
        shown += (shown == "/" ? "" : "/") + word;
        if (word == "..") {
            why = shown + ": a path with .. in it";
            break;
        }
        // One word at a time, because O_NOFOLLOW only refuses a link in the last part of a path;
        // with "a/b" in one call, a link at "a" would be followed.
        int fd = openat(at.get(), word.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // Made by someone else meanwhile, it is checked like any other.
            if (mkdirat(at.get(), word.c_str(), 0700) != 0 && errno != EEXIST) {
                why = shown + ": cannot make it: " + std::strerror(errno);
                break;
            }
            fd = openat(at.get(), word.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // Taken before anything else can change errno; it lets the caller tell an absent
            // folder (-ENOENT) from one that is refused (-1).
            missing = errno == ENOENT;
            why = shown + (errno == ELOOP || errno == ENOTDIR
                                   ? ": not a folder (a link?)"
                                   : ": " + std::string(std::strerror(errno)));
            break;
        }
        // The parent is closed only now, once its child is open and no longer needs it.
        at.reset(fd);
        why = checkFolder(at.get(), shown);
    }
    if (!why.empty()) {
        *error = why;
        return missing ? -ENOENT : -1;
    }
    *folder = std::move(at);
    return 0;
}

int readOwnFile(int folder, const std::string& name, size_t maxBytes, std::string* text,
                std::string* error) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO, as the type is
    // only checked after the open.
    const int fd =
            openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return -ENOENT;
    if (fd < 0) {
        *error = errno == ELOOP ? "a link, not a file" : std::strerror(errno);
        return -1;
    }
    const unique_fd file(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return -1;
    }
    if (!ownedWell(st)) {
        *error = "it belongs to another user";
        return -1;
    }
    if (!closedToOthers(st)) {
        *error = "it may be changed by other users";
        return -1;
    }
    // One byte past the bound shows a file too large, however it grew.
    std::string buffer(maxBytes + 1, '\0');
    size_t length = 0;
    // With maxBytes 4 the buffer holds 5: a file of 4 bytes reads 4, then 0, and passes; one of 5
    // fills the buffer and is refused below.
    while (length < buffer.size()) {
        const ssize_t n = read(fd, &buffer[length], buffer.size() - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::string("cannot read it: ") + std::strerror(errno);
            return -1;
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    if (length > maxBytes) {
        *error = "larger than " + std::to_string(maxBytes) + " bytes";
        return -1;
    }
    buffer.resize(length);
    *text = std::move(buffer);
    return 0;
}

int replaceOwnFile(int folder, const std::string& name, const std::string& text,
                   std::string* error) {
    std::string temporary;
    int fd = -1;
    // O_EXCL makes the open fail on a name already there, and only that failure (EEXIST) draws
    // another name, 16 times at most.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        uint32_t bits = 0;
        if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bits))) {
            // Without random bits the attempt number still gives each try a different name.
            bits = static_cast<uint32_t>(getpid()) * 2654435761u + static_cast<uint32_t>(attempt);
        }
        char suffix[16];
        std::snprintf(suffix, sizeof(suffix), ".%08x", bits);
        temporary = "." + name + suffix;
        fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = std::string("cannot make a new file beside it: ") + std::strerror(errno);
        return -1;
    }
    unique_fd file(fd);
    size_t written = 0;
    int failure = 0;
    while (written < text.size() && failure == 0) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure = errno;
        if (n > 0) written += static_cast<size_t>(n);
    }
    if (failure == 0 && fsync(fd) != 0) failure = errno;
    // Closed by hand because close can report a late write error, which must stop the rename;
    // release() keeps `file` from closing it again. The first failure is the one reported.
    if (close(file.release()) != 0 && failure == 0) failure = errno;
    if (failure == 0 && renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        // The old file is still in place here, so only the new one is removed.
        unlinkat(folder, temporary.c_str(), 0);
        *error = std::string("cannot write it: ") + std::strerror(failure);
        return -1;
    }
    // The rename itself is kept by the folder's own flush.
    fsync(folder);
    return 0;
}

}  // namespace alsbl
