#include "SocketFolder.h"

#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>

namespace alsd {

using android::base::unique_fd;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup

std::string errorText(int error) { return std::strerror(error); }

std::string procPath(int fd, const std::string& name = "") {
    return "/proc/self/fd/" + std::to_string(fd) + (name.empty() ? "" : "/" + name);
}

// Whether nobody but root can add, remove or rename entries of the folder `st` describes:
// root's, and writable by root alone, or sticky (as /tmp) for entries that root owns.
bool onlyRootChanges(const struct stat& st, uid_t entryOwner) {
    if (st.st_uid != 0) return false;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return (st.st_mode & S_ISVTX) != 0 && entryOwner == 0;
}

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

unique_fd openDirectoryAt(int dirFd, const std::string& name, bool followLinks) {
    return unique_fd(openat(dirFd, name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

// Makes the folder `name` in `parentFd` and opens it. Run as root, only inside a folder that
// nobody else can change, so that the folder opened is the one made; and what was opened must
// be a folder of the daemon's user.
unique_fd makeFolder(int parentFd, const std::string& name, const std::string& shown,
                     bool privileged, bool* made, std::string* error) {
    struct stat parent {};
    if (privileged && (fstat(parentFd, &parent) != 0 || !onlyRootChanges(parent, 0))) {
        *error = "cannot make the socket folder " + shown +
                 " safely: the folder it goes in may be changed by users other than root; make "
                 "it first";
        return unique_fd();
    }
    *made = mkdirat(parentFd, name.c_str(), 0755) == 0;
    if (!*made && errno != EEXIST) {
        *error = "cannot make the socket folder " + shown + ": " + errorText(errno);
        return unique_fd();
    }
    unique_fd fd = openDirectoryAt(parentFd, name, !privileged);
    if (fd.get() < 0) *error = "cannot open the socket folder " + shown + ": " + errorText(errno);
    return fd;
}

// A random name for a folder of the daemon's own beside its sockets.
std::string stagingName(const std::string& socketName) {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bits))) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^ static_cast<uint64_t>(getpid());
    }
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), "%012llx",
                  static_cast<unsigned long long>(bits & 0xFFFFFFFFFFFFull));
    return "." + socketName.substr(0, 64) + ".new-" + suffix;
}

// What a probe found at a socket's name.
enum class Found { kNothing, kStale };

// Looks at what `name` holds, never following a link: nothing, or a socket file nobody
// answers on (its inode in *staleInode); anything else fails with *error. The probe connects
// to exactly the file looked at, through its own descriptor.
int probe(int dirFd, const std::string& name, const std::string& shown, Found* found,
          ino_t* staleInode, std::string* error) {
    const unique_fd fd(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
        *found = Found::kNothing;
        return 0;
    }
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        *error = "cannot look at " + shown + ": " + errorText(errno);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *error = shown + " exists and is not a socket; not replacing it";
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string through = procPath(fd.get());
    std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
    const unique_fd socketFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socketFd.get() < 0) {
        *error = "socket: " + errorText(errno);
        return -1;
    }
    const int rc =
            connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int e = errno;
    // A full backlog means a live listener too.
    if (rc == 0 || e == EAGAIN) {
        *error = "another sensor service is answering on " + shown;
        return -1;
    }
    if (e != ECONNREFUSED) {
        *error = "cannot tell whether " + shown + " is in use: " + errorText(e);
        return -1;
    }
    *found = Found::kStale;
    *staleInode = st.st_ino;
    return 0;
}

