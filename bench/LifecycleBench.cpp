// Starting and stopping; the library and the bare thread take turns.
//   start   library: ALSRun to the first value ALSReadSensor returns, with the service
//           present and delivering the current level when the sensor is enabled; then
//           ALSCleanup. bare: the least a start does: a thread that builds what a looper and
//           a connection hold (an epoll set, a wake descriptor, a socket pair), has one
//           record written into it, reads it and hands it over; then a stop flag and a wake
//           end it and it closes everything
//   cycle   library: ALSRun and ALSCleanup back to back (no event), many times, with the
//           threads, descriptors and resident memory before and after each block.
//           instance: the same with a fresh instance each time (getSensor, ALSRun,
//           ALSCleanup, delete). bare: the bare thread's start and stop
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "BenchSupport.h"
#include "sensor/ServiceManager.h"

namespace alsbench {
namespace {

int startCount() { return byPass(2000, 400, 10); }
int cycleCount() { return byPass(10000, 2000, 100); }
constexpr int kWarmUpCycles = 200;
// Cycles of one kind before the next kind's turn. The service records every call; its
// records are cleared after each round so that they are not counted as the library's memory.
constexpr int kCycleBlock = 250;
constexpr int kClearCallsEvery = 256;

float levelFor(int trial) { return static_cast<float>(200 + trial % 5000); }

// Calls `rescue` again and again once no trial has finished for the wait limit, so that a
// reading that never comes ends in an error rather than a hang.
class Watchdog {
public:
    explicit Watchdog(std::function<void()> rescue) : mRescue(std::move(rescue)) {
        mThread = std::thread([this] {
            std::unique_lock<std::mutex> lock(mLock);
            while (!mStop) {
                const uint64_t seen = mProgress;
                mCond.wait_for(lock, std::chrono::nanoseconds(kWaitLimitNs));
                if (mStop || mProgress != seen) continue;
                mFired = true;
                lock.unlock();
                mRescue();
                lock.lock();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStop = true;
            mCond.notify_all();
        }
        mThread.join();
    }
    void kick() {
        std::lock_guard<std::mutex> lock(mLock);
        ++mProgress;
    }
    bool fired() {
        std::lock_guard<std::mutex> lock(mLock);
        return mFired;
    }

private:
    std::function<void()> mRescue;
    std::mutex mLock;
    std::condition_variable mCond;
    uint64_t mProgress = 0;  // guarded by mLock
    bool mStop = false;      // guarded by mLock
    bool mFired = false;     // guarded by mLock
    std::thread mThread;
};

class BareWorker {
public:
    // `deliver`: a record with `level` is written as soon as the pair exists.
    void start(bool deliver, float level) {
        mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        mThread = std::thread([this, deliver, level] { run(deliver, level); });
    }
    bool take(int32_t* value) { return mHandoff.take(value); }
    // As ALSCleanup does: asks for the stop, wakes the poll in case, and joins.
    void stop() {
        mStop.store(true);
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof(one));
        mThread.join();
        close(mWakeFd);
    }

private:
    void run(bool deliver, float level) {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = mWakeFd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, mWakeFd, &event);
        {
            SeqPacketPair pair;
            event.data.fd = pair.reader();
            epoll_ctl(epoll, EPOLL_CTL_ADD, pair.reader(), &event);
            if (deliver) pair.send(lightEvent(level));
            // A stop asked for before the poll is seen without sleeping, as the library's
            // worker checks its status before it polls.
            while (!mStop.load()) {
                epoll_event ready{};
                if (epoll_wait(epoll, &ready, 1, static_cast<int>(kWaitLimitNs / 1'000'000)) <= 0 ||
                    ready.data.fd == mWakeFd) {
                    break;
                }
                ASensorEvent record{};
                while (::recv(pair.reader(), &record, sizeof(record), MSG_DONTWAIT) ==
                       kEventBytes) {
                    mHandoff.put(static_cast<int32_t>(record.light));
                }
            }
        }
        close(epoll);
    }

    Handoff mHandoff;
    int mWakeFd = -1;  // made and closed by the owner, around the thread's life
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

struct Footprint {
    int threads = 0;
    int fds = 0;
    long rssKib = 0;
};

Footprint footprint() { return {threadCount(), fdCount(), rssKib()}; }

// Cycles of one kind, timed one by one, with the growth of the process's footprint summed
// over that kind's blocks only.
struct CycleKind {
    std::string name;
    std::function<void()> cycle;
    // Filled in place: room made (and its pages touched) up front, so that the samples' own
    // memory does not show as growth.
    std::vector<int64_t> times;
    size_t recorded = 0;
    int threadGrowth = 0;
    int fdGrowth = 0;
    long rssGrowthKib = 0;

