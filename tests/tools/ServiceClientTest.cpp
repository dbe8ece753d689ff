// als-monitor --service: the program as one more client of a running als-sensord, each a
// process of its own, the daemon steered through als-sensorctl as a user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FastSleepsRun.h"
#include "MonitorTestSupport.h"

namespace alsmontest {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// How long a stop may take, from the signal to the program's end, whatever the library waits
// on then: the program waits 250 ms at most for the library, and has a summary to print.
constexpr double kStopBoundS = 2.0;

// The library's line for each worker that found no daemon in its lookups, and ended.
constexpr char kNotFound[] = "Light Sensor was not found on the device";

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Collects the child's output until its stderr holds `text` `times` times, or `timeoutS`, or
// the child has ended.
bool waitForErr(alsprocess::ChildProcess* child, const std::string& text, double timeoutS,
                int times = 1) {
    const Clock::time_point deadline = after(timeoutS);
    for (;;) {
        int found = 0;
        for (size_t at = child->err().find(text); at != std::string::npos;
             at = child->err().find(text, at + 1)) {
            ++found;
        }
        if (found >= times) return true;
        if (Clock::now() >= deadline || child->outputClosed()) return false;
        // Nothing comes on the line count asked for: this only pumps for a slice.
        child->waitForLines(SIZE_MAX, 0.05);
    }
}

class MonitorService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mDir.path().empty());
        mSocket = mDir.path() + "/sensorservice";
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const auto* daemon : {&mDaemon, &mSecondDaemon}) {
            if (*daemon) std::cerr << "daemon's stderr:\n" << (*daemon)->err();
        }
        if (mMonitor)
            std::cerr << "monitor's stdout:\n" << mMonitor->out() << "stderr:\n" << mMonitor->err();
    }

    // Starts a daemon on the test's socket and waits until it serves. With --debug, as the
    // tests follow the clients' enables and closes in its log.
    void startDaemon(std::unique_ptr<alsprocess::ChildProcess>* daemon, const std::string& source) {
        *daemon = std::make_unique<alsprocess::ChildProcess>();
        // Every sample sent, so that a constant source gives a reading per sample.
        ASSERT_TRUE(
                (*daemon)->start(ALS_SENSORD_PATH, {"--socket", mSocket, "--source", source,
                                                    "--rate", "20", "--every-sample", "--debug"}));
        ASSERT_TRUE(waitForErr(daemon->get(), "serving " + mSocket, 30))
                << "the daemon never served";
    }
    void startMonitor(const std::vector<std::string>& extra = {},
                      const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args{"--service", mSocket, "--format", "csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        mMonitor = std::make_unique<alsprocess::ChildProcess>();
        mSeen = 0;
        ASSERT_TRUE(mMonitor->start(ALS_MONITOR_PATH, args, environment));
    }
    // Waits until the monitor prints a reading of `lux` after the ones seen so far.
    bool monitorReads(int lux, double timeoutS = 60) {
        const Clock::time_point deadline = after(timeoutS);
        for (;;) {
            const std::vector<std::string> lines = mMonitor->outLines();
            // The last line may still be on its way.
            const size_t whole = lines.empty() || mMonitor->out().back() == '\n' ? lines.size()
                                                                                 : lines.size() - 1;
            for (; mSeen < whole; ++mSeen) {
                std::vector<Reading> reading;
                if (mSeen > 0 && parseCsvReadings({"time_s,lux", lines[mSeen]}, &reading) &&
                    reading[0].lux == lux) {
                    ++mSeen;
                    return true;
                }
            }
            if (Clock::now() >= deadline) return false;
            mMonitor->waitForLines(whole + 1, 0.5);
        }
    }
    RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(ALS_SENSORCTL_PATH, all, 30);
    }
    // Stops the monitor and checks that it ended as a run does, every line a reading.
    void stopMonitor() {
        mMonitor->sendSignal(SIGTERM);
        EXPECT_EQ(0, mMonitor->wait(30)) << mMonitor->err();
        EXPECT_FALSE(mMonitor->timedOut());
        std::vector<Reading> readings;
        EXPECT_TRUE(parseCsvReadings(mMonitor->outLines(), &readings)) << mMonitor->out();
        const std::optional<Summary> summary = findSummary(mMonitor->err());
        ASSERT_TRUE(summary) << mMonitor->err();
        EXPECT_EQ(summary->readings, static_cast<int>(readings.size()));
        EXPECT_NE(summary->reason.find("SIGTERM"), std::string::npos) << summary->reason;
    }

    TempDir mDir;
    std::string mSocket;
    std::unique_ptr<alsprocess::ChildProcess> mDaemon, mSecondDaemon, mMonitor;
    size_t mSeen = 0;
};

