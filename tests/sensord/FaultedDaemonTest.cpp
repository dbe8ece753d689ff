// The library in this process against als-sensord in a process of its own, when the daemon
// misbehaves: frozen with SIGSTOP, killed and replaced while the client is paused, or full. The
// library's calls are made and timed here, where they happen.
#include <android/log.h>
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "SensordSupport.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alsprocess::ChildProcess;
using alsprocess::runProgram;
using alsprocess::RunResult;
using alstest::eventually;
using alstest::LogCapture;
using alstest::SleepRecorder;
using Clock = std::chrono::steady_clock;

constexpr const char* kPublished = "ProcessNativeLightSensorWork: ALS Value (NATIVE) = ";

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Milliseconds since `start`.
long long since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether every thread of process `pid` has stopped: a SIGSTOP takes effect in each thread on
// its own, a moment after kill() has returned.
bool frozen(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool all = true;
    int seen = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the command, which is in parentheses and may hold any byte.
        const size_t close = line.rfind(')');
        const char state =
                close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
        all = all && (state == 'T' || state == 't');
        ++seen;
    }
    closedir(dir);
    return all && seen > 0;
}

class FaultedDaemonTest : public alstest::AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        // The service is found through the socket only, as a client process finds it.
        mService->unregisterService();
        ASSERT_FALSE(mDir.path().empty());
        mSocket = mDir.path() + "/sensorservice";
        setenv("ALS_SENSOR_SERVICE", mSocket.c_str(), 1);
        // Every level published is logged, so that a test sees their order.
        alstest::setDebugProperty("1");
    }
    void TearDown() override {
        // A frozen daemon would hold the stop of the teardown for a deadline.
        for (auto* daemon : {&mDaemon, &mSecond}) {
            if (*daemon != nullptr) (*daemon)->sendSignal(SIGCONT);
        }
        AlsTest::TearDown();
        for (auto* daemon : {&mDaemon, &mSecond}) {
            if (*daemon == nullptr) continue;
            if (HasFailure()) std::cerr << "daemon's stderr:\n" << (*daemon)->err();
            daemon->reset();
        }
        setenv("ALS_SENSOR_SERVICE", "", 1);
        unsetenv("ALS_SENSOR_SERVICE_TIMEOUT_MS");
    }

    // Starts a daemon with a level that stands, sampled 20 times a second, and waits until it
    // answers on the socket.
    void startDaemon(std::unique_ptr<ChildProcess>* daemon, int lux,
                     const std::vector<std::string>& extra = {}) {
        *daemon = std::make_unique<ChildProcess>();
        std::vector<std::string> args{
                "--socket", mSocket, "--source", "const:" + std::to_string(lux),
                "--rate",   "20",    "--debug"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE((*daemon)->start(ALS_SENSORD_PATH, args));
        ASSERT_TRUE(eventually([&] { return RawClient(mSocket).connected(); },
                               std::chrono::seconds(30)))
                << "the daemon never served";
    }
    RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(ALS_SENSORCTL_PATH, all, 30);
    }
    bool daemonLogs(ChildProcess& daemon, const std::string& text, int times = 1) {
        return eventually(
                [&] {
                    daemon.waitForLines(std::numeric_limits<size_t>::max(), 0.01);
                    return occurrences(daemon.err(), text) >= times;
                },
                std::chrono::seconds(30));
    }
    // Stops the daemon with SIGSTOP and waits until each of its threads has stopped.
    void freeze(ChildProcess& daemon) {
        const pid_t pid = servingPid(mSocket);
        ASSERT_GT(pid, 0);
        daemon.sendSignal(SIGSTOP);
        ASSERT_TRUE(eventually([&] { return frozen(pid); })) << "the daemon did not stop";
    }
    // Starts sensing and waits until the worker has published `lux`.
    void startReading(int lux) {
        ASSERT_EQ(0, sensor()->ALSRun(false));
        ASSERT_TRUE(eventually([&] { return peer().value() == lux; }, std::chrono::seconds(30)))
                << "never read " << lux;
    }
    // The levels the worker published since the log was last cleared, in order.
    static std::vector<std::string> published() {
        std::vector<std::string> levels;
        for (const alstest::LogLine& line : LogCapture::lines()) {
            if (line.text.rfind(kPublished, 0) == 0) {
                levels.push_back(line.text.substr(std::strlen(kPublished)));
            }
        }
        return levels;
    }
    std::string deadLine(int ms) const {
        return "sensor service at " + mSocket + " did not answer within " + std::to_string(ms) +
               " ms; taken as dead";
    }

    TempDir mDir;
    std::string mSocket;
    std::unique_ptr<ChildProcess> mDaemon;
    std::unique_ptr<ChildProcess> mSecond;
};