// Puts the socket `inner` of the staging folder in place of the stale socket `name`, which
// held inode `stale` when it was probed. Another daemon may have put its live socket there
// since: the exchange shows what it took the place of, and anything but the stale socket is
// given its place back. 0; -1 with errno EEXIST when another socket took the name, or any
// other errno when the exchange failed.
int replaceStale(int stageFd, const std::string& inner, int dirFd, const std::string& name,
                 ino_t stale) {
    if (renameat2(stageFd, inner.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        // The stale socket went meanwhile: the name must still be free when it is taken.
        if (errno == ENOENT) {
            return renameat2(stageFd, inner.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
        }
        return -1;
    }
    struct stat st {};
    if (fstatat(stageFd, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_ino == stale) {
        // Best effort: the staging folder is removed after it, and what it cannot lose is a
        // socket nobody answers on, under a name no later start uses.
        (void)unlinkat(stageFd, inner.c_str(), 0);
        return 0;
    }
    // Not the socket probed: another daemon's, put in place since. It goes back, and ours is
    // what the staging folder holds again.
    if (renameat2(stageFd, inner.c_str(), dirFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        (void)renameat2(stageFd, inner.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
    }
    errno = EEXIST;
    return -1;
}

// One socket made inside the staging folder `stageFd` as `inner`, made as `wanted` asks and
// checked: 0 with *file, or -1 with *error.
int makeSocket(int stageFd, const std::string& inner, const SocketSpec& wanted,
               const std::string& shown, SocketFile* file, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string through = procPath(stageFd, inner);
    std::memcpy(address.sun_path, through.c_str(), through.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        *error = "socket: " + errorText(errno);
        return -1;
    }
    // Linux makes the file with the socket's own mode (less the umask), so that the file is
    // never wider than asked even for a moment. Its failure is left unchecked on purpose: the
    // mode that counts is set by name below, and checked before the socket is handed over.
    // Nobody but the daemon's user can reach into the staging folder meanwhile.
    (void)fchmod(fd.get(), wanted.mode);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = "cannot bind " + shown + ": " + errorText(errno);
        return -1;
    }
    const auto fail = [&](const std::string& why) {
        *error = why;
        // Best effort, as the error is what is reported: the staging folder that holds the
        // file is removed after it, and an entry it cannot lose is left to the next start.
        (void)unlinkat(stageFd, inner.c_str(), 0);
        return -1;
    };
    if (fchmodat(stageFd, inner.c_str(), wanted.mode, 0) != 0) {
        return fail("cannot set the mode of " + shown + ": " + errorText(errno));
    }
    struct stat st {};
    if (fstatat(stageFd, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("cannot look at " + shown + ": " + errorText(errno));
    }
    // A file made with the owner and group it should have is left alone: a service manager
    // that gives the daemon its group may also forbid it chown() altogether.
    const bool ownerRight = wanted.owner == static_cast<uid_t>(-1) || st.st_uid == wanted.owner;
    const bool groupRight = wanted.group == static_cast<gid_t>(-1) || st.st_gid == wanted.group;
    if ((!ownerRight || !groupRight) &&
        fchownat(stageFd, inner.c_str(), wanted.owner, wanted.group, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail("cannot give " + shown + " to uid " +
                    std::to_string(static_cast<int>(wanted.owner)) + ", gid " +
                    std::to_string(static_cast<int>(wanted.group)) + ": " + errorText(errno));
    }
    if (listen(fd.get(), SOMAXCONN) != 0)
        return fail("cannot listen on " + shown + ": " + errorText(errno));
    // What is handed over is checked, not assumed.
    if (fstatat(stageFd, inner.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        (st.st_mode & 07777) != wanted.mode ||
        (wanted.owner != static_cast<uid_t>(-1) && st.st_uid != wanted.owner) ||
        (wanted.group != static_cast<gid_t>(-1) && st.st_gid != wanted.group)) {
        return fail(shown + " was not made as asked");
    }
    file->name = wanted.name;
    file->fd = std::move(fd);
    file->inode = st.st_ino;
    return 0;
}

// The folder's lock, taken for the moment a daemon probes the names and puts its sockets in
// place, so that of daemons started at once each finds the sockets of the one before it live and
// only one replaces a stale socket. It is the folder's own lock (no file of its own to go
// stale). Anyone who may open the folder may hold it too: it is waited for 3 s at most, and
// the start then goes on as it would alone.
class FolderTurn {
public:
    explicit FolderTurn(int dirFd) {
        const timespec step{0, 10 * 1000 * 1000};
        for (int tries = 0; tries < 300; ++tries) {
            if (flock(dirFd, LOCK_EX | LOCK_NB) == 0) {
                mFd = dirFd;
                return;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) return;
            nanosleep(&step, nullptr);
        }
    }
    ~FolderTurn() {
        // Unchecked: a lock of a descriptor that stays open cannot fail to go but for EINTR,
        // and it goes with the descriptor at the latest.
        if (mFd >= 0) (void)flock(mFd, LOCK_UN);
    }
    FolderTurn(const FolderTurn&) = delete;
    FolderTurn& operator=(const FolderTurn&) = delete;

private:
    int mFd = -1;  // the folder's descriptor while its lock is held
};

}  // namespace

SocketFolder::~SocketFolder() = default;

int SocketFolder::open(const std::string& socketPath, bool privileged,
                       std::unique_ptr<SocketFolder>* folder, std::string* error) {
    const size_t slash = socketPath.rfind('/');
    const std::string path = slash == std::string::npos ? "" : socketPath.substr(0, slash + 1);
    const std::string shown =
            path.empty() ? "." : (path.size() > 1 ? path.substr(0, path.size() - 1) : path);
    std::deque<std::string> parts = components(path);
    unique_fd fd(::open(!path.empty() && path[0] == '/' ? "/" : ".",
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = "cannot open the socket folder " + shown + ": " + errorText(errno);
        return -1;
    }
    // One folder at a time, also without privileges (where each step follows links as the
    // kernel does), so that a missing last folder is made the same way.
    bool made = false;
    int links = 0;
    std::string walked = path.empty() || path[0] != '/' ? "" : "/";
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == ".") continue;
        const std::string here = walked + part;
        unique_fd next = openDirectoryAt(fd.get(), part, !privileged);
        if (next.get() < 0 && errno == ENOENT && parts.empty()) {
            next = makeFolder(fd.get(), part, shown, privileged, &made, error);
            if (next.get() < 0) return -1;
        } else if (next.get() < 0 && privileged && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link {
            }, holder{};
            char target[4096];
            ssize_t length = -1;
            if (fstatat(fd.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(link.st_mode)) {
                if (fstat(fd.get(), &holder) != 0 || !onlyRootChanges(holder, link.st_uid)) {
                    *error = "the socket path goes through " + here +
                             ", a symbolic link that users other than root may change; give a "
                             "path without it";
                    return -1;
                }
                length = readlinkat(fd.get(), part.c_str(), target, sizeof(target) - 1);
            }
            if (length <= 0 || ++links > kMaxLinks) {
                *error =
                        "cannot open the socket folder " + shown + ": " + here + " is not a folder";
                return -1;
            }
            const std::string to(target, static_cast<size_t>(length));
            std::deque<std::string> more = components(to);
            parts.insert(parts.begin(), more.begin(), more.end());
            if (to[0] == '/') {
                fd.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                walked = "/";
                if (fd.get() < 0) {
                    *error = "cannot open /: " + errorText(errno);
                    return -1;
                }
            }
            continue;
        } else if (next.get() < 0) {
            *error = "cannot open the socket folder " + shown + ": " + here + ": " +
                     errorText(errno);
            return -1;
        }
        fd = std::move(next);
        walked = here + "/";
    }
    folder->reset(new SocketFolder(std::move(fd), path, made));
    return 0;
}

std::string SocketFolder::pathOf(const std::string& name) const { return mPath + name; }

std::string SocketFolder::shownFolder() const {
    if (mPath.empty()) return ".";
    return mPath.size() > 1 ? mPath.substr(0, mPath.size() - 1) : mPath;
}

int SocketFolder::listen(const std::vector<SocketSpec>& specs, const LogSink& log,
                         std::vector<SocketFile>* files, std::string* error) {
    files->clear();
    const FolderTurn turn(mFd.get());
    std::vector<Found> found(specs.size(), Found::kNothing);
    std::vector<ino_t> staleInodes(specs.size(), 0);
    for (size_t i = 0; i < specs.size(); ++i) {
        const std::string shown = pathOf(specs[i].name);
        sockaddr_un address{};
        if (specs[i].name.empty() || specs[i].name.find('/') != std::string::npos ||
            shown.size() >= sizeof(address.sun_path)) {
            *error = "socket path \"" + shown + "\" is empty or longer than " +
                     std::to_string(sizeof(address.sun_path) - 1) + " bytes";
            return -1;
        }
        if (probe(mFd.get(), specs[i].name, shown, &found[i], &staleInodes[i], error) != 0) {
            return -1;
        }
    }

    // The staging folder: made here, 0700, and checked to be the daemon's own once opened,
    // as another user who may write to this folder could put a folder of theirs in its place.
    std::string stage;
    unique_fd stageFd;
    for (int attempt = 0; attempt < 16 && stageFd.get() < 0; ++attempt) {
        stage = stagingName(specs.empty() ? "socket" : specs[0].name);
        if (mkdirat(mFd.get(), stage.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            *error = "cannot make a folder in " + shownFolder() + ": " + errorText(errno);
            return -1;
        }
        stageFd = openDirectoryAt(mFd.get(), stage, false);
        struct stat st {};
        // The set-group-ID bit a folder passes on stays, so that the sockets take the group
        // they would have taken in this folder.
        if (stageFd.get() < 0 || fstat(stageFd.get(), &st) != 0 || st.st_uid != geteuid() ||
            fchmod(stageFd.get(), (st.st_mode & S_ISGID) | 0700) != 0 ||
            fstat(stageFd.get(), &st) != 0 || (st.st_mode & 0777) != 0700) {
            *error = "the folder " + pathOf(stage) + " changed while the sockets were made";
            return -1;
        }
    }
    if (stageFd.get() < 0) {
        *error = "cannot make a folder in " + shownFolder();
        return -1;
    }

    const auto cleanUp = [&](size_t published) {
        for (size_t i = 0; i < files->size(); ++i) {
            if (i < published) {
                remove((*files)[i], nullptr);
            } else {
                (void)unlinkat(stageFd.get(), std::to_string(i).c_str(), 0);
            }
        }
        files->clear();  // closes their descriptors
        // Best effort on a way out that reports its own error; a folder left behind has a
        // random name and holds nothing that answers.
        (void)unlinkat(mFd.get(), stage.c_str(), AT_REMOVEDIR);
        return -1;
    };
    for (size_t i = 0; i < specs.size(); ++i) {
        SocketFile file;
        if (makeSocket(stageFd.get(), std::to_string(i), specs[i], pathOf(specs[i].name), &file,
                       error) != 0) {
            return cleanUp(0);
        }
        files->push_back(std::move(file));
    }
    // Into place, each whole: a name that was free must still be, and a stale socket is
    // replaced only by the daemon that finds it still there when it takes its place, so that
    // of daemons started at once over a stale socket one serves and the others fail.
    for (size_t i = 0; i < specs.size(); ++i) {
        const std::string inner = std::to_string(i);
        const std::string shown = pathOf(specs[i].name);
        int rc = found[i] == Found::kStale ? replaceStale(stageFd.get(), inner, mFd.get(),
                                                          specs[i].name, staleInodes[i])
                                           : renameat2(stageFd.get(), inner.c_str(), mFd.get(),
                                                       specs[i].name.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without RENAME_NOREPLACE or RENAME_EXCHANGE: the name was free,
            // or held the stale socket, a moment ago.
            struct stat st {};
            if (found[i] == Found::kNothing &&
                fstatat(mFd.get(), specs[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                errno = EEXIST;
            } else {
                rc = renameat(stageFd.get(), inner.c_str(), mFd.get(), specs[i].name.c_str());
            }
        }
        if (rc != 0) {
            *error = errno == EEXIST
                             ? shown + " was taken while the daemon started; not replacing it"
                             : "cannot put " + shown + " in place: " + errorText(errno);
            return cleanUp(i);
        }
        if (found[i] == Found::kStale && log) {
            log("removed the stale socket " + shown + " (nobody answered on it)");
        }
    }
    // Empty now; should it stay (it cannot, in a folder the daemon may write to), it holds
    // nothing and has a name no later start uses.
    (void)unlinkat(mFd.get(), stage.c_str(), AT_REMOVEDIR);
    return 0;
}

int SocketFolder::giveToOwner(uid_t owner, std::string* error) {
    if (!mMade || owner == static_cast<uid_t>(-1)) return 0;
    if (fchown(mFd.get(), owner, static_cast<gid_t>(-1)) == 0) return 0;
    *error = "cannot give the socket folder " + shownFolder() + " to uid " + std::to_string(owner) +
             ": " + errorText(errno);
    return -1;
}

void SocketFolder::remove(const SocketFile& file, const LogSink& log) {
    struct stat st {};
    // Another daemon may have taken the name over since; its socket stays.
    if (fstatat(mFd.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode) || st.st_ino != file.inode) {
        return;
    }
    if (unlinkat(mFd.get(), file.name.c_str(), 0) != 0 && errno != ENOENT && log) {
        log("left the socket " + pathOf(file.name) + " (" + errorText(errno) +
            "); the next start replaces it");
    }
}

}  // namespace alsd