TEST_F(MonitorService, PrintsTheDaemonsLevelsAndHostsNoServiceOfItsOwn) {
    startDaemon(&mDaemon, "const:321");
    const RunResult run = runProgram(ALS_MONITOR_PATH,
                                     {"--service", mSocket, "--count", "3", "--format", "csv"}, 60);
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseCsvReadings(run.lines, &readings)) << run.out;
    ASSERT_EQ(readings.size(), 3u) << run.out;
    for (const Reading& r : readings) EXPECT_EQ(r.lux, 321) << run.out;
    const std::optional<Summary> summary = findSummary(run.err);
    ASSERT_TRUE(summary) << run.err;
    EXPECT_EQ(summary->readings, 3);
    EXPECT_EQ(summary->minLux, 321);
    EXPECT_EQ(summary->maxLux, 321);
    EXPECT_NE(summary->reason.find("count of 3"), std::string::npos) << summary->reason;
    // The connections were the daemon's to count.
    EXPECT_EQ(summary->reconnections, -1) << run.err;
    EXPECT_NE(run.err.find("client of the sensor daemon at " + mSocket), std::string::npos)
            << run.err;

    // The readings came through the daemon: it saw the client enable the sensor, then go.
    ASSERT_TRUE(waitForErr(mDaemon.get(), "client gone", 30)) << mDaemon->err();
    EXPECT_NE(mDaemon->err().find("sensor 1 enabled"), std::string::npos) << mDaemon->err();
    // And it was left as it was: the same constant source.
    const RunResult status = ctl({"status"});
    EXPECT_NE(status.out.find("source constant 321 lux\n"), std::string::npos) << status.out;
}

TEST_F(MonitorService, FollowsLevelsSetHangUpsAndADaemonKilledAndStartedAgain) {
    startDaemon(&mDaemon, "const:321");
    startMonitor();
    ASSERT_TRUE(monitorReads(321));
    ASSERT_EQ(0, ctl({"set", "500"}).status);
    ASSERT_TRUE(monitorReads(500));

    const RunResult hangup = ctl({"hangup"});
    ASSERT_EQ(0, hangup.status) << hangup.err;
    EXPECT_EQ("hung-up 1\n", hangup.out);
    // Levels of the old connection cannot arrive any more: reading this one takes a new one.
    ASSERT_EQ(0, ctl({"set", "700"}).status);
    ASSERT_TRUE(monitorReads(700));

    mDaemon->sendSignal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, mDaemon->wait(30));
    startDaemon(&mSecondDaemon, "const:900");
    ASSERT_TRUE(monitorReads(900));
    stopMonitor();
}

TEST_F(MonitorService, PausesReleaseTheDaemonsSensorAndResumesEnableItAgain) {
    startDaemon(&mDaemon, "const:321");
    // Paused from 0.2 to 0.3 s, from 0.4 to 0.5 s, and so on.
    startMonitor({"--pause-every", "0.2"});
    ASSERT_TRUE(monitorReads(321));
    // Each pause disables the sensor in the daemon, each resume enables it again.
    ASSERT_TRUE(waitForErr(mDaemon.get(), "sensor 1 enabled", 60, 3)) << mDaemon->err();
    EXPECT_TRUE(waitForErr(mDaemon.get(), "sensor 1 disabled", 60, 2)) << mDaemon->err();
    // Readings go on after them.
    ASSERT_EQ(0, ctl({"set", "654"}).status);
    EXPECT_TRUE(monitorReads(654));
    stopMonitor();
}

TEST_F(MonitorService, WaitsForADaemonThatIsNotThereYet) {
    startMonitor({"--count", "2"});
    ASSERT_TRUE(waitForErr(mMonitor.get(), "no socket at " + mSocket, 30));
    startDaemon(&mDaemon, "const:42");
    EXPECT_EQ(0, mMonitor->wait(60)) << mMonitor->err();
    std::vector<Reading> readings;
    ASSERT_TRUE(parseCsvReadings(mMonitor->outLines(), &readings)) << mMonitor->out();
    ASSERT_EQ(readings.size(), 2u);
    for (const Reading& r : readings) EXPECT_EQ(r.lux, 42);
}

