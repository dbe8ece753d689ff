// Which reads of the library are readings, on a made-up clock; and the sleeps of a thread that
// tell a read that waited from one that came back at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreshReads.h"
#include "ReaderSleeps.h"
#include "TestSupport.h"

namespace alsfresh {
namespace {

// One step of a client's reads.
struct Step {
    enum Kind { kRead, kDiscarded, kWaiting, kResume } kind;
    double timeS = 0;
    int lux = 0;
    bool waited = false;
};
Step read(double timeS, int lux, bool waited) { return {Step::kRead, timeS, lux, waited}; }
Step discarded(int lux) { return {Step::kDiscarded, 0, lux, false}; }
const Step kWaiting{Step::kWaiting};
const Step kResume{Step::kResume};

struct Outcome {
    std::vector<int> readings;
    bool stopped = false;
};

Outcome play(const std::vector<Step>& steps, FreshReads* reads) {
    Outcome out;
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::kRead:
                if (!reads->onRead(s.timeS, s.lux, s.waited)) out.stopped = true;
                break;
            case Step::kDiscarded:
                reads->onDiscarded(s.lux);
                break;
            case Step::kWaiting:
                reads->onWaiting();
                break;
            case Step::kResume:
                reads->onResume();
                break;
        }
        for (const FreshReads::Reading& r : reads->takeFresh()) out.readings.push_back(r.lux);
    }
    return out;
}

// Reads that came back at once, `count` of them `stepS` apart from `fromS`, each giving `lux`.
std::vector<Step> atOnce(double fromS, double stepS, int count, int lux = 0) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back(read(fromS + i * stepS, lux, false));
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Reads each bringing the next level, `count` of them from `firstLux`, found waiting.
std::vector<Step> rising(double fromS, double stepS, int count, int firstLux) {
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) steps.push_back(read(fromS + i * stepS, firstLux + i, false));
    return steps;
}

std::vector<int> rangeOf(int first, int count) {
    std::vector<int> levels;
    for (int i = 0; i < count; ++i) levels.push_back(first + i);
    return levels;
}

// `seconds` of one level at 1000 a second, found waiting, with `burst` more at each second.
std::vector<Step> burstsOf(int seconds, int burst) {
    std::vector<Step> steps;
    for (int s = 0; s < seconds; ++s) {
        steps = steps + atOnce(s, 0.001, 500) + atOnce(s + 0.5, 1e-6, burst) +
                atOnce(s + 0.501, 0.001, 500);
    }
    return steps;
}

