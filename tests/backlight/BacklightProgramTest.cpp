// als-backlight end to end, each a process of its own: as a client of a running als-sensord
// steered through als-sensorctl, and on a library whose worker has ended. The backlight is a
// plain tree under --sysfs-root; the mocked real /sys is umockdev_backlight.sh's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "FastSleepsRun.h"
#include "TempDir.h"

namespace alsbltest {
namespace {

// The shared process fixtures (ChildProcess, runProgram, RunResult).
using namespace alsprocess;
using Clock = std::chrono::steady_clock;

// The default curve (0:5,10:15,100:35,1000:70,10000:100 percent on log10(1 + lux)) on a scale
// of 1000, rounded half up: 51.66 % at 300 lux, 90.96 % at 5000, 84.30 % at 3000.
constexpr int kAt300 = 517;
constexpr int kAt5000 = 910;
constexpr int kAt3000 = 843;
// After a press of 600 at 3000 lux, at 5000 lux (see the test).
constexpr int kAfterPress = 720;

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string contents(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The columns of the program's CSV, as scripts/plot-backlight reads them.
constexpr const char kHeader[] =
        "time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events";
constexpr int kWrittenColumn = 4;

// Field `index` (from 0) of a CSV row.
std::string field(const std::string& row, int index) {
    size_t start = 0;
    for (int i = 0; i < index && start != std::string::npos; ++i) {
        start = row.find(',', start);
        if (start != std::string::npos) ++start;
    }
    if (start == std::string::npos) return "";
    return row.substr(start, row.find(',', start) - start);
}
int writtenOf(const std::string& row) { return std::atoi(field(row, kWrittenColumn).c_str()); }

int count(const std::string& text, const std::string& part) {
    int found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++found;
    }
    return found;
}

// Collects the child's output until its stderr holds `text` `times` times, or `timeoutS`, or
// the child has ended.
bool waitForErr(ChildProcess* child, const std::string& text, double timeoutS, int times = 1) {
    const Clock::time_point deadline = after(timeoutS);
    while (count(child->err(), text) < times) {
        if (Clock::now() >= deadline || child->outputClosed()) return false;
        child->waitForLines(SIZE_MAX, 0.05);
    }
    return true;
}

// Collects the child's output until its stdout holds `text`, or `timeoutS`.
bool waitForOut(ChildProcess* child, const std::string& text, double timeoutS) {
    const Clock::time_point deadline = after(timeoutS);
    while (child->out().find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        child->waitForLines(SIZE_MAX, 0.05);
    }
    return true;
}

class BacklightProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mFolder.path().empty());
        mDir = mFolder.path();
        mSocket = mDir + "/sensorservice";
        mDevice = mDir + "/sys/class/backlight/panel";
        const std::string command = "mkdir -p '" + mDevice + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
        std::ofstream(mDevice + "/max_brightness") << "1000\n";
        std::ofstream(mDevice + "/brightness") << "400\n";
        std::ofstream(mDevice + "/bl_power") << "0\n";
        // The run's own state and configuration, never this machine's user's.
        for (const char* name : kPlaces) {
            const char* value = std::getenv(name);
            mSaved.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
        setenv("XDG_STATE_HOME", (mDir + "/state").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (mDir + "/config").c_str(), 1);
        mStateFile = mDir + "/state/als-backlight/state";
    }
    void TearDown() override {
        for (size_t i = 0; i < mSaved.size(); ++i) {
            if (mSaved[i]) {
                setenv(kPlaces[i], mSaved[i]->c_str(), 1);
            } else {
                unsetenv(kPlaces[i]);
            }
        }
        if (HasFailure()) {
            if (mDaemon) std::cerr << "daemon's stderr:\n" << mDaemon->err();
            if (mBacklight) {
                std::cerr << "als-backlight's stderr:\n" << mBacklight->err();
            }
        }
        mBacklight.reset();
        mDaemon.reset();
    }

