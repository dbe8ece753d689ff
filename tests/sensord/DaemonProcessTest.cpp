// als-sensord, als-sensorctl and a client of the library, each a process of its own: the
// level set through the control socket reaches the client, a hang-up and a daemon killed and
// started again leave the client reading fresh levels.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "DaemonFixture.h"

namespace sensordtest {
namespace {

class DaemonProcessTest : public DaemonFixture {
protected:
    void SetUp() override { useFolder(false); }
    void TearDown() override {
        setenv("ALS_SENSOR_SERVICE", "", 1);
        if (HasFailure()) {
            for (const auto* daemon : {&mDaemon, &mSecondDaemon}) {
                if (*daemon) std::cerr << "daemon's stderr:\n" << (*daemon)->err();
            }
            if (mClient) std::cerr << "client's stderr:\n" << mClient->err();
        }
    }

    // Starts a daemon and waits until it answers on the socket.
    void startDaemon(std::unique_ptr<ChildProcess>* daemon, const std::string& source,
                     const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--source", source, "--rate", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        startDaemonIn(daemon, args);
    }
    void startClient() {
        mClient = std::make_unique<ChildProcess>();
        ASSERT_TRUE(mClient->start(ALS_READ_CLIENT_PATH, {}));
    }
    // Waits until the client prints `lux` on a line after the ones seen so far.
    bool clientReads(int lux, double timeoutS = 60) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutS);
        for (;;) {
            const std::vector<std::string> lines = mClient->outLines();
            // The last line may still be on its way.
            const size_t whole = lines.empty() || mClient->out().back() == '\n' ? lines.size()
                                                                                : lines.size() - 1;
            for (; mSeen < whole; ++mSeen) {
                if (lines[mSeen] == std::to_string(lux)) {
                    ++mSeen;
                    return true;
                }
            }
            if (Clock::now() > deadline) return false;
            if (!mClient->waitForLines(whole + 1, 1.0) && Clock::now() > deadline) return false;
        }
    }

    std::unique_ptr<ChildProcess> mSecondDaemon, mClient;
    size_t mSeen = 0;
};