    void runBlock(int cycles, bool record) {
        const Footprint before = footprint();
        for (int i = 0; i < cycles; ++i) {
            const int64_t started = nowNs();
            cycle();
            if (record && recorded < times.size()) times[recorded++] = nowNs() - started;
        }
        if (!record) return;
        const Footprint after = footprint();
        threadGrowth += after.threads - before.threads;
        fdGrowth += after.fds - before.fds;
        rssGrowthKib += after.rssKib - before.rssKib;
    }
};

void BM_Start(benchmark::State& state) {
    for (auto _ : state) {
        LibraryRig rig;
        if (!rig.prepareOrSkip(state, true)) break;
        NativeLightSensor* const sensor = rig.sensor();
        std::vector<int64_t> first, cleanup, bareFirst, bareCleanup;
        int wrong = 0;
        {
            // A first reading that never comes: a forced wake releases the reader.
            Watchdog watchdog([sensor] { sensor->ALSDeRegister(); });
            for (int i = 0; i < startCount() && !watchdog.fired(); ++i) {
                // The library's turn.
                rig.service()->publish(levelFor(i));  // no connection yet: sets the level
                const int64_t started = nowNs();
                sensor->ALSRun(false);
                const int32_t value = sensor->ALSReadSensor();
                const int64_t read = nowNs();
                sensor->ALSCleanup();
                const int64_t stopped = nowNs();
                watchdog.kick();
                first.push_back(read - started);
                cleanup.push_back(stopped - read);
                if (value != static_cast<int32_t>(levelFor(i))) ++wrong;
                if (i % kClearCallsEvery == 0) rig.service()->clearCalls();

                // The bare thread's turn.
                BareWorker worker;
                const int64_t bareStarted = nowNs();
                worker.start(true, levelFor(i));
                int32_t bareValue = -1;
                worker.take(&bareValue);
                const int64_t bareRead = nowNs();
                worker.stop();
                const int64_t bareStopped = nowNs();
                bareFirst.push_back(bareRead - bareStarted);
                bareCleanup.push_back(bareStopped - bareRead);
                if (bareValue != static_cast<int32_t>(levelFor(i))) ++wrong;
            }
            if (watchdog.fired()) {
                state.SkipWithError("no first reading within the wait limit");
                break;
            }
        }
        state.counters["library_p50_ns"] = summarize(first).p50;
        state.counters["library_p99_ns"] = summarize(first).p99;
        state.counters["library_cleanup_p50_ns"] = summarize(cleanup).p50;
        state.counters["bare_p50_ns"] = summarize(bareFirst).p50;
        state.counters["bare_p99_ns"] = summarize(bareFirst).p99;
        state.counters["bare_cleanup_p50_ns"] = summarize(bareCleanup).p50;
        state.counters["wrong_values"] = wrong;
        state.counters["samples"] = static_cast<double>(first.size());
        state.SetIterationTime(summarize(first).p50 * 1e-9);
    }
}

void BM_Cycle(benchmark::State& state) {
    for (auto _ : state) {
        android::setServiceManagerAvailable(true);
        android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
        service->setDeliverOnEnable(false);
        if (!service->registerService()) {
            state.SkipWithError("the host sensor service could not be registered");
            break;
        }
        std::vector<CycleKind> kinds(3);
        kinds[0].name = "library";  // one instance, started and stopped
        kinds[0].cycle = [] {
            ALS* const sensor = getSensor();
            sensor->ALSRun(false);
            sensor->ALSCleanup();
        };
        kinds[1].name = "instance";  // a fresh instance each time
        kinds[1].cycle = [] {
            ALS* const sensor = getSensor();
            sensor->ALSRun(false);
            sensor->ALSCleanup();
            delete sensor;
        };
        kinds[2].name = "bare";
        kinds[2].cycle = [] {
            BareWorker worker;
            worker.start(false, 0);
            worker.stop();
        };
        for (CycleKind& kind : kinds) {
            kind.times.assign(static_cast<size_t>(cycleCount()), 0);
            kind.runBlock(kWarmUpCycles, false);
        }
        service->clearCalls();
        // Blocks of each kind in turn, so that all see the same moments of the machine.
        for (int done = 0; done < cycleCount(); done += kCycleBlock) {
            const int block = std::min(kCycleBlock, cycleCount() - done);
            for (CycleKind& kind : kinds) kind.runBlock(block, true);
            service->clearCalls();
        }
        delete getSensor();
        for (CycleKind& kind : kinds) {
            kind.times.resize(kind.recorded);
            const Summary summary = summarize(kind.times);
            state.counters[kind.name + "_p50_ns"] = summary.p50;
            state.counters[kind.name + "_p99_ns"] = summary.p99;
            state.counters[kind.name + "_thread_growth"] = kind.threadGrowth;
            state.counters[kind.name + "_fd_growth"] = kind.fdGrowth;
            state.counters[kind.name + "_rss_growth_kib"] = static_cast<double>(kind.rssGrowthKib);
        }
        state.counters["cycles"] = static_cast<double>(kinds[0].times.size());
        state.counters["rss_kib"] = static_cast<double>(rssKib());
        state.counters["log_lines"] = loggedLines();
        state.SetIterationTime(summarize(kinds[0].times).p50 * 1e-9);
        service->unregisterService();
        service->hangUpAll();
    }
}

}  // namespace

BENCHMARK(BM_Start)->Name("start")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Cycle)->Name("cycle")->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace alsbench