    void startDaemon(const std::string& source) {
        mDaemon = std::make_unique<ChildProcess>();
        ASSERT_TRUE(mDaemon->start(ALS_SENSORD_PATH,
                                   {"--socket", mSocket, "--source", source, "--rate", "20"}));
        ASSERT_TRUE(waitForErr(mDaemon.get(), "serving " + mSocket, 30)) << "never served";
    }
    RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(ALS_SENSORCTL_PATH, all, 30);
    }
    int brightness() const { return std::atoi(contents(mDevice + "/brightness").c_str()); }
    // Waits until the backlight holds `value`, the program's output collected meanwhile.
    bool holds(int value, double timeoutS = 30) {
        const Clock::time_point deadline = after(timeoutS);
        while (brightness() != value) {
            if (Clock::now() >= deadline) return false;
            mBacklight->waitForLines(SIZE_MAX, 0.05);
        }
        return true;
    }

    static constexpr const char* kPlaces[] = {"XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                              "STATE_DIRECTORY"};
    const alstest::TempDir mFolder;
    std::string mDir, mSocket, mDevice, mStateFile;
    std::vector<std::optional<std::string>> mSaved;
    std::unique_ptr<ChildProcess> mDaemon, mBacklight;
};

TEST_F(BacklightProgram, FollowsTheDaemonsLightAsAlsSensorctlSetsItAndKeepsTheUsersHand) {
    startDaemon("const:300");
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(
            ALS_BACKLIGHT_PATH, {"--service", mSocket, "--sysfs-root", mDir + "/sys", "--format",
                                 "csv", "--brighten-debounce", "0.5", "--darken-debounce", "0.5"}));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    EXPECT_NE(mBacklight->err().find("client of the sensor daemon at " + mSocket),
              std::string::npos);

    ASSERT_EQ(0, ctl({"set", "5000"}).status);
    ASSERT_TRUE(holds(kAt5000)) << brightness();
    ASSERT_EQ(0, ctl({"set", "3000"}).status);
    ASSERT_TRUE(holds(kAt3000)) << brightness();

    // A brightness key: the level is kept under the same light, and the curve goes through
    // it (60 % against 84.30 % at 3000 lux), its shift fading over a decade of light beyond.
    std::ofstream(mDevice + "/brightness") << "600\n";
    ASSERT_TRUE(waitForErr(mBacklight.get(), "brightness 600 set by someone else: kept", 30));
    ASSERT_EQ(0, ctl({"set", "3000"}).status);
    ASSERT_EQ(0, ctl({"set", "5000"}).status);
    // 5000 lux is 0.2218 of a decade above 3000 (on log10(1 + lux)): 90.96 % - 24.30 % of
    // 0.7782, 72.05 %.
    ASSERT_TRUE(holds(kAfterPress)) << brightness();

    mBacklight->sendSignal(SIGTERM);
    EXPECT_EQ(0, mBacklight->wait(30));
    EXPECT_NE(mBacklight->err().find("brightness " + std::to_string(kAfterPress) +
                                     " of 1000 (stopped by SIGTERM)"),
              std::string::npos);
    const std::vector<std::string> rows = mBacklight->outLines();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], kHeader);
    // From the key press on (843 to 600 at once): 600 held, then one ramp up, never back
    // toward the curve.
    bool pressed = false;
    int last = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        const int written = writtenOf(rows[i]);
        if (!pressed && !(last == kAt3000 && written == 600)) {
            last = written;
            continue;
        }
        if (pressed) {
            EXPECT_GE(written, last) << rows[i];
        }
        pressed = true;
        last = written;
    }
    EXPECT_TRUE(pressed) << mBacklight->out();
    EXPECT_EQ(last, kAfterPress);
}

TEST_F(BacklightProgram, DryRunPrintsWhatItWouldWriteAndWritesNothing) {
    const RunResult run =
            runProgram(ALS_BACKLIGHT_PATH,
                       {"--source", "const:300", "--rate", "20", "--duration", "4", "--sysfs-root",
                        mDir + "/sys", "--dry-run", "--format", "csv"},
                       30);
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("dry run: nothing is written"), std::string::npos) << run.err;
    ASSERT_GT(run.lines.size(), 2u) << run.out;
    EXPECT_EQ(writtenOf(run.lines.back()), kAt300) << run.out;
    EXPECT_EQ(brightness(), 400);
    EXPECT_NE(run.err.find("brightness 517 of 1000 (duration of 4 s reached)"), std::string::npos)
            << run.err;
}