// "Any thread; never block for long." The worker switches the sensor off for a pause with a
// request to the daemon, which a frozen daemon leaves unanswered until its deadline; readers
// and control calls must not wait for it.
TEST_F(FaultedDaemonTest, APausedReadAndTheControlCallsReturnAtOnceWhileTheDaemonIsFrozen) {
    constexpr long long kBoundMs = 50;
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, 100));
    ASSERT_NO_FATAL_FAILURE(startReading(100));
    ASSERT_NO_FATAL_FAILURE(freeze(*mDaemon));

    Clock::time_point start = Clock::now();
    EXPECT_EQ(0, sensor()->ALSDeRegister());
    EXPECT_LT(since(start), kBoundMs) << "the pause";
    // For a good part of the disable's deadline (2 s), while the worker waits for its answer.
    long long slowestRead = 0;
    long long slowestPause = 0;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(600);
    while (Clock::now() < end) {
        start = Clock::now();
        EXPECT_EQ(100, sensor()->ALSReadSensor());
        slowestRead = std::max(slowestRead, since(start));
        start = Clock::now();
        EXPECT_EQ(0, sensor()->ALSDeRegister());
        slowestPause = std::max(slowestPause, since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RecordProperty("slowest_paused_read_ms", static_cast<int>(slowestRead));
    RecordProperty("slowest_pause_ms", static_cast<int>(slowestPause));
    EXPECT_LT(slowestRead, kBoundMs) << "a paused read waited for the daemon";
    EXPECT_LT(slowestPause, kBoundMs) << "a pause waited for the daemon";
    mDaemon->sendSignal(SIGCONT);
}

// A request that missed its deadline leaves its connection dead: the worker must see that as a
// hang-up and reconnect, as after any other, or it waits on a channel that goes nowhere.
TEST_F(FaultedDaemonTest, AClientWhoseDaemonFrozeAsItPausedReadsWithinASecondOfItsContinuing) {
    setenv("ALS_SENSOR_SERVICE_TIMEOUT_MS", "300", 1);
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, 100));
    ASSERT_NO_FATAL_FAILURE(startReading(100));
    ASSERT_NO_FATAL_FAILURE(freeze(*mDaemon));
    EXPECT_EQ(0, sensor()->ALSDeRegister());
    ASSERT_TRUE(eventually([&] { return LogCapture::count(deadLine(300), ANDROID_LOG_ERROR) > 0; }))
            << "the disable did not miss its deadline";

    LogCapture::clear();
    const Clock::time_point resumed = Clock::now();
    mDaemon->sendSignal(SIGCONT);
    EXPECT_EQ(0, sensor()->ALSRun(false));
    EXPECT_TRUE(eventually([] { return !published().empty(); }, std::chrono::seconds(10)))
            << "nothing read after the daemon continued";
    EXPECT_LT(since(resumed), 1000);
    EXPECT_EQ(1, LogCapture::countPrefix("ProcessNativeLightSensorWork: error Server HANGUP"));
    // And it goes on reading what the daemon is given.
    ASSERT_EQ(0, ctl({"set", "250"}).status);
    EXPECT_TRUE(eventually([&] { return peer().value() == 250; }));
}

