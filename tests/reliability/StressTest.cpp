// Several clients drive the one instance with random operations while the service streams
// levels at a high rate and suffers faults at random moments. Seeded: ALS_STRESS_SEED replays
// the operation sequences (thread timing still varies); ALS_STRESS_SECONDS sets the length.
#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "TestSupport.h"
#include "seams/thread.h"

namespace {

// The library's fixture and helpers (AlsTest, SleepRecorder).
using namespace alstest;
using alshost::SensorLists;
using Clock = std::chrono::steady_clock;

// A stalled operation is taken as a deadlock after this long.
constexpr int64_t kStallMs = 10000;
constexpr int kClients = 4;

// Published levels are 3 + 7k: any other reading was never published.
constexpr int32_t kValueBase = 3;
constexpr int32_t kValueStride = 7;
// Keeps every level an exact float.
constexpr uint64_t kMaxPublications = 2000000;

int32_t levelFor(uint64_t k) { return static_cast<int32_t>(kValueBase + kValueStride * k); }

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count();
}

enum Op : int { kIdle, kRun, kDeRegister, kCleanup, kRead, kPublish, kFault, kJoin, kFinal };

const char* opName(int op) {
    switch (op) {
        case kIdle:
            return "idle";
        case kRun:
            return "ALSRun";
        case kDeRegister:
            return "ALSDeRegister";
        case kCleanup:
            return "ALSCleanup";
        case kRead:
            return "ALSReadSensor";
        case kPublish:
            return "publish";
        case kFault:
            return "fault";
        case kJoin:
            return "joining the clients";
        case kFinal:
            return "final ALSCleanup";
        default:
            return "?";
    }
}

// What one thread is doing, for the watchdog; atomics only, so that it can be read while the
// thread is stuck.
struct Activity {
    const char* name = "";
    std::atomic<int> op{kIdle};
    std::atomic<int64_t> sinceMs{0};
    std::atomic<uint64_t> done{0};

    void begin(int o) {
        sinceMs.store(nowMs());
        op.store(o);
    }
    void end() {
        op.store(kIdle);
        done.fetch_add(1);
    }
};

// Fails the run, printing every thread's operation, when one operation lasts too long; then
// aborts, since a deadlocked process would otherwise hold CI until its time runs out.
class Watchdog {
public:
    Watchdog(std::vector<Activity*> activities, uint64_t seed)
        : mActivities(std::move(activities)), mSeed(seed), mThread([this] { watch(); }) {}
    ~Watchdog() {
        mStop.store(true);
        mThread.join();
    }

private:
    void watch() {
        while (!mStop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const int64_t now = nowMs();
            for (const Activity* a : mActivities) {
                if (a->op.load() != kIdle && now - a->sinceMs.load() > kStallMs) report(now);
            }
        }
    }

    [[noreturn]] void report(int64_t now) {
        std::ostringstream out;
        out << "\nSTRESS WATCHDOG: no progress for " << kStallMs << " ms (seed " << mSeed
            << ", replay with ALS_STRESS_SEED=" << mSeed << ")\n";
        for (const Activity* a : mActivities) {
            const int op = a->op.load();
            out << "  " << a->name << ": " << opName(op);
            if (op != kIdle) out << " for " << now - a->sinceMs.load() << " ms";
            out << ", " << a->done.load() << " operations done\n";
        }
        out << "Last log lines:\n" << alsrel::RingLog::dump();
        std::fputs(out.str().c_str(), stderr);
        std::fflush(stderr);
        std::abort();
    }

    const std::vector<Activity*> mActivities;
    const uint64_t mSeed;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct ClientResult {
    uint64_t runs = 0, runFailures = 0, deRegisters = 0, cleanups = 0, reads = 0;
    uint64_t badReadings = 0;
    std::vector<std::string> firstBad;
    std::set<int32_t> distinct;
};

struct FaultCounts {
    std::atomic<uint64_t> hangUps{0}, hungUpConnections{0}, nullConnections{0}, threadFailures{0},
            serviceAway{0}, lightAway{0};
};

uint64_t seedFromEnvironment() {
    const uint64_t fallback = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
    return alsrel::envU64("ALS_STRESS_SEED", fallback);
}

class StressTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        alstest::setDebugProperty("1");  // the debug lines' formatting runs too
        alsrel::RingLog::install({"ALSRun: Trying to create a new thread",
                                  "ProcessNativeLightSensorWork: Exiting the thread"});
        mBaseline = alsrel::ProcessCounts::now();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Last log lines:\n" << alsrel::RingLog::dump();
        alsrel::RingLog::uninstall();
        AlsTest::TearDown();
    }

    // A reading is 0 (nothing published yet) or a level handed to the service before the
    // read returned.
    bool published(int32_t value, uint64_t highestK) const {
        if (value == 0) return true;
        if (value < levelFor(1) || (value - kValueBase) % kValueStride != 0) return false;
        return static_cast<uint64_t>((value - kValueBase) / kValueStride) <= highestK;
    }

    alsrel::ProcessCounts mBaseline;
    std::atomic<uint64_t> mPublishedK{0};  // the highest k handed to the service
};