TEST_F(BacklightProgram, ABacklightThatGoesAwayIsReportedOnceAndTakenBackWhenItReturns) {
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH,
                                  {"--source", "const:300", "--rate", "20", "--sysfs-root",
                                   mDir + "/sys", "--format", "csv"}));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    const std::string command = "mv '" + mDevice + "' '" + mDir + "/away'";
    ASSERT_EQ(0, std::system(command.c_str()));
    ASSERT_TRUE(waitForErr(mBacklight.get(), "the backlight is gone:", 30));
    // Looked for every 2 s meanwhile, and said once: seen over some retries.
    const Clock::time_point seen = after(5);
    while (Clock::now() < seen) mBacklight->waitForLines(SIZE_MAX, 0.1);
    EXPECT_EQ(count(mBacklight->err(), "the backlight is gone:"), 1) << mBacklight->err();

    // Back on another scale, at another level: the run goes on from there to the curve.
    const std::string back = "mv '" + mDir + "/away' '" + mDevice + "'";
    ASSERT_EQ(0, std::system(back.c_str()));
    std::ofstream(mDevice + "/max_brightness") << "100\n";
    std::ofstream(mDevice + "/brightness") << "10\n";
    ASSERT_TRUE(waitForErr(mBacklight.get(), "is back (brightness", 30));
    ASSERT_TRUE(holds(52)) << brightness();  // 51.66 % of 100
    mBacklight->sendSignal(SIGTERM);
    EXPECT_EQ(0, mBacklight->wait(30));
    EXPECT_EQ(count(mBacklight->err(), "is back (brightness"), 1) << mBacklight->err();
}

TEST_F(BacklightProgram, ALibraryWhoseWorkerEndedIsReportedWithExitStatusOne) {
    // No daemon is needed: the stand-in serves its levels itself, 246 to 250, then ends.
    struct Case {
        const char* name;
        std::vector<std::string> environment;
    };
    const std::vector<Case> cases = {
            {"at once after the levels", {}},
            // A read that waited and brought the same level, with nothing to wait for after
            // it: the ending worker's release, which is no new level.
            {"the last level given back once more by a read that waited", {"ALS_ENDING_RELEASE=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> environment{"ALS_ENDING_LEVELS=5", "ALS_ENDING_FIRST=246"};
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());
        const RunResult run = runProgram(ALS_BACKLIGHT_PATH,
                                         {"--service", mSocket, "--sysfs-root", mDir + "/sys",
                                          "--library", ALS_ENDING_LIBRARY_PATH, "--format", "csv"},
                                         30, environment);
        ASSERT_FALSE(run.timedOut) << run.err;
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(count(run.err,
                        "the library returns readings without new levels (its worker has "
                        "ended)\n"),
                  1)
                << run.err;
        EXPECT_EQ(count(run.err, "als-backlight summary: "), 1) << run.err;
        // The levels of while it worked were taken, each once; the same level at once for ever
        // was not.
        EXPECT_EQ(count(run.out, ",246,"), 1) << run.out;
        EXPECT_EQ(count(run.out, ",250,"), 1) << run.out;
        EXPECT_EQ(run.lines.size(), 1u + 5) << run.out;
        EXPECT_NE(run.err.find("als-backlight summary: 5 readings"), std::string::npos) << run.err;
        EXPECT_EQ(brightness(), 400);  // no settle came of so few levels
    }
}

// As als-monitor --service does, with the code they share: the library's worker, ended once its
// lookups of a daemon that is not there are spent, is started again as long as the run lasts.
TEST_F(BacklightProgram, WithNoDaemonItWaitsPastTheLibrarysRetriesForOneThatComesLater) {
    const std::string log = mDir + "/waits";
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(
            ALS_BACKLIGHT_PATH,
            {"--service", mSocket, "--sysfs-root", mDir + "/sys", "--dry-run", "--format", "csv"},
            alsmontest::fastSleepsEnvironment(ALS_FAST_SLEEPS_PATH, log)));
    // Three workers' lookups spent (400 x 250 ms, twice, each), each ending with this line.
    ASSERT_TRUE(waitForErr(mBacklight.get(), "Light Sensor was not found on the device", 60, 3))
            << mBacklight->err();
    const std::vector<uint64_t> waits = alsmontest::waitsIn(log);
    EXPECT_GE(waits.size(), 3u * 800);
    for (uint64_t us : waits) ASSERT_EQ(us, 250000u) << "a wait that is no lookup's";
    EXPECT_FALSE(mBacklight->outputClosed()) << mBacklight->err();
    EXPECT_EQ(mBacklight->out(), std::string(kHeader) + "\n");
    EXPECT_EQ(count(mBacklight->err(), "no socket at " + mSocket), 1) << mBacklight->err();
    EXPECT_EQ(count(mBacklight->err(), "without new levels"), 0) << mBacklight->err();

    startDaemon("const:300");
    ASSERT_TRUE(waitForOut(mBacklight.get(), ",300,", 60)) << mBacklight->err();
    mBacklight->sendSignal(SIGTERM);
    EXPECT_EQ(0, mBacklight->wait(30)) << mBacklight->err();
    EXPECT_NE(mBacklight->err().find("(stopped by SIGTERM)"), std::string::npos);
}

