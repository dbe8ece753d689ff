// Starting and stopping.
//   start/library   ALSRun to the first value ALSReadSensor returns, with the service
//                   present and delivering the current level when the sensor is enabled;
//                   then ALSCleanup
//   start/bare      the least a start does: a thread that builds what a looper and a
//                   connection hold (an epoll set, a wake descriptor, a socket pair), has
//                   one record written into it, reads it and hands it over; then a wake
//                   stops it and it closes everything
//   cycle/library   ALSRun and ALSCleanup back to back (no event), many times; threads,
//                   descriptors and resident memory before and after
//   cycle/instance  the same with a fresh instance each time: getSensor, ALSRun,
//                   ALSCleanup, delete
//   cycle/bare      the bare thread's start and stop
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "BenchSupport.h"

namespace alsbench {
namespace {

int startCount() { return byPass(2000, 400, 10); }
int cycleCount() { return byPass(10000, 2000, 100); }
constexpr int kWarmUpCycles = 100;
// The service records every call; cleared this often so that its records are not counted as
// the library's memory.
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
        mWakeFd.store(-1);
        mThread = std::thread([this, deliver, level] { run(deliver, level); });
    }
    bool take(int32_t* value) { return mHandoff.take(value); }
    void stop() {
        while (mWakeFd.load() < 0) std::this_thread::yield();
        const uint64_t one = 1;
        if (mWakeFd.load() >= 0) (void)!::write(mWakeFd.load(), &one, sizeof(one));
        mThread.join();
    }

private:
    void run(bool deliver, float level) {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake;
        epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event);
        {
            SeqPacketPair pair;
            event.data.fd = pair.reader();
            epoll_ctl(epoll, EPOLL_CTL_ADD, pair.reader(), &event);
            mWakeFd.store(wake);
            if (deliver) pair.send(lightEvent(level));
            for (;;) {
                epoll_event ready{};
                if (epoll_wait(epoll, &ready, 1, static_cast<int>(kWaitLimitNs / 1'000'000)) <= 0 ||
                    ready.data.fd == wake) {
                    break;
                }
                ASensorEvent record{};
                while (::recv(pair.reader(), &record, sizeof(record), MSG_DONTWAIT) ==
                       kEventBytes) {
                    mHandoff.put(static_cast<int32_t>(record.light));
                }
            }
        }
        close(wake);
        close(epoll);
    }

    Handoff mHandoff;
    std::atomic<int> mWakeFd{-1};
    std::thread mThread;
};

struct Footprint {
    int threads = 0;
    int fds = 0;
    long rssKib = 0;
};

Footprint footprint() { return {threadCount(), fdCount(), rssKib()}; }

void reportGrowth(benchmark::State& state, const Footprint& before, const Footprint& after,
                  const std::vector<int64_t>& cycles) {
    state.counters["cycles"] = static_cast<double>(cycles.size());
    state.counters["p50_ns"] = summarize(cycles).p50;
    state.counters["p99_ns"] = summarize(cycles).p99;
    state.counters["thread_growth"] = after.threads - before.threads;
    state.counters["fd_growth"] = after.fds - before.fds;
    state.counters["rss_growth_kib"] = static_cast<double>(after.rssKib - before.rssKib);
    state.counters["rss_kib"] = static_cast<double>(after.rssKib);
    state.SetIterationTime(summarize(cycles).p50 * 1e-9);
}

