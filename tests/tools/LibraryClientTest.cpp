// How a program drives the loaded library: its stop, which never waits long on a daemon, and
// what a client of the daemon decides once the library has stopped sensing: whether anything
// takes connections at the daemon's socket, and whether the library's worker is started again.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "LibraryClient.h"
#include "NativeLightSensor.h"
#include "TestSupport.h"

namespace alsclient {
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

// A stand-in for the library that writes down its calls, in order, and whose pause or cleanup
// can be held until released, as a library waiting on a daemon that does not answer holds them.
class HeldSensor : public ALS {
public:
    enum Held { kNothing, kPause, kCleanup };

    void hold(Held held) {
        std::lock_guard<std::mutex> lock(mLock);
        mHeld = held;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mLock);
        mHeld = kNothing;
        mChanged.notify_all();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mLock);
        return mCalls;
    }

    int ALSDeRegister() override { return call("pause", kPause); }
    int ALSCleanup() override { return call("cleanup", kCleanup); }
    int ALSRun(bool) override { return call("run", kNothing); }

private:
    int call(const char* name, Held holdsHere) {
        std::unique_lock<std::mutex> lock(mLock);
        mCalls.push_back(name);
        mChanged.wait(lock, [&] { return holdsHere == kNothing || mHeld != holdsHere; });
        mCalls.push_back(std::string(name) + " returned");
        return 0;
    }

    std::mutex mLock;
    std::condition_variable mChanged;
    Held mHeld = kNothing;            // guarded by mLock
    std::vector<std::string> mCalls;  // guarded by mLock
};

std::vector<std::string> sLines;
void logLine(const std::string& line) { sLines.push_back(line); }

TEST(StopLibrary, AClientOfADaemonWaitsAQuarterOfASecondAtMostWhateverTheLibraryDoes) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        const char* socket;  // empty: the service is hosted in the process
        HeldSensor::Held held;
        bool left;
        std::vector<std::string> callsBack;  // the calls made when stopLibrary returns
    };
    const std::vector<std::string> all{"pause", "pause returned", "cleanup", "cleanup returned"};
    const std::vector<Case> cases = {
            {"hosted: waited for", "", HeldSensor::kNothing, false, all},
            {"a daemon's client whose library stops at once: waited for", "/run/none",
             HeldSensor::kNothing, false, all},
            {"a daemon's client whose cleanup waits on the daemon",
             "/run/none",
             HeldSensor::kCleanup,
             true,
             {"pause", "pause returned", "cleanup"}},
            {"a daemon's client whose pause waits on the daemon",
             "/run/none",
             HeldSensor::kPause,
             true,
             {"pause"}},
    };
    // Never destroyed: a stop left running goes on using its library after the test's end.
    static HeldSensor sensors[4];
    ASSERT_EQ(std::size(sensors), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        HeldSensor& sensor = sensors[i];
        sLines.clear();
        sensor.hold(c.held);
        const Clock::time_point from = Clock::now();
        EXPECT_EQ(stopLibrary(&sensor, c.socket, logLine), c.left) << c.name;
        // 250 ms of it the program's; the rest a busy machine's.
        EXPECT_LT(Clock::now() - from, std::chrono::seconds(2)) << c.name;
        EXPECT_EQ(sensor.calls(), c.callsBack) << c.name;
        if (c.left) {
            ASSERT_EQ(sLines.size(), 1u) << c.name;
            EXPECT_EQ(sLines[0],
                      std::string("the library is still waiting on the sensor daemon at ") +
                              c.socket + "; leaving without its cleanup")
                    << c.name;
        } else {
            EXPECT_TRUE(sLines.empty()) << c.name;
        }
        // What was left runs to its end once the library lets it.
        sensor.release();
        EXPECT_TRUE(alstest::eventually([&] { return sensor.calls() == all; })) << c.name;
    }
}

TEST(WorkerRestarts, JoinsTheEndedWorkerBeforeItStartsAnother) {
    Folder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string nothing = dir.path() + "/none";
    struct Case {
        const char* name;
        bool looked;
        bool start;
        bool restarted;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
            {"started again",
             true,
             true,
             true,
             {"cleanup", "cleanup returned", "run", "run returned"}},
            {"left to the resume's start", true, false, true, {"cleanup", "cleanup returned"}},
            {"not started again: it never looked", false, true, false, {}},
    };
    for (const Case& c : cases) {
        HeldSensor sensor;
        WorkerRestarts restarts;
        EXPECT_EQ(restarts.restart(&sensor, nothing, c.looked, c.start), c.restarted) << c.name;
        EXPECT_EQ(sensor.calls(), c.calls) << c.name;
    }
}

}  // namespace
}  // namespace alsclient