TEST_F(BacklightProgram, AStopWithNoDaemonEndsTheRunAtOnce) {
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH,
                                  {"--service", mSocket, "--sysfs-root", mDir + "/sys"}));
    ASSERT_TRUE(waitForErr(mBacklight.get(), "no socket at " + mSocket, 30));
    // The library looks for the daemon for minutes; the stop waits 250 ms at most for it, and
    // has a summary to print.
    const Clock::time_point from = Clock::now();
    mBacklight->sendSignal(SIGINT);
    EXPECT_EQ(0, mBacklight->wait(30)) << mBacklight->err();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - from).count(), 2.0);
    EXPECT_NE(mBacklight->err().find("leaving without its cleanup"), std::string::npos)
            << mBacklight->err();
    EXPECT_NE(mBacklight->err().find("brightness 400 of 1000 (stopped by SIGINT)"),
              std::string::npos)
            << mBacklight->err();
}

TEST_F(BacklightProgram, CurvePointsThatFallAreRefusedInOneLine) {
    const RunResult run = runProgram(ALS_BACKLIGHT_PATH, {"--source", "const:300", "--sysfs-root",
                                                          mDir + "/sys", "--curve", "0:50,100:40"});
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_EQ(count(run.err, "\n"), 1) << run.err;
    EXPECT_NE(run.err.find("--curve"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
    EXPECT_EQ(brightness(), 400);
}

// The lines of stderr that say a change: "brightness FROM to TO of MAX at LUX lux".
std::vector<std::string> changeLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("als-backlight: brightness ", 0) == 0 &&
            line.find(" lux") == line.size() - 4 && line.find(" set by ") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(BacklightProgram, ALearnedLevelSurvivesARestartAndForgetDropsIt) {
    const std::vector<std::string> args{"--source",     "const:300",   "--rate",   "20",
                                        "--sysfs-root", mDir + "/sys", "--format", "csv"};
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH, args));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    // A key press of 80 % under the same light, learned once it has held.
    std::ofstream(mDevice + "/brightness") << "800\n";
    ASSERT_TRUE(
            waitForErr(mBacklight.get(), "learned: 80.0 % at 300 lux, kept in " + mStateFile, 30));
    mBacklight->sendSignal(SIGTERM);
    ASSERT_EQ(0, mBacklight->wait(30));
    EXPECT_NE(contents(mStateFile).find("\npoint 300 80\n"), std::string::npos)
            << contents(mStateFile);
    EXPECT_NE(mBacklight->out().find(",learned"), std::string::npos);

    // Started again from another level: the same light gives the level learned, not the curve's.
    std::ofstream(mDevice + "/brightness") << "400\n";
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH, args));
    ASSERT_TRUE(holds(800)) << brightness() << "\n" << mBacklight->err();
    mBacklight->sendSignal(SIGTERM);
    ASSERT_EQ(0, mBacklight->wait(30));
    EXPECT_EQ(changeLines(mBacklight->err()),
              std::vector<std::string>{"als-backlight: brightness 400 to 800 of 1000 at 300 lux"})
            << mBacklight->err();

    // --forget: the curve's again, and an emptied state file for the next run.
    std::vector<std::string> forget = args;
    forget.push_back("--forget");
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH, forget));
    ASSERT_TRUE(holds(kAt300)) << brightness() << "\n" << mBacklight->err();
    mBacklight->sendSignal(SIGTERM);
    ASSERT_EQ(0, mBacklight->wait(30));
    EXPECT_EQ(contents(mStateFile).find("\npoint "), std::string::npos) << contents(mStateFile);
    EXPECT_EQ(contents(mStateFile).rfind("als-backlight-state 1\n", 0), 0u);
}