TEST_F(DaemonProcessTest, ALevelSetThroughTheControlSocketReachesAClientProcess) {
    startDaemon(&mDaemon, "const:100");
    startClient();
    ASSERT_TRUE(clientReads(100));
    const RunResult set = ctl({"set", "500"});
    ASSERT_EQ(0, set.status) << set.err;
    EXPECT_TRUE(clientReads(500));

    const RunResult status = ctl({"status"});
    ASSERT_EQ(0, status.status) << status.err;
    for (const char* line :
         {"clients 1", "enabled 1", "level 500 (500 lux as the library gives it)",
          "source constant 500 lux", "dropped 0"}) {
        EXPECT_NE(std::string::npos, status.out.find(std::string(line) + "\n")) << line << " in:\n"
                                                                                << status.out;
    }
    struct stat st {};
    ASSERT_EQ(0, stat((mSocket + ".ctl").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

// status gives the level as published and, beside it, the whole lux a client reads of it.
TEST_F(DaemonProcessTest, StatusGivesTheLevelAndTheWholeLuxTheLibraryGivesForIt) {
    startDaemon(&mDaemon, "const:100");
    const RunResult none = ctl({"status"});
    EXPECT_NE(std::string::npos, none.out.find("\nlevel none\n")) << none.out;
    const struct {
        const char* set;
        const char* line;
    } cases[] = {
            {"1.01155", "level 1.01155 (1 lux as the library gives it)"},
            {"2.5", "level 2.5 (3 lux as the library gives it)"},
            {"0.49", "level 0.49 (0 lux as the library gives it)"},
            {"99999.5", "level 99999.5 (100000 lux as the library gives it)"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(0, ctl({"set", c.set}).status) << c.set;
        const RunResult status = ctl({"status"});
        EXPECT_NE(std::string::npos, status.out.find(std::string("\n") + c.line + "\n"))
                << c.set << ":\n"
                << status.out;
    }
}

TEST_F(DaemonProcessTest, AfterAHangUpTheClientReconnectsAndReadsAgain) {
    startDaemon(&mDaemon, "const:100");
    startClient();
    ASSERT_TRUE(clientReads(100));
    const RunResult hangup = ctl({"hangup"});
    ASSERT_EQ(0, hangup.status) << hangup.err;
    EXPECT_EQ("hung-up 1\n", hangup.out);
    // Levels of the old connection cannot arrive any more: reading this one takes a new one.
    ASSERT_EQ(0, ctl({"set", "700"}).status);
    EXPECT_TRUE(clientReads(700));
    EXPECT_TRUE(
            eventually([&] { return ctl({"status"}).out.find("enabled 1\n") != std::string::npos; },
                       std::chrono::seconds(30)));
}

TEST_F(DaemonProcessTest, ADaemonKilledAndStartedAgainOnTheSameSocketServesTheClientAgain) {
    startDaemon(&mDaemon, "const:100");
    startClient();
    ASSERT_TRUE(clientReads(100));
    mDaemon->sendSignal(SIGKILL);
    EXPECT_EQ(128 + SIGKILL, mDaemon->wait(30));
    struct stat st {};
    ASSERT_EQ(0, lstat(mSocket.c_str(), &st)) << "a killed daemon leaves its socket file";

    startDaemon(&mSecondDaemon, "const:900");
    EXPECT_TRUE(clientReads(900));
    mSecondDaemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, mSecondDaemon->wait(30));
    EXPECT_NE(std::string::npos, mSecondDaemon->err().find("removed the stale socket"));
}

TEST_F(DaemonProcessTest, SigtermClosesEveryConnectionAndRemovesTheSockets) {
    // With the lines of each client's coming and going.
    startDaemon(&mDaemon, "const:100", {"--debug"});
    startClient();
    ASSERT_TRUE(clientReads(100));
    mDaemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, mDaemon->wait(30));
    struct stat st {};
    EXPECT_NE(0, lstat(mSocket.c_str(), &st));
    EXPECT_NE(0, lstat((mSocket + ".ctl").c_str(), &st));
    const std::string err = mDaemon->err();
    EXPECT_NE(std::string::npos, err.find("client connected")) << err;
    EXPECT_NE(std::string::npos, err.find("sensor 1 enabled")) << err;
    EXPECT_NE(std::string::npos, err.find("client gone")) << err;
    EXPECT_NE(std::string::npos, err.find("stopped on SIGTERM")) << err;
}

TEST_F(DaemonProcessTest, ASecondDaemonOnALiveSocketFailsAndTheFirstServesOn) {
    startDaemon(&mDaemon, "const:100");
    const RunResult second = runProgram(ALS_SENSORD_PATH, {"--socket", mSocket}, 30);
    EXPECT_EQ(1, second.status);
    EXPECT_NE(std::string::npos,
              second.err.find("another sensor service is answering on " + mSocket))
            << second.err;
    EXPECT_EQ(0, ctl({"status"}).status);
}

// Under a service manager that gives the daemon its group (Group=) and forbids chown() (a
// system-call filter), the socket already has the group it should: the daemon serves without
// a chown, and says why it cannot start when one is needed.
TEST_F(DaemonProcessTest, WithChownForbiddenItServesASocketThatHasItsGroupAlready) {
    if (runProgram(ALS_NO_CHOWN_PATH, {ALS_SENSORD_PATH, "--help"}, 30).status == 77) {
        GTEST_SKIP() << "no seccomp filter can be set here";
    }
    mDaemon = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mDaemon->start(ALS_NO_CHOWN_PATH,
                               {ALS_SENSORD_PATH, "--socket", mSocket, "--source", "const:240"}));
    ASSERT_TRUE(
            eventually([&] { return RawClient(mSocket).connected(); }, std::chrono::seconds(30)))
            << "the daemon never served";
    struct stat st {};
    ASSERT_EQ(0, lstat(mSocket.c_str(), &st));
    EXPECT_EQ(getegid(), st.st_gid);
    startClient();
    EXPECT_TRUE(clientReads(240));
    mDaemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, mDaemon->wait(30));

    // Another group needs the chown that is forbidden: start fails, saying so.
    const gid_t other = getegid() == 65534 ? 65533 : 65534;
    const RunResult refused = runProgram(
            ALS_NO_CHOWN_PATH,
            {ALS_SENSORD_PATH, "--socket", mSocket, "--group", std::to_string(other)}, 30);
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("cannot give " + mSocket)) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("Operation not permitted")) << refused.err;
}

