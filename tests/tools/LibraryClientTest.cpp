// What a client of the daemon decides once the library has stopped sensing: whether anything
// takes connections at the daemon's socket, and whether the library's worker is started again.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LibraryClient.h"

namespace alsmon {
namespace {

// A socket bound at `path`, listening with `backlog` unless that is negative; -1 on failure.
int boundSocket(const std::string& path, int type, int backlog) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (backlog >= 0 && listen(fd, backlog) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to `path` without waiting: 0, or the errno.
int connectTo(const std::string& path, int* fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    *fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return 0;
    return errno;
}

// A folder of the test's own, removed with what it holds.
class Folder {
public:
    Folder() {
        char path[] = "/tmp/als-library-client.XXXXXX";
        if (mkdtemp(path) != nullptr) mPath = path;
    }
    ~Folder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

TEST(ServiceAnswers, OnlyASocketThatTakesConnectionsAnswers) {
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string base = dir.path() + "/";
    std::vector<int> fds;

    const std::string file = base + "plain";
    std::ofstream(file) << "not a socket\n";
    // A daemon that was killed leaves its socket behind, with nobody listening.
    const std::string stale = base + "stale";
    const int staleFd = boundSocket(stale, SOCK_SEQPACKET, -1);
    ASSERT_GE(staleFd, 0) << std::strerror(errno);
    close(staleFd);
    const std::string listening = base + "listening";
    fds.push_back(boundSocket(listening, SOCK_SEQPACKET, 8));
    const std::string stream = base + "stream";
    fds.push_back(boundSocket(stream, SOCK_STREAM, 8));
    // The longest path a socket address holds, and one more.
    const std::string longest = base + std::string(107 - base.size(), 'x');
    ASSERT_EQ(longest.size(), 107u);
    fds.push_back(boundSocket(longest, SOCK_SEQPACKET, 8));
    const std::string tooLong = longest + "y";
    // A daemon too busy to take its new clients yet: its backlog is full.
    const std::string busy = base + "busy";
    fds.push_back(boundSocket(busy, SOCK_SEQPACKET, 0));
    int full = 0;
    for (int i = 0; i < 64 && full != EAGAIN; ++i) {
        int client = -1;
        full = connectTo(busy, &client);
        fds.push_back(client);
    }
    ASSERT_EQ(full, EAGAIN) << "the backlog never filled";
    for (int fd : fds) ASSERT_GE(fd, 0);

    struct Case {
        const char* name;
        std::string path;
        bool answers;
    };
    const std::vector<Case> cases = {
            {"nothing at the path", base + "none", false},
            {"a plain file", file, false},
            {"a socket nobody listens on", stale, false},
            {"a socket of another type", stream, false},
            {"an empty path", "", false},
            {"a listening socket", listening, true},
            {"a listening socket at the longest path", longest, true},
            {"a path one longer than a socket address holds", tooLong, false},
            {"a listening socket with a full backlog", busy, true},
    };
    for (const Case& c : cases) EXPECT_EQ(serviceAnswers(c.path), c.answers) << c.name;
    for (int fd : fds) close(fd);
}

TEST(WorkerRestarts, StartsAgainWhileNothingAnswersAndOnceWhenADaemonDoes) {
    struct Stop {
        bool looked;
        bool answers;
        bool restart;
    };
    struct Case {
        const char* name;
        std::vector<Stop> stops;
    };
    const std::vector<Case> cases = {
            {"no daemon, for ever",
             {{true, false, true}, {true, false, true}, {true, false, true}, {true, false, true}}},
            {"a library whose start brings no worker that looks",
             {{true, false, true}, {false, false, false}}},
            {"never looked", {{false, false, false}}},
            // It found the daemon without a light sensor, or came just before the daemon did.
            {"a daemon there at the end: once", {{true, true, true}, {true, true, false}}},
            {"nothing, then a daemon, then nothing again",
             {{true, false, true},
              {true, true, true},
              {true, false, true},
              {true, true, true},
              {true, true, false}}},
    };
    for (const Case& c : cases) {
        WorkerRestarts restarts;
        for (size_t i = 0; i < c.stops.size(); ++i) {
            const Stop& s = c.stops[i];
            EXPECT_EQ(restarts.restartAfterStop(s.looked, s.answers), s.restart)
                    << c.name << ", stop " << i;
        }
    }
}

}  // namespace
}  // namespace alsmon