// The light's own clock: a trace replayed ten times as fast makes the changes of a run at its
// own pace, each at the same time of the trace. (On the wall clock, the debounces of a replay at
// 10x last 20 and 40 s of the trace, and its 3 s of daylight are never followed.)
TEST_F(BacklightProgram, AReplayAtTenTimesTheSpeedMakesTheChangesOfTheLiveRun) {
    const std::string trace = mDir + "/trace.csv";
    std::ofstream(trace) << "time_ms,lux\n0,300\n3000,300\n3001,5000\n6000,5000\n6001,20\n"
                            "16000,20\n";
    struct Run {
        std::vector<std::string> changes;
        std::vector<double> startsS;  // the trace's time of each change's first write
    };
    auto replay = [&](const char* speed) {
        std::ofstream(mDevice + "/brightness") << "400\n";
        const RunResult run = runProgram(ALS_BACKLIGHT_PATH,
                                         {"--source", "trace:" + trace, "--rate", "20", "--speed",
                                          speed, "--sysfs-root", mDir + "/sys", "--format", "csv"},
                                         60);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, 0) << run.err;
        Run out;
        out.changes = changeLines(run.err);
        // A change starts at a write after a second of the trace without one: each change's
        // ramp writes many times a second, and the trace's changes are seconds apart.
        int last = 400;
        double lastWriteS = -10;
        for (size_t i = 1; i < run.lines.size(); ++i) {
            const int written = writtenOf(run.lines[i]);
            const double timeS = std::atof(field(run.lines[i], 0).c_str());
            if (written != last) {
                if (timeS - lastWriteS > 1.0) out.startsS.push_back(timeS);
                lastWriteS = timeS;
            }
            last = written;
        }
        return out;
    };
    const Run live = replay("1");
    const Run fast = replay("10");
    ASSERT_EQ(live.changes.size(), 3u) << ::testing::PrintToString(live.changes);
    EXPECT_EQ(fast.changes, live.changes);
    ASSERT_EQ(fast.startsS.size(), live.startsS.size());
    for (size_t i = 0; i < live.startsS.size(); ++i) {
        // Within a wake's lateness on a busy machine (or under a sanitizer), ten times as long
        // at 10x; on the wall clock the debounces alone would be 18 s late.
        EXPECT_NEAR(fast.startsS[i], live.startsS[i], 1.0) << "change " << i;
    }
}