struct BadArguments {
    const char* program;
    std::vector<std::string> args;
    const char* says;
};

TEST(DaemonOptionsTest, ABadOptionExitsWithStatus2AndOneLineSayingWhy) {
    const BadArguments cases[] = {
            {ALS_SENSORD_PATH, {"--rate", "0"}, "--rate"},
            {ALS_SENSORD_PATH, {"--rate", "fast"}, "--rate"},
            {ALS_SENSORD_PATH, {"--source", "moon"}, "unknown source \"moon\""},
            {ALS_SENSORD_PATH, {"--source", "const:-3"}, "const:LUX"},
            {ALS_SENSORD_PATH, {"--bogus"}, "--bogus"},
            {ALS_SENSORD_PATH, {"stray"}, "stray"},
            {ALS_SENSORD_PATH, {"--group", "no-such-group-x"}, "--group: no group"},
            {ALS_SENSORD_PATH, {"--allow-uid", "no-such-user-x"}, "--allow-uid: no user"},
            {ALS_SENSORD_PATH, {"--allow-gid", "no-such-group-x"}, "--allow-gid: no group"},
            {ALS_SENSORD_PATH, {"--control-group", "no-such-group-x"}, "--control-group"},
            {ALS_SENSORD_PATH, {"--control-allow-uid", "no-such-user-x"}, "--control-allow-uid"},
            {ALS_SENSORD_PATH, {"--user", "no-such-user-x"}, "--user: no user"},
            {ALS_SENSORD_PATH, {"--max-request-rate", "0"}, "--max-request-rate"},
            {ALS_SENSORD_PATH, {"--max-clients-per-uid", "0"}, "--max-clients-per-uid"},
            {ALS_SENSORCTL_PATH, {}, "a command is needed"},
            {ALS_SENSORCTL_PATH, {"set", "dark"}, "\"dark\" is not a level"},
            {ALS_SENSORCTL_PATH, {"set"}, "LUX"},
            {ALS_SENSORCTL_PATH, {"reboot"}, "reboot"},
    };
    for (const BadArguments& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
        const RunResult r = runProgram(c.program, c.args, 30);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST(DaemonOptionsTest, ControlWithoutADaemonSaysSoAndExits1) {
    TempDir dir;
    const RunResult r =
            runProgram(ALS_SENSORCTL_PATH, {"--socket", dir.path() + "/none", "status"}, 30);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("no sensor daemon answers on " + dir.path() + "/none.ctl"))
            << r.err;
}

}  // namespace
}  // namespace sensordtest