TEST(FreshReads, ANewLevelIsAReadingAndTheSameLevelOnceTheLibraryWaitsAfterIt) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> readings;
    };
    const std::vector<Case> cases = {
            {"each read waited for a new level: each shown at once",
             {read(0, 5, true), read(0.2, 6, true), read(0.4, 7, true)},
             {5, 6, 7}},
            {"a new level is a reading, waited for or found waiting",
             {read(0, 5, false), read(0.0001, 6, false)},
             {5, 6}},
            {"the library reads 0 before its first level: a first 0 waits to be shown",
             {read(0, 0, true), read(0.2, 0, true)},
             {0}},
            {"the same level again after a wait is shown once the library waits after it",
             {read(0, 5, true), read(0.2, 5, true), read(0.4, 5, true), kWaiting},
             {5, 5, 5}},
            {"the same level held while the reader's next read has not waited yet",
             {read(0, 5, true), read(0.2, 5, true)},
             {5}},
            // Read 0 waited and is held; 2 comes at once; 4 waits. Held reads come out in the
            // order they were read, never after a newer level.
            {"what is held goes before a new level that comes without a wait",
             {read(0, 0, true), read(0.01, 2, false), read(0.02, 4, true), kWaiting},
             {0, 2, 4}},
            {"a held level goes before a new one, and no wait after shows it twice",
             {read(0, 5, true), read(0.2, 5, true), read(0.2001, 6, false), kWaiting},
             {5, 5, 6}},
            {"the same level come back at once is no reading",
             {read(0, 5, true), read(0.0001, 5, false), kWaiting},
             {5}},
            {"nothing read, nothing shown", {kWaiting, kResume, kWaiting}, {}},
            {"the level from before a pause, given back after the resume, is no reading",
             {read(0, 5, true), kResume, read(0.5, 5, true), read(0.7, 6, true), kWaiting},
             {5, 6}},
            {"the same, come back at once from the level the pause left waiting",
             {read(0, 5, true), kResume, read(0.5, 5, false), kWaiting},
             {5}},
            {"given back twice at most: the level left waiting, then the worker's release",
             {read(0, 5, true), kResume, read(0.5, 5, false), read(0.5001, 5, true),
              read(0.6, 5, true), read(0.7, 5, true), kWaiting},
             {5, 5, 5}},
            // The pause came as the worker published 9: the first read takes it, and the
            // worker's release gives it back.
            {"a new level left waiting by the pause is a reading, given back once more it is not",
             {read(0, 5, true), kResume, read(0.5, 9, false), read(0.5001, 9, true),
              read(0.6, 5, true), kWaiting},
             {5, 9, 5}},
            {"given back twice, new levels between or not, and a third time it is a reading",
             {read(0, 5, true), kResume, read(0.5, 9, false), read(0.5001, 9, true),
              read(0.6, 9, true), read(0.7, 9, true), kWaiting},
             {5, 9, 9}},
            // The worker ran on for a while before it saw the wake of the pause.
            {"the worker's release after new levels is still no reading",
             {read(0, 5, true), kResume, read(0.5, 7, false), read(0.5001, 9, false),
              read(0.5002, 9, true), read(0.501, 11, true), kWaiting},
             {5, 7, 9, 11}},
            {"each resume gives back anew",
             {read(0, 5, true), kResume, read(0.5, 5, true), read(0.6, 6, true), kResume,
              read(1, 6, true), read(1.1, 6, true), read(1.2, 6, true), read(1.3, 6, true),
              kWaiting},
             {5, 6, 6}},
            {"two resumes' worth at most",
             {read(0, 5, true), kResume, kResume, kResume, read(1, 5, true), read(1.1, 5, true),
              read(1.2, 5, true), read(1.3, 5, true), read(1.4, 5, true), read(1.5, 5, true),
              kWaiting},
             {5, 5, 5}},
            // A worker that the resume starts waits while it looks for the sensor, which says
            // nothing of the reads before the pause.
            {"what was held at a pause is dropped at the resume",
             {read(0, 5, true), read(0.2, 5, true), kResume, read(0.5, 7, true), kWaiting},
             {5, 7}},
            {"a read left out still sets the level the next is compared with",
             {read(0, 5, true), discarded(8), read(0.5, 8, false), read(0.6, 9, false)},
             {5, 9}},
            // A source at 1000 levels a second whose reader always finds the next one waiting.
            {"a reader that falls behind a fast source of new levels for a second goes on",
             rising(0, 0.001, 1000, 1), rangeOf(1, 1000)},
    };
    for (const Case& c : cases) {
        FreshReads reads;
        const Outcome out = play(c.steps, &reads);
        EXPECT_EQ(out.readings, c.readings) << c.name;
        EXPECT_FALSE(out.stopped) << c.name;
    }
}

TEST(FreshReads, ALibraryWhoseReadsKeepComingBackAtOnceHasStoppedAndShowsNothingMore) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> readings;
    };
    const std::vector<Case> cases = {
            // A level read, then the worker ends: the reader is released with the last value,
            // then every read returns at once with it, a few microseconds apart.
            {"after a level",
             std::vector<Step>{read(0, 5, true), read(1, 5, true)} + atOnce(1.000001, 1e-6, 104, 5),
             {5}},
            {"before any level", atOnce(0, 1e-6, 104, 0), {}},
            // A worker started at each resume ends again at once: the releases and the reads
            // after them are no readings.
            {"a worker ended again after every resume",
             atOnce(0, 1e-6, 60, 0) + std::vector<Step>{kResume, read(0.01, 0, true)} +
                     atOnce(0.010001, 1e-6, 60, 0) +
                     std::vector<Step>{kResume, read(0.02, 0, true)} +
                     atOnce(0.020001, 1e-6, 104, 0),
             {}},
    };
    for (const Case& c : cases) {
        FreshReads reads;
        const Outcome out = play(c.steps, &reads);
        EXPECT_TRUE(out.stopped) << c.name;
        EXPECT_TRUE(reads.stopped()) << c.name;
        EXPECT_EQ(out.readings, c.readings) << c.name;
        // Whatever comes next is no reading.
        EXPECT_FALSE(reads.onRead(2, 7, true)) << c.name;
        reads.onWaiting();
        EXPECT_FALSE(reads.hasFresh()) << c.name;
        EXPECT_FALSE(reads.holding()) << c.name;
    }
}