TEST_F(BacklightProgram, QuietPrintsOnlyTheChangesAndTheFaults) {
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH, {"--source", "const:300", "--rate", "20",
                                                       "--sysfs-root", mDir + "/sys", "--quiet"}));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    // A key press: someone else's change, unsaid; what the program keeps of it, said.
    std::ofstream(mDevice + "/brightness") << "800\n";
    ASSERT_TRUE(waitForErr(mBacklight.get(), "learned: 80.0 % at 300 lux", 30));
    const std::string command = "mv '" + mDevice + "' '" + mDir + "/away'";
    ASSERT_EQ(0, std::system(command.c_str()));
    ASSERT_TRUE(waitForErr(mBacklight.get(), "the backlight is gone:", 30));
    mBacklight->sendSignal(SIGTERM);
    ASSERT_EQ(0, mBacklight->wait(30));
    EXPECT_EQ(mBacklight->out(), "");
    std::vector<std::string> lines;
    std::istringstream err(mBacklight->err());
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << mBacklight->err();
    EXPECT_EQ(lines[0], "als-backlight: brightness 400 to 517 of 1000 at 300 lux");
    EXPECT_EQ(lines[1], "als-backlight: learned: 80.0 % at 300 lux, kept in " + mStateFile);
    EXPECT_EQ(lines[2].rfind("als-backlight: the backlight is gone: " + mDevice, 0), 0u)
            << lines[2];

    // A run that fails still says why, and its summary.
    const RunResult failed = runProgram(ALS_BACKLIGHT_PATH, {"--source", "const:300", "--quiet",
                                                             "--sysfs-root", mDir + "/none"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("no backlight under " + mDir + "/none/class/backlight"),
              std::string::npos)
            << failed.err;
}