// The daemon killed and replaced while the client is paused: the reconnection enables the
// sensor on the new daemon, which sends its level of then (A), and the pause switches it off
// again. Levels B and C are set; the first level published after the resume is C, never A.
TEST_F(FaultedDaemonTest, TheFirstLevelAfterAResumeIsTheCurrentOneAfterARestartDuringThePause) {
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, 100));
    ASSERT_NO_FATAL_FAILURE(startReading(100));
    // The worker is held in its first wait for the new daemon.
    SleepRecorder::closeGate();
    mDaemon->sendSignal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, mDaemon->wait(30));
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    EXPECT_EQ(0, sensor()->ALSDeRegister());

    ASSERT_NO_FATAL_FAILURE(startDaemon(&mSecond, 200));
    SleepRecorder::openGate();
    ASSERT_TRUE(daemonLogs(*mSecond, " enabled on connection"));
    ASSERT_TRUE(daemonLogs(*mSecond, " disabled on connection")) << "the pause was not served";
    ASSERT_EQ(0, ctl({"set", "300"}).status);
    ASSERT_EQ(0, ctl({"set", "400"}).status);

    LogCapture::clear();
    EXPECT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return !published().empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ("400", published().front()) << "a level from before the resume came first";
}

// "A stop ends the worker": a worker waiting for a place in a full daemon is no exception. The
// daemon gives each client process one session, which the library's list session takes, so
// the event connection waits for a place; the waits are real here, 250 ms each.
struct FullCase {
    const char* name;
    bool pauseFirst;
};

void PrintTo(const FullCase& c, std::ostream* os) { *os << c.name; }

class FullDaemonTest : public FaultedDaemonTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(FullDaemonTest, AStopOrAPauseEndsTheWaitForAPlaceAtOnce) {
    constexpr long long kPromptMs = 2000;
    constexpr auto kPrompt = std::chrono::milliseconds(kPromptMs);
    SleepRecorder::uninstall();
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, 100, {"--max-sessions-per-client", "1"}));
    ASSERT_EQ(0, sensor()->ALSRun(false));
    const std::string full = "sensor service at " + mSocket + " is full; waiting for a place";
    ASSERT_TRUE(eventually([&] { return LogCapture::count(full, ANDROID_LOG_WARN) == 1; }));
    // Into the wait for a while: a few tries refused.
    ASSERT_TRUE(daemonLogs(*mDaemon, "refused"));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    Clock::time_point start = Clock::now();
    if (GetParam().pauseFirst) {
        EXPECT_EQ(0, sensor()->ALSDeRegister());
        EXPECT_TRUE(eventually([&] { return !peer().workerActive(); }, kPrompt))
                << "the worker still waits after the pause";
        EXPECT_LT(since(start), kPromptMs);
        EXPECT_EQ(0, LogCapture::countPrefix("createEventQueue: connection is NULL"));
        EXPECT_EQ(0, LogCapture::countPrefix("ProcessNativeLightSensorWork: Event queue"));
        // A resume starts a fresh worker, which waits for its place again.
        EXPECT_EQ(0, sensor()->ALSRun(false));
        EXPECT_TRUE(eventually([&] { return peer().workerActive(); }));
        start = Clock::now();
    }
    auto stopped = std::async(std::launch::async, [&] { return sensor()->ALSCleanup(); });
    const bool prompt = stopped.wait_for(kPrompt) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "ALSCleanup waits for the place";
    // The daemon's end frees the stop if the wait does not give way to it.
    if (!prompt) mDaemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, stopped.get());
    EXPECT_LT(since(start), kPromptMs);
    EXPECT_FALSE(peer().workerActive());
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDaemonTest,
                         ::testing::Values(FullCase{"a stop", false},
                                           FullCase{"a pause, then a stop", true}));

}  // namespace
}  // namespace sensordtest