TEST(FreshReads, AWorkerStartedAgainIsJudgedAfreshAndTellsWhetherItLooked) {
    struct Case {
        const char* name;
        std::vector<Step> before;  // up to the stop, or as far as the worker got
        std::vector<Step> after;   // once started again
        bool lookedBefore;
        bool lookedAfter;
        std::vector<int> readings;  // after the restart
        bool stoppedAfter;
    };
    // A worker that found no daemon: its reads waited through its lookups, then every read
    // returned at once with the level of before.
    const std::vector<Step> lookedAndEnded =
            std::vector<Step>{read(0, 5, true), read(200, 5, true)} +
            atOnce(200.000001, 1e-6, 104, 5);
    const std::vector<Case> cases = {
            {"the next worker's new level is a reading",
             lookedAndEnded,
             {read(400, 6, true)},
             true,
             true,
             {6},
             false},
            // The release of the ended worker was dropped with the stop: held again, it is
            // the new worker's read, shown once that worker is seen waiting.
            {"the same level, waited for from the new worker, once it waits after it",
             lookedAndEnded,
             {read(300, 5, true), kWaiting},
             true,
             true,
             {5},
             false},
            {"at-once reads are counted anew, up to the limit",
             lookedAndEnded,
             atOnce(400, 1e-6, 103, 5),
             true,
             false,
             {},
             false},
            {"and stop it again at the limit",
             lookedAndEnded,
             atOnce(400, 1e-6, 104, 5),
             true,
             false,
             {},
             true},
            // A library whose restart brings no worker: its reads never wait.
            {"a worker that never made a read wait did not look",
             atOnce(0, 1e-6, 104, 0),
             atOnce(1, 1e-6, 104, 0),
             false,
             false,
             {},
             true},
    };
    for (const Case& c : cases) {
        FreshReads reads;
        play(c.before, &reads);
        EXPECT_EQ(reads.waitedSinceStart(), c.lookedBefore) << c.name;
        reads.onRestart();
        EXPECT_FALSE(reads.stopped()) << c.name;
        EXPECT_FALSE(reads.waitedSinceStart()) << c.name;
        const Outcome out = play(c.after, &reads);
        EXPECT_EQ(out.readings, c.readings) << c.name;
        EXPECT_EQ(out.stopped, c.stoppedAfter) << c.name;
        EXPECT_EQ(reads.waitedSinceStart(), c.lookedAfter) << c.name;
    }
}

TEST(FreshReads, StopsAtItsLimitsAndNotBefore) {
    // Times that binary fractions hold exactly: the limit is 4 + 8 x 0.25 = 6 reads in 0.25 s.
    const FreshReads::Limits limits{0.25, 8, 4};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool stopped;
    };
    const std::vector<Case> cases = {
            {"6 within the window: stopped", atOnce(0, 0.03125, 6), true},
            {"5 within the window: not", atOnce(0, 0.03125, 5), false},
            {"6 spread over two windows: not", atOnce(0, 0.0625, 6), false},
            {"the next window counts anew and stops at its sixth",
             atOnce(0, 0.0625, 4) + atOnce(0.25, 0.03125, 6), true},
            {"a new level starts the count again",
             atOnce(0, 0.01, 5) + std::vector<Step>{read(0.06, 3, false)} +
                     atOnce(0.07, 0.01, 5, 3),
             false},
            {"a wait for the same level does not",
             atOnce(0, 0.01, 3) + std::vector<Step>{read(0.04, 0, true)} + atOnce(0.05, 0.01, 3),
             true},
            {"nor does the library seen waiting",
             atOnce(0, 0.01, 3) + std::vector<Step>{kWaiting} + atOnce(0.05, 0.01, 3), true},
            {"nor a resume",
             atOnce(0, 0.01, 3) + std::vector<Step>{kResume} + atOnce(0.05, 0.01, 5), true},
            {"reads given back after a resume are not counted",
             atOnce(0, 0.01, 4) + std::vector<Step>{kResume} + atOnce(0.05, 0.01, 3), false},
    };
    for (const Case& c : cases) {
        FreshReads reads(limits);
        EXPECT_EQ(play(c.steps, &reads).stopped, c.stopped) << c.name;
    }
}

