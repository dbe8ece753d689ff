// als-monitor against a library that stops sensing, and against one that only pauses: the
// program as a user runs it, with a hosted service or a daemon's front end that lists no light
// sensor, so that the library's worker really ends, and with a stand-in library that ends after
// a few levels.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "MonitorTestSupport.h"

namespace alsmontest {
namespace {

constexpr const char kStopped[] =
        "als-monitor: the library stopped sensing: its reads return at once without new levels "
        "(its worker has ended)";

// A run that found the library stopped: no reading at all, the one line, the summary, status 1.
void expectStoppedSensing(const RunResult& run, const std::string& format,
                          const std::string& what) {
    ASSERT_FALSE(run.timedOut) << what << ": " << run.err;
    EXPECT_EQ(run.status, 1) << what << ": " << run.err;
    EXPECT_EQ(run.out, format == "csv" ? "time_s,lux\n" : "") << what;
    int said = 0;
    for (const std::string& line : ownLines(run.err)) said += line == kStopped ? 1 : 0;
    EXPECT_EQ(said, 1) << what << ": " << run.err;
    const std::optional<Summary> summary = findSummary(run.err);
    ASSERT_TRUE(summary) << what << ": " << run.err;
    EXPECT_EQ(summary->readings, 0) << what;
    EXPECT_FALSE(summary->minLux) << what;
    EXPECT_EQ(summary->reason, "the library stopped sensing") << what;
}

TEST(MonitorStoppedLibrary, AHostedServiceWithoutALightSensorGivesNoReading) {
    struct Case {
        std::vector<std::string> args;
        std::string format;
    };
    const std::vector<Case> cases = {
            {{"--sensors", "no-light"}, "csv"},
            {{"--sensors", "wake-up-light-only"}, "jsonl"},
            {{"--sensors", "no-light", "--on-change", "--source", "const:40"}, "text"},
            // Reads return at once while paused too; the stop is seen across pauses.
            {{"--sensors", "no-light", "--pause-every", "0.01", "--duration", "60"}, "csv"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--format", c.format});
        std::string what;
        for (const std::string& a : args) what += a + " ";
        expectStoppedSensing(runMonitor(args, 30), c.format, what);
    }
}

// Sets an environment variable for the programs this test starts, and takes it back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : mName(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(mName); }

private:
    const char* mName;
};

TEST(MonitorStoppedLibrary, ALibraryThatEndsAfterAFewLevelsGivesThemAndNothingMore) {
    TempDir dir;
    struct Case {
        int levels;
        std::vector<std::string> args;
        std::string format;
    };
    // A client of a daemon has no service to watch: its reads are all it has.
    const std::string socket = dir.path() + "/sensorservice";
    // (The emulator's command line hands ALS_EMULATOR to the program it runs.)
    const bool emulated = getenv("ALS_EMULATOR") != nullptr;
    const std::vector<Case> cases = {
            {0, {}, "csv"},
            {3, {}, "jsonl"},
            {0, {"--service", socket}, "text"},
            {3, {"--service", socket}, "csv"},
            {3, {"--service", socket, "--count", "4"}, "jsonl"},
            {0, {"--service", socket, "--pause-every", "0.01"}, "csv"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--library", ALS_ENDING_LIBRARY_PATH, "--format", c.format};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string what = std::to_string(c.levels) + " levels:";
        for (const std::string& a : args) what += " " + a;
        const ScopedEnv levels("ALS_ENDING_LEVELS", std::to_string(c.levels));
        const RunResult run = runMonitor(args, 30);
        ASSERT_FALSE(run.timedOut) << what << ": " << run.err;
        EXPECT_EQ(run.status, 1) << what << ": " << run.err;
        std::vector<Reading> readings;
        const bool parsed = c.format == "csv"     ? parseCsvReadings(run.lines, &readings)
                            : c.format == "jsonl" ? parseJsonlReadings(run.lines, &readings)
                                                  : parseTextReadings(run.lines, &readings);
        ASSERT_TRUE(parsed) << what << ": " << run.out;
        // Each level the library gave, once, and not one read after them.
        std::vector<int> levelsRead;
        for (const Reading& r : readings) levelsRead.push_back(r.lux);
        // Under an emulator the first reads of a program sleep while their code is translated,
        // and a read that slept cannot be told from one that waited: two of them in a row make
        // the level before the first, 0, given back at once, look like a reading.
        const bool emulatorsFirstZero =
                emulated && c.levels == 0 && levelsRead == std::vector<int>{0};
        if (emulatorsFirstZero) levelsRead.clear();
        std::vector<int> levelsGiven;
        for (int i = 0; i < c.levels; ++i) levelsGiven.push_back(100 + i);
        EXPECT_EQ(levelsRead, levelsGiven) << what << ": " << run.out;
        int said = 0;
        for (const std::string& line : ownLines(run.err)) said += line == kStopped ? 1 : 0;
        EXPECT_EQ(said, 1) << what << ": " << run.err;
        const std::optional<Summary> summary = findSummary(run.err);
        ASSERT_TRUE(summary) << what << ": " << run.err;
        EXPECT_EQ(summary->readings, c.levels + (emulatorsFirstZero ? 1 : 0)) << what;
        EXPECT_EQ(summary->reason, "the library stopped sensing") << what;
    }
}

// The daemon's front end over a host service listing `sensors`, in this process.
class MonitorOfADaemon : public ::testing::Test {
protected:
    void serve(std::vector<android::Sensor> sensors) {
        ASSERT_FALSE(mDir.path().empty());
        mSocket = mDir.path() + "/sensorservice";
        mService = new alshost::HostSensorService(std::move(sensors));
        mFrontEnd = std::make_unique<alsd::FrontEnd>(
                mService, mSocket, [this](const std::string& line) { log(line); });
        mFrontEnd->setDebug(true);  // each session's lines, which show what the client did
        std::string error;
        ASSERT_EQ(mFrontEnd->start(&error), 0) << error;
    }
    void TearDown() override {
        if (mFrontEnd != nullptr) mFrontEnd->stop();
        if (HasFailure()) std::cerr << "front end's log:\n" << lines();
    }
    void log(const std::string& line) {
        std::lock_guard<std::mutex> lock(mLogLock);
        mLog += line + "\n";
    }
    std::string lines() {
        std::lock_guard<std::mutex> lock(mLogLock);
        return mLog;
    }

    TempDir mDir;
    std::string mSocket;
    android::sp<alshost::HostSensorService> mService;
    std::unique_ptr<alsd::FrontEnd> mFrontEnd;
    std::mutex mLogLock;
    std::string mLog;  // guarded by mLogLock
};

TEST_F(MonitorOfADaemon, ThatListsNoLightSensorGivesNoReading) {
    struct Case {
        const char* name;
        std::vector<android::Sensor> sensors;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
            {"no light sensor", alshost::SensorLists::noLight(), {}},
            {"only a wake-up light sensor", alshost::SensorLists::onlyWakeUpLight(), {}},
            {"paused every 20 ms", alshost::SensorLists::noLight(), {"--pause-every", "0.02"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(serve(c.sensors));
        std::vector<std::string> args{"--service", mSocket, "--format", "csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Without --count or --duration only the library's stop ends the run.
        expectStoppedSensing(runMonitor(args, 30), "csv", c.name);
        // It did look: the library listed the daemon's sensors, then went.
        EXPECT_NE(lines().find("client connected"), std::string::npos);
        mFrontEnd->stop();
        mFrontEnd.reset();
    }
}

// Readings strictly rising, in time order: a level seen twice was not delivered fresh the
// second time, when every level published is new.
void expectEachLevelNew(const std::vector<Reading>& readings, const std::string& what) {
    for (size_t i = 1; i < readings.size(); ++i) {
        EXPECT_GT(readings[i].lux, readings[i - 1].lux)
                << what << ": at " << readings[i].timeS << " s, level " << readings[i].lux
                << " again";
        EXPECT_GE(readings[i].timeS, readings[i - 1].timeS) << what;
    }
}

TEST_F(MonitorOfADaemon, WithALightSensorReadsNewLevelsThroughPauses) {
    ASSERT_NO_FATAL_FAILURE(serve(alshost::SensorLists::oneLight()));
    // The daemon's sampling: a new level every 5 ms while the monitor runs.
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        for (int level = 1; !done.load(); ++level) {
            mService->publish(static_cast<float>(level));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const RunResult run = runMonitor(
            {"--service", mSocket, "--format", "csv", "--pause-every", "0.05", "--duration", "1"},
            30);
    done.store(true);
    sampler.join();
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseCsvReadings(run.lines, &readings)) << run.out;
    ASSERT_GE(readings.size(), 10u) << run.out;
    expectEachLevelNew(readings, "a daemon's client paused every 50 ms");
    const std::optional<Summary> summary = findSummary(run.err);
    ASSERT_TRUE(summary) << run.err;
    EXPECT_EQ(summary->readings, static_cast<int>(readings.size()));
    EXPECT_EQ(summary->reason, "duration of 1 s reached");
}

// A trace whose level rises at every row: each sample's level is new.
std::string rampTrace(const TempDir& dir, double rowMs, int rows) {
    std::string text = "time_ms,lux\n";
    for (int i = 0; i < rows; ++i)
        text += std::to_string(i * rowMs) + "," + std::to_string(i) + "\n";
    return dir.write("ramp.csv", text);
}

TEST(MonitorPauses, EveryReadingIsANewLevelAndTheRunEndsWell) {
    TempDir dir;
    // Rows every half millisecond for 2 s: every sample, up to 1000 a second, lands on its own.
    const std::string trace = rampTrace(dir, 0.5, 4000);
    struct Case {
        const char* rate;
        const char* pauseEvery;
    };
    for (const Case& c : {Case{"100", "0.1"}, Case{"1000", "0.05"}, Case{"1000", "0.01"}}) {
        const std::string what = std::string("--rate ") + c.rate + " --pause-every " + c.pauseEvery;
        const RunResult run =
                runMonitor({"--source", "trace:" + trace, "--rate", c.rate, "--pause-every",
                            c.pauseEvery, "--duration", "1.5", "--format", "csv"},
                           30);
        ASSERT_FALSE(run.timedOut) << what;
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        std::vector<Reading> readings;
        ASSERT_TRUE(parseCsvReadings(run.lines, &readings)) << what << ":\n" << run.out;
        ASSERT_GE(readings.size(), 10u) << what;
        expectEachLevelNew(readings, what);
        const std::optional<Summary> summary = findSummary(run.err);
        ASSERT_TRUE(summary) << what << ": " << run.err;
        EXPECT_EQ(summary->readings, static_cast<int>(readings.size())) << what;
        EXPECT_NE(summary->reason.find("duration"), std::string::npos) << summary->reason;
    }
}

}  // namespace
}  // namespace alsmontest
