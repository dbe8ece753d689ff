// The folder that holds the daemon's socket files. It is opened once; every later step works
// relative to its descriptor and never follows a link inside it, so that a daemon started as
// root changes nothing but its own sockets, whoever else may write to the folder.
#pragma once

#include <android-base/unique_fd.h>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "LogSink.h"

namespace alsd {

// A socket file to make: its name in the folder, its mode, and its owner and group (-1: as
// the daemon makes it).
struct SocketSpec {
    std::string name;
    mode_t mode = 0600;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
};

// A listening socket made by SocketFolder::listen, and its file's inode.
struct SocketFile {
    std::string name;
    android::base::unique_fd fd;
    ino_t inode = 0;
};

// Not thread-safe: one thread makes the sockets and removes them.
class SocketFolder {
public:
    ~SocketFolder();
    SocketFolder(const SocketFolder&) = delete;
    SocketFolder& operator=(const SocketFolder&) = delete;

    // Opens the folder of `socketPath`, making it (mode 0755) when it is missing. Run as root
    // (`privileged`), it walks the path one folder at a time and follows a symbolic link only
    // where no one but root can change it, and makes a missing folder only inside a folder that
    // no one but root can change. 0, or -1 with a one-line *error.
    static int open(const std::string& socketPath, bool privileged,
                    std::unique_ptr<SocketFolder>* folder, std::string* error);

    // Makes each socket of `specs` in a folder of its own inside this one, which only the
    // daemon's user can enter, gives it its mode, owner and group there, listens on it and
    // checks it, then moves it into place under its name. An existing socket file that nobody
    // answers on is replaced (and said so through `log`); a live one, or a file that is not a
    // socket, fails. 0 with *files in the order of `specs`, or -1 with a one-line *error and
    // nothing left behind.
    int listen(const std::vector<SocketSpec>& specs, const LogSink& log,
               std::vector<SocketFile>* files, std::string* error);

    // Gives the folder to `owner` through its descriptor, when open() made it: so that a
    // daemon that drops to that user can remove its sockets. 0, or -1 with a one-line *error.
    int giveToOwner(uid_t owner, std::string* error);

    // Removes `file`'s socket file if its name still holds it (its descriptor, if any, stays
    // the caller's). A file that cannot be removed (in a folder the daemon may no longer write
    // to) is left, and said so through `log`: the next start replaces it.
    void remove(const SocketFile& file, const LogSink& log);

    // The socket path of `name`, as given.
    std::string pathOf(const std::string& name) const;

private:
    std::string shownFolder() const;
    SocketFolder(android::base::unique_fd fd, std::string path, bool made)
        : mFd(std::move(fd)), mPath(std::move(path)), mMade(made) {}

    const android::base::unique_fd mFd;
    const std::string mPath;  // as given, for messages: "" for the working folder
    const bool mMade;         // made by open()
};

}  // namespace alsd