TEST_F(MonitorService, AStopEndsTheRunAtOnceWhateverTheLibraryWaitsOn) {
    enum class Daemon { kNone, kFrozen };
    struct Case {
        const char* name;
        Daemon daemon;
        int signal;  // 0: the run ends by its --duration
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
            // The library keeps looking for minutes; the stop does not wait for it.
            {"no daemon: the library looks for one", Daemon::kNone, SIGINT, {}},
            // Every request of the library then waits for its deadline (6 s here), the
            // pause's and the cleanup's alike.
            {"a daemon frozen after the first reading", Daemon::kFrozen, SIGTERM, {}},
            {"no daemon and a duration of 1 s", Daemon::kNone, 0, {"--duration", "1"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        mSocket = mDir.path() + "/stop-" + std::to_string(i);
        if (c.daemon == Daemon::kFrozen) {
            ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:321"));
        }
        ASSERT_NO_FATAL_FAILURE(startMonitor(c.args, {"ALS_SENSOR_SERVICE_TIMEOUT_MS=6000"}));
        if (c.daemon == Daemon::kFrozen) {
            ASSERT_TRUE(monitorReads(321));
            mDaemon->sendSignal(SIGSTOP);
        } else {
            ASSERT_TRUE(waitForErr(mMonitor.get(), "no socket at " + mSocket, 30));
        }
        const Clock::time_point from = Clock::now();
        if (c.signal != 0) mMonitor->sendSignal(c.signal);
        EXPECT_EQ(0, mMonitor->wait(30)) << mMonitor->err();
        const double took = secondsSince(from);
        EXPECT_LT(took, (c.signal != 0 ? 0 : 1.0) + kStopBoundS) << mMonitor->err();
        const std::optional<Summary> summary = findSummary(mMonitor->err());
        ASSERT_TRUE(summary) << mMonitor->err();
        EXPECT_NE(summary->reason.find(c.signal == SIGINT    ? "SIGINT"
                                       : c.signal == SIGTERM ? "SIGTERM"
                                                             : "duration of 1 s reached"),
                  std::string::npos)
                << summary->reason;
        if (c.daemon == Daemon::kNone) {
            EXPECT_NE(mMonitor->err().find("leaving without its cleanup"), std::string::npos)
                    << mMonitor->err();
        }
        if (mDaemon) mDaemon->sendSignal(SIGCONT);
        mDaemon.reset();
    }
}

// With no daemon, the library's worker ends once its lookups are spent (400 x 250 ms, twice):
// started again, it looks on, as long as the run lasts; a daemon that comes at any time is read.
TEST_F(MonitorService, KeepsWaitingPastTheLibrarysRetriesForADaemonThatComesLater) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
            {"until stopped", {}},
            {"until its count", {"--count", "2"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        mSocket = mDir.path() + "/later-" + std::to_string(i);
        const std::string log = mDir.path() + "/waits-" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(
                startMonitor(c.args, fastSleepsEnvironment(ALS_FAST_SLEEPS_PATH, log)));
        // Three workers' lookups spent: the first, and two started after it.
        ASSERT_TRUE(waitForErr(mMonitor.get(), kNotFound, 60, 3)) << mMonitor->err();
        const std::vector<uint64_t> waits = waitsIn(log);
        EXPECT_GE(waits.size(), 3u * 800) << "fewer lookups than three workers make";
        for (uint64_t us : waits) ASSERT_EQ(us, 250000u) << "a wait that is no lookup's";

        // Still running, and all it said is that nothing serves there.
        EXPECT_FALSE(mMonitor->outputClosed()) << mMonitor->err();
        EXPECT_EQ(withoutEmulatorsGivenBack(mMonitor->out(), 0), "time_s,lux\n");
        EXPECT_EQ(count(mMonitor->err(), "no socket at " + mSocket), 1) << mMonitor->err();
        EXPECT_EQ(mMonitor->err().find("stopped sensing"), std::string::npos) << mMonitor->err();
        EXPECT_EQ(findSummary(mMonitor->err()), std::nullopt) << mMonitor->err();

        ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:42"));
        ASSERT_TRUE(monitorReads(42));
        if (c.args.empty()) {
            stopMonitor();
        } else {
            EXPECT_EQ(0, mMonitor->wait(60)) << mMonitor->err();
            std::vector<Reading> readings;
            ASSERT_TRUE(parseCsvReadings(mMonitor->outLines(), &readings)) << mMonitor->out();
            EXPECT_EQ(readings.size(), 2u) << mMonitor->out();
            const std::optional<Summary> summary = findSummary(mMonitor->err());
            ASSERT_TRUE(summary) << mMonitor->err();
            EXPECT_EQ(summary->reason, "count of 2 reached");
        }
        mDaemon.reset();
    }
}

}  // namespace
}  // namespace alsmontest