void BM_StartLibrary(benchmark::State& state) {
    for (auto _ : state) {
        LibraryRig rig;
        std::string error;
        if (!rig.prepare(true, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        NativeLightSensor* const sensor = rig.sensor();
        std::vector<int64_t> first, cleanup;
        int wrong = 0;
        {
            // A first reading that never comes: a forced wake releases the reader.
            Watchdog watchdog([sensor] { sensor->ALSDeRegister(); });
            for (int i = 0; i < startCount() && !watchdog.fired(); ++i) {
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
            }
            if (watchdog.fired()) {
                state.SkipWithError("no first reading within the wait limit");
                break;
            }
        }
        reportLatency(state, first, "start-library");
        state.counters["cleanup_p50_ns"] = summarize(cleanup).p50;
        state.counters["wrong_values"] = wrong;
    }
}

void BM_StartBare(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<int64_t> first, cleanup;
        int wrong = 0;
        for (int i = 0; i < startCount(); ++i) {
            BareWorker worker;
            const int64_t started = nowNs();
            worker.start(true, levelFor(i));
            int32_t value = -1;
            worker.take(&value);
            const int64_t read = nowNs();
            worker.stop();
            const int64_t stopped = nowNs();
            first.push_back(read - started);
            cleanup.push_back(stopped - read);
            if (value != static_cast<int32_t>(levelFor(i))) ++wrong;
        }
        reportLatency(state, first, "start-bare");
        state.counters["cleanup_p50_ns"] = summarize(cleanup).p50;
        state.counters["wrong_values"] = wrong;
    }
}

void BM_CycleLibrary(benchmark::State& state) {
    for (auto _ : state) {
        LibraryRig rig;
        std::string error;
        if (!rig.prepare(false, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        NativeLightSensor* const sensor = rig.sensor();
        for (int i = 0; i < kWarmUpCycles; ++i) {
            sensor->ALSRun(false);
            sensor->ALSCleanup();
        }
        rig.service()->clearCalls();
        const Footprint before = footprint();
        std::vector<int64_t> cycles;
        cycles.reserve(static_cast<size_t>(cycleCount()));
        for (int i = 0; i < cycleCount(); ++i) {
            const int64_t started = nowNs();
            sensor->ALSRun(false);
            sensor->ALSCleanup();
            cycles.push_back(nowNs() - started);
            if (i % kClearCallsEvery == 0) rig.service()->clearCalls();
        }
        rig.service()->clearCalls();
        reportGrowth(state, before, footprint(), cycles);
        state.counters["log_lines"] = loggedLines();
    }
}

void BM_CycleInstance(benchmark::State& state) {
    for (auto _ : state) {
        android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
        service->setDeliverOnEnable(false);
        if (!service->registerService()) {
            state.SkipWithError("the host sensor service could not be registered");
            break;
        }
        auto cycle = [] {
            ALS* const sensor = getSensor();
            sensor->ALSRun(false);
            sensor->ALSCleanup();
            delete sensor;
        };
        for (int i = 0; i < kWarmUpCycles; ++i) cycle();
        service->clearCalls();
        const Footprint before = footprint();
        std::vector<int64_t> cycles;
        cycles.reserve(static_cast<size_t>(cycleCount()));
        for (int i = 0; i < cycleCount(); ++i) {
            const int64_t started = nowNs();
            cycle();
            cycles.push_back(nowNs() - started);
            if (i % kClearCallsEvery == 0) service->clearCalls();
        }
        service->clearCalls();
        reportGrowth(state, before, footprint(), cycles);
        service->unregisterService();
        service->hangUpAll();
    }
}

void BM_CycleBare(benchmark::State& state) {
    for (auto _ : state) {
        auto cycle = [] {
            BareWorker worker;
            worker.start(false, 0);
            worker.stop();
        };
        for (int i = 0; i < kWarmUpCycles; ++i) cycle();
        const Footprint before = footprint();
        std::vector<int64_t> cycles;
        cycles.reserve(static_cast<size_t>(cycleCount()));
        for (int i = 0; i < cycleCount(); ++i) {
            const int64_t started = nowNs();
            cycle();
            cycles.push_back(nowNs() - started);
        }
        reportGrowth(state, before, footprint(), cycles);
    }
}

}  // namespace

BENCHMARK(BM_StartLibrary)->Name("start/library")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);
BENCHMARK(BM_StartBare)->Name("start/bare")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);
BENCHMARK(BM_CycleLibrary)->Name("cycle/library")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);
BENCHMARK(BM_CycleInstance)->Name("cycle/instance")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);
BENCHMARK(BM_CycleBare)->Name("cycle/bare")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);

}  // namespace alsbench