namespace sensordtest {
namespace {

std::string threadName(const std::string& task) {
    std::ifstream comm(task + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Voluntary context switches (wake-ups after a wait) of each thread of `pid`, by its name.
// Only the main thread carries the program's name: another thread of that name belongs to a
// sanitizer's runtime, not to the daemon, and is left out.
std::map<std::string, long> wakeUpsByThread(pid_t pid) {
    std::map<std::string, long> byName;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::string program = threadName(tasks + "/" + std::to_string(pid));
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return byName;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string name = threadName(tasks + "/" + e->d_name);
        if (name == program && std::to_string(pid) != e->d_name) continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string key;
        long switches = -1;
        while (status >> key) {
            if (key == "voluntary_ctxt_switches:") status >> switches;
        }
        byName[name] += switches;
    }
    closedir(dir);
    return byName;
}

// The client's light sensor is no wake-up sensor, so it sends the daemon nothing per event:
// while it reads, the sampler is the one thread of the daemon that wakes, once a sample.
TEST_F(DaemonProcessTest, WhileAClientReadsOnlyTheSamplerWakes) {
    // Every sample sent, so that the client reads at the sampler's rate.
    startDaemon(&mDaemon, "const:100", {"--every-sample"});
    startClient();
    ASSERT_TRUE(clientReads(100));
    const pid_t pid = servingPid(mSocket);  // a session of its own, closed at once
    ASSERT_GT(pid, 0);
    // Settled: the front end has seen the probe go and the client's requests are answered.
    std::map<std::string, long> before = wakeUpsByThread(pid);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(mClient->waitForLines(mClient->outLines().size() + 2, 30));
        std::map<std::string, long> now = wakeUpsByThread(pid);
        const bool settled = now["als-frontend"] == before["als-frontend"];
        before = now;
        if (settled) break;
    }
    const size_t lines = mClient->outLines().size();
    ASSERT_TRUE(mClient->waitForLines(lines + 20, 30));
    const std::map<std::string, long> after = wakeUpsByThread(pid);
    ASSERT_EQ(3u, after.size()) << "the main thread, the front end and the sampler, by name";
    for (const auto& [name, switches] : after) {
        const long woken = switches - before[name];
        std::printf("%s: %ld wake-ups over 20 readings\n", name.c_str(), woken);
        if (name == "als-sampler") {
            // One wake-up per sample, give or take the sample on either edge of the window.
            EXPECT_GT(woken, 0);
            EXPECT_LE(woken, 25);
        } else {
            EXPECT_EQ(0, woken) << name;
        }
    }
}

}  // namespace
}  // namespace sensordtest

namespace sensordtest {
namespace {

long totalWakeUps(const std::map<std::string, long>& byThread) {
    long total = 0;
    for (const auto& [name, switches] : byThread) total += switches;
    return total;
}

// The daemon's wake-ups over `window`, once nothing has woken it for a quarter of a second
// (a probe's session or a client just gone may still be on its way through the front end).
long wakeUpsWhenSettled(pid_t pid, std::chrono::milliseconds window) {
    long before = -1;
    EXPECT_TRUE(eventually(
            [&] {
                const long now = totalWakeUps(wakeUpsByThread(pid));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                before = totalWakeUps(wakeUpsByThread(pid));
                return before == now;
            },
            std::chrono::seconds(30)))
            << "the daemon never settled";
    std::this_thread::sleep_for(window);
    return totalWakeUps(wakeUpsByThread(pid)) - before;
}

// With no client, no thread of the daemon wakes at all, at a rate that would wake it 20 times
// in the window were it sampling; and so again once a client has read and gone.
TEST_F(DaemonProcessTest, WithNoClientTheDaemonNeverWakes) {
    startDaemon(&mDaemon, "const:100");
    const pid_t pid = servingPid(mSocket);
    ASSERT_GT(pid, 0);
    // The sampler's thread starts once the front end serves.
    ASSERT_TRUE(eventually([&] { return wakeUpsByThread(pid).size() == 3; }));
    EXPECT_EQ(0, wakeUpsWhenSettled(pid, std::chrono::milliseconds(1000))) << "before any client";

    startClient();
    ASSERT_TRUE(clientReads(100));
    mClient->sendSignal(SIGKILL);
    mClient->wait(30);
    ASSERT_TRUE(eventually(
            [&] { return ctl({"status"}).out.find("\nenabled 0\n") != std::string::npos; }));
    EXPECT_EQ(0, wakeUpsWhenSettled(pid, std::chrono::milliseconds(1000))) << "after a client";
}

}  // namespace
}  // namespace sensordtest