TEST_F(StressTest, RandomClientsAgainstAStreamingFaultyServiceKeepEveryInvariant) {
    const uint64_t seed = seedFromEnvironment();
    const double seconds = alsrel::envDouble("ALS_STRESS_SECONDS", alsrel::kSanitized ? 3.0 : 10.0);
    const uint64_t maxOps = alsrel::envU64("ALS_STRESS_OPS", 2000000);
    std::cout << "stress seed " << seed << " (replay with ALS_STRESS_SEED=" << seed << "), "
              << seconds << " s, at most " << maxOps << " client operations" << std::endl;
    RecordProperty("seed", std::to_string(seed));

    Activity clients[kClients], publisher, chaos, main;
    std::vector<Activity*> watched;
    static const char* const kNames[kClients] = {"client 0", "client 1", "client 2", "client 3"};
    for (int i = 0; i < kClients; ++i) {
        clients[i].name = kNames[i];
        watched.push_back(&clients[i]);
    }
    publisher.name = "publisher";
    chaos.name = "fault injector";
    main.name = "test thread";
    watched.insert(watched.end(), {&publisher, &chaos, &main});
    Watchdog watchdog(watched, seed);
    mBaseline = alsrel::ProcessCounts::now();  // the watchdog's thread included

    NativeLightSensor* const als = sensor();
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::atomic<bool> stopClients{false}, stopService{false};
    std::atomic<uint64_t> opsLeft{maxOps};
    ClientResult results[kClients];
    FaultCounts faults;

    std::vector<std::thread> clientThreads;
    for (int i = 0; i < kClients; ++i) {
        clientThreads.emplace_back([&, i] {
            std::mt19937_64 rng(seed + 0x9e3779b97f4a7c15ull * (i + 1));
            ClientResult& r = results[i];
            Activity& a = clients[i];
            while (!stopClients.load() && opsLeft.fetch_sub(1) > 0) {
                const unsigned pick = rng() % 100;
                if (pick < 30) {
                    a.begin(kRun);
                    const int result = als->ALSRun(false);
                    a.end();
                    ++r.runs;
                    if (result == -1) ++r.runFailures;
                    if (result != 0 && result != -1)
                        r.firstBad.push_back("ALSRun gave " + std::to_string(result));
                } else if (pick < 45) {
                    a.begin(kDeRegister);
                    als->ALSDeRegister();
                    a.end();
                    ++r.deRegisters;
                } else if (pick < 55) {
                    a.begin(kCleanup);
                    als->ALSCleanup();
                    a.end();
                    ++r.cleanups;
                } else {
                    a.begin(kRead);
                    const int32_t value = als->ALSReadSensor();
                    a.end();
                    ++r.reads;
                    r.distinct.insert(value);
                    if (!published(value, mPublishedK.load())) {
                        ++r.badReadings;
                        if (r.firstBad.size() < 5) {
                            r.firstBad.push_back("read " + std::to_string(value));
                        }
                    }
                }
                if (rng() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }

    // Streams levels in short bursts, one record each, as fast as a sensor service might.
    std::thread publisherThread([&] {
        std::mt19937_64 rng(seed ^ 0x5555);
        float burst[4];
        while (!stopService.load() && mPublishedK.load() + 4 < kMaxPublications) {
            const int n = 1 + static_cast<int>(rng() % 4);
            uint64_t k = mPublishedK.load();
            for (int j = 0; j < n; ++j) burst[j] = static_cast<float>(levelFor(++k));
            mPublishedK.store(k);  // before the service has it, so a reader never outruns it
            publisher.begin(kPublish);
            mService->publishBurst(burst, n);
            publisher.end();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    // Hangs up most of the time; now and then answers null connections, fails a thread
    // creation, or takes the service or its light sensor away for a moment.
    std::thread chaosThread([&] {
        std::mt19937_64 rng(seed ^ 0xaaaa);
        while (!stopService.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 2700));
            chaos.begin(kFault);
            const unsigned pick = rng() % 100;
            const auto away = std::chrono::microseconds(100 + rng() % 400);
            if (pick < 60) {
                faults.hangUps.fetch_add(1);
                faults.hungUpConnections.fetch_add(static_cast<uint64_t>(mService->hangUpAll()));
            } else if (pick < 70) {
                faults.nullConnections.fetch_add(1);
                mService->failNextConnections(1 + static_cast<int>(rng() % 3));
            } else if (pick < 80) {
                faults.threadFailures.fetch_add(1);
                platform_fail_thread_creation(1, EAGAIN);
            } else if (pick < 90) {
                faults.serviceAway.fetch_add(1);
                mService->unregisterService();
                std::this_thread::sleep_for(away);
                mService->registerService();
            } else {
                faults.lightAway.fetch_add(1);
                mService->setSensors(SensorLists::noLight());
                std::this_thread::sleep_for(away);
                mService->setSensors(SensorLists::oneLight());
            }
            // Long retries record a wait each; the record is not needed here.
            SleepRecorder::clear();
            mService->clearCalls();
            chaos.end();
        }
    });

    while (Clock::now() < deadline && opsLeft.load() > 0 && !HasFailure()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Clients finish the operation they are in. A reader may be waiting on a paused worker
    // that nobody resumes any more: a stop ends the worker, and its end releases readers.
    main.begin(kJoin);
    stopClients.store(true);
    for (;;) {
        bool allDone = true;
        for (const Activity& a : clients) allDone = allDone && a.op.load() == kIdle;
        if (allDone) break;
        als->ALSCleanup();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (std::thread& t : clientThreads) t.join();
    stopService.store(true);
    publisherThread.join();
    chaosThread.join();
    main.end();

    mService->failNextConnections(0);
    platform_fail_thread_creation(0, 0);
    mService->registerService();
    mService->setSensors(SensorLists::oneLight());
    main.begin(kFinal);
    EXPECT_EQ(0, als->ALSCleanup());
    main.end();

    // Nothing is left running and nothing leaked.
    EXPECT_FALSE(peer().workerActive());
    EXPECT_FALSE(peer().threadRunning());
    const alsrel::ProcessCounts after = alsrel::waitForCounts(mBaseline);
    EXPECT_EQ(0, after.threadsBeyond(mBaseline)) << "threads left behind";
    EXPECT_EQ(mBaseline.descriptors, after.descriptors) << "descriptors left open";
    EXPECT_TRUE(alstest::eventually([&] { return mService->liveConnections() == 0; }))
            << mService->liveConnections() << " connections left";

    ClientResult total;
    for (const ClientResult& r : results) {
        total.runs += r.runs;
        total.runFailures += r.runFailures;
        total.deRegisters += r.deRegisters;
        total.cleanups += r.cleanups;
        total.reads += r.reads;
        total.badReadings += r.badReadings;
        total.distinct.insert(r.distinct.begin(), r.distinct.end());
        for (const std::string& bad : r.firstBad) ADD_FAILURE() << bad;
    }
    EXPECT_EQ(0u, total.badReadings) << "readings that were never published";
    EXPECT_LE(total.runFailures, faults.threadFailures.load())
            << "ALSRun failed more often than thread creation was made to fail";

    // Still usable afterwards: a fresh start delivers the current level. Read only once it is
    // in, so that a wrong value fails here instead of leaving a read waiting.
    const int32_t last = levelFor(mPublishedK.load());
    main.begin(kFinal);
    ASSERT_EQ(0, als->ALSRun(false));
    const bool delivered = alstest::eventually([&] { return peer().value() == last; });
    EXPECT_TRUE(delivered) << "the current level after a fresh start: " << peer().value()
                           << ", not " << last;
    if (delivered) {
        EXPECT_EQ(last, als->ALSReadSensor());
    }
    EXPECT_EQ(0, als->ALSCleanup());
    main.end();
    EXPECT_EQ(0, alsrel::waitForCounts(mBaseline).threadsBeyond(mBaseline))
            << "threads left behind";

    std::cout << "stress: " << total.runs << " runs (" << total.runFailures << " refused), "
              << total.deRegisters << " pauses, " << total.cleanups << " cleanups, " << total.reads
              << " reads (" << total.distinct.size() << " distinct values); " << mPublishedK.load()
              << " levels published; "
              << alsrel::RingLog::count("ALSRun: Trying to create a new thread")
              << " workers started, "
              << alsrel::RingLog::count("ProcessNativeLightSensorWork: Exiting the thread")
              << " ended; faults: " << faults.hangUps.load() << " hang-ups ("
              << faults.hungUpConnections.load() << " connections), "
              << faults.nullConnections.load() << " null-connection runs, "
              << faults.threadFailures.load() << " thread-creation failures, "
              << faults.serviceAway.load() << " service absences, " << faults.lightAway.load()
              << " light sensor absences" << std::endl;
    EXPECT_GT(total.reads, 0u);
}

}  // namespace