TEST(FreshReads, TheDefaultsStopADeadLibraryWithin104ReadsAndSpareAnyDaemonsRate) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool stopped;
    };
    // 64 + 2000 x 0.02 = 104 reads in 20 ms.
    const std::vector<Case> cases = {
            {"104 reads within 20 ms", atOnce(0, 0.019 / 103, 104), true},
            {"103 reads within 20 ms", atOnce(0, 0.019 / 102, 103), false},
            {"a daemon's 1000 levels a second of one level, each found waiting, for 10 s",
             atOnce(0, 0.001, 10000), false},
            {"the same with a burst of 63 queued levels every second", burstsOf(10, 63), false},
    };
    for (const Case& c : cases) {
        FreshReads reads;
        EXPECT_EQ(play(c.steps, &reads).stopped, c.stopped) << c.name;
    }
}

TEST(ReaderSleeps, AWaitCountsAndRunningDoesNot) {
    const long long before = sleepsOfThisThread();
    ASSERT_GE(before, 0);
    // Running, however long, is no sleep: a read that came back at once stays one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    volatile unsigned spins = 0;
    while (std::chrono::steady_clock::now() < until) spins = spins + 1;
    EXPECT_EQ(sleepsOfThisThread(), before);
    EXPECT_EQ(sleepsOfThread(thisThreadId()), before);

    std::mutex lock;
    std::condition_variable changed;
    std::unique_lock<std::mutex> held(lock);
    changed.wait_for(held, std::chrono::milliseconds(5));
    EXPECT_GT(sleepsOfThisThread(), before);
}

TEST(ReaderSleeps, AnotherThreadIsSeenWaitingWhileItWaits) {
    std::mutex lock;
    std::condition_variable changed;
    bool started = false, done = false;
    pid_t tid = 0;
    long long sleepsAtStart = -1;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> held(lock);
        tid = thisThreadId();
        sleepsAtStart = sleepsOfThisThread();
        started = true;
        changed.notify_all();
        changed.wait(held, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return started; });
    }
    EXPECT_TRUE(alstest::eventually([&] { return sleepsOfThread(tid) > sleepsAtStart; }));
    {
        std::lock_guard<std::mutex> held(lock);
        done = true;
    }
    changed.notify_all();
    waiter.join();
    // Its task may stay listed a moment after the join (under an emulator, for one).
    EXPECT_TRUE(alstest::eventually([&] { return sleepsOfThread(tid) == -1; }))
            << "a thread that has ended";
}

// A reader whose read came back at once and which then waits for a lock of its caller's (as the
// monitor's reader does, for the lock its control loop takes to look at the read) is no reader
// waiting in the read; one still in its read that sleeps there is.
TEST(ReaderSleeps, OnlyASleepBeforeTheReadReturnedIsAWaitInIt) {
    for (const bool returnedFirst : {true, false}) {
        SCOPED_TRACE(returnedFirst ? "asleep after the read returned" : "asleep in the read");
        ReadReturns returns;
        std::mutex callersLock;
        std::unique_lock<std::mutex> heldByWatcher(callersLock);
        std::atomic<pid_t> tid{0};
        std::atomic<long long> sleepsAtRead{-1};
        const auto since = std::chrono::steady_clock::now();
        std::thread reader([&] {
            sleepsAtRead = sleepsOfThisThread();
            tid = thisThreadId();
            if (returnedFirst) returns.returned(1);
            std::lock_guard<std::mutex> taken(callersLock);
        });
        ASSERT_TRUE(alstest::eventually(
                [&] { return tid.load() != 0 && sleepsOfThread(tid) > sleepsAtRead.load(); }));
        // Long enough that only the mark tells the two apart.
        const auto lasted = std::chrono::steady_clock::now() - since + std::chrono::seconds(1);
        EXPECT_EQ(readWaitingSoFar(tid, 1, sleepsAtRead, lasted, returns), !returnedFirst);
        heldByWatcher.unlock();
        reader.join();
    }
}

}  // namespace
}  // namespace alsfresh