TEST_F(BacklightProgram, TheConfigurationFileIsReadAndTheCommandLineOverridesIt) {
    ASSERT_EQ(0, mkdir((mDir + "/config").c_str(), 0700));
    std::ofstream(mDir + "/config/als-backlight.conf") << "# flat\ncurve = 0:10,100000:10\n"
                                                          "brighten-debounce = 0.5\n";
    std::ofstream(mDir + "/other.conf") << "curve = 0:30,100000:30\n";
    struct Row {
        std::vector<std::string> args;
        int status;
        int written;  // the last row's
    };
    const Row rows[] = {
            {{}, 0, 100},
            {{"--curve", "0:20,100000:20"}, 0, 200},
            {{"--config", mDir + "/other.conf"}, 0, 300},
            {{"--config", mDir + "/other.conf", "--curve", "0:40,100000:40"}, 0, 400},
            {{"--config", mDir + "/missing.conf"}, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        std::vector<std::string> args{"--source",   "const:300", "--rate",       "20",
                                      "--duration", "3",         "--sysfs-root", mDir + "/sys",
                                      "--dry-run",  "--format",  "csv"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult run = runProgram(ALS_BACKLIGHT_PATH, args, 30);
        ASSERT_EQ(run.status, row.status) << run.err;
        if (row.status != 0) {
            EXPECT_EQ(run.err, "als-backlight: configuration file " + mDir +
                                       "/missing.conf: there is none\n");
            continue;
        }
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(writtenOf(run.lines.back()), row.written) << run.out;
    }
    // A bad line is refused in one line that names it, before anything starts.
    std::ofstream(mDir + "/config/als-backlight.conf") << "curve = 0:10,100000:10\nramp = 61\n";
    const RunResult bad = runProgram(ALS_BACKLIGHT_PATH,
                                     {"--source", "const:300", "--sysfs-root", mDir + "/sys"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(count(bad.err, "\n"), 1) << bad.err;
    EXPECT_NE(bad.err.find("als-backlight.conf: line 2: ramp: expected seconds"), std::string::npos)
            << bad.err;
    EXPECT_EQ(brightness(), 400);
}

// An external monitor's ddcci5 beside the panel's intel_backlight, both of type raw, as sysfs lays
// them out: the panel is driven, the monitor never, unless it is named.
TEST_F(BacklightProgram, ThePanelIsDrivenAndAnExternalMonitorOnlyWhenNamed) {
    const std::string sys = mDir + "/kernel";
    const std::vector<std::pair<std::string, std::string>> devices = {
            {"ddcci5", "devices/pci0000:00/0000:00:02.0/i2c-5/5-0037/ddcci5"},
            {"intel_backlight", "devices/pci0000:00/0000:00:02.0/drm/card0/intel_backlight"}};
    ASSERT_EQ(0, std::system(("mkdir -p '" + sys + "/class/backlight'").c_str()));
    for (const auto& [name, relative] : devices) {
        ASSERT_EQ(0, std::system(("mkdir -p '" + sys + "/" + relative + "'").c_str()));
        std::ofstream(sys + "/" + relative + "/max_brightness") << "1000\n";
        std::ofstream(sys + "/" + relative + "/brightness") << "400\n";
        std::ofstream(sys + "/" + relative + "/type") << "raw\n";
        ASSERT_EQ(0, symlink(("../../" + relative).c_str(),
                             (sys + "/class/backlight/" + name).c_str()));
    }
    auto level = [&](size_t i) {
        return std::atoi(contents(sys + "/" + devices[i].second + "/brightness").c_str());
    };
    for (const std::vector<std::string>& named :
         {std::vector<std::string>{}, std::vector<std::string>{"--backlight", "ddcci5"}}) {
        std::ofstream(sys + "/" + devices[0].second + "/brightness") << "400\n";
        std::ofstream(sys + "/" + devices[1].second + "/brightness") << "400\n";
        std::vector<std::string> args{"--source",   "const:300", "--rate",       "20",
                                      "--duration", "4",         "--sysfs-root", sys};
        args.insert(args.end(), named.begin(), named.end());
        const RunResult run = runProgram(ALS_BACKLIGHT_PATH, args, 30);
        ASSERT_EQ(run.status, 0) << run.err;
        const size_t driven = named.empty() ? 1 : 0;
        EXPECT_NE(run.err.find("backlight " + sys + "/class/backlight/" + devices[driven].first),
                  std::string::npos)
                << run.err;
        EXPECT_EQ(level(driven), kAt300) << run.err;
        EXPECT_EQ(level(1 - driven), 400) << run.err;
    }
}

// The system's own write around the screen's return (its restore) is followed, not learned: the
// row that shows it carries what the backlight then holds, and the light's level comes back by a
// ramp from there.
TEST_F(BacklightProgram, TheSystemsRestoreIsFollowedInTheWrittenColumnAndNotLearned) {
    mBacklight = std::make_unique<ChildProcess>();
    ASSERT_TRUE(mBacklight->start(ALS_BACKLIGHT_PATH,
                                  {"--source", "const:300", "--rate", "20", "--sysfs-root",
                                   mDir + "/sys", "--format", "csv"}));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    std::ofstream(mDevice + "/bl_power") << "4\n";
    ASSERT_TRUE(waitForErr(mBacklight.get(), "light sensor paused", 30));
    std::ofstream(mDevice + "/brightness") << "300\n";
    std::ofstream(mDevice + "/bl_power") << "0\n";
    ASSERT_TRUE(waitForErr(mBacklight.get(),
                           "brightness 300 set as the screen went off or came on: followed, not "
                           "learned",
                           30));
    ASSERT_TRUE(holds(kAt300)) << brightness();
    // Past the time a hand's level takes to be learned: nothing is.
    const Clock::time_point learnedBy = after(7);
    while (Clock::now() < learnedBy) mBacklight->waitForLines(SIZE_MAX, 0.1);
    mBacklight->sendSignal(SIGTERM);
    ASSERT_EQ(0, mBacklight->wait(30));
    EXPECT_EQ(count(mBacklight->err(), "learned:"), 0) << mBacklight->err();
    const std::vector<std::string> rows = mBacklight->outLines();
    size_t at = 0;
    while (at < rows.size() && field(rows[at], 8).find("system-write") == std::string::npos) ++at;
    ASSERT_LT(at, rows.size()) << mBacklight->out();
    EXPECT_EQ(writtenOf(rows[at]), 300) << rows[at];
    // From there up to the light's level, never below it.
    for (size_t i = at + 1; i < rows.size(); ++i) EXPECT_GE(writtenOf(rows[i]), 300) << rows[i];
    EXPECT_EQ(writtenOf(rows.back()), kAt300);
}

}  // namespace
}  // namespace alsbltest
