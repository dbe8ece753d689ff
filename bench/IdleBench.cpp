// Idle cost: what the worker thread spends while no event arrives, running and paused, next
// to a bare thread blocked in epoll on a socket pair for the same time. CPU time comes from
// the thread's schedstat, wake-ups from its voluntary context switches (each is one sleep
// that ended).
#include "BenchSupport.h"

namespace alsbench {
namespace {

int64_t windowNs() { return byPass<int64_t>(1'000'000'000, 300'000'000, 50'000'000); }
// Lets start-up work finish before the window opens.
constexpr int64_t kQuietNs = 50'000'000;

struct Cost {
    uint64_t cpuNs = 0;
    uint64_t wakeUps = 0;
    uint64_t preemptions = 0;
};

bool measure(pid_t tid, Cost* cost) {
    TaskCost before, after;
    if (!taskCost(tid, &before)) return false;
    sleepForNs(windowNs());
    if (!taskCost(tid, &after)) return false;
    cost->cpuNs = after.cpuNs - before.cpuNs;
    cost->wakeUps = after.voluntarySwitches - before.voluntarySwitches;
    cost->preemptions = after.involuntarySwitches - before.involuntarySwitches;
    return true;
}

void report(benchmark::State& state, const Cost& cost) {
    state.counters["cpu_ns"] = static_cast<double>(cost.cpuNs);
    state.counters["wakeups"] = static_cast<double>(cost.wakeUps);
    state.counters["preemptions"] = static_cast<double>(cost.preemptions);
    state.counters["window_ns"] = static_cast<double>(windowNs());
    state.SetIterationTime(static_cast<double>(windowNs()) * 1e-9);
}

void BM_IdleLibrary(benchmark::State& state) {
    const bool paused = state.range(0) != 0;
    for (auto _ : state) {
        LibraryRig rig;
        if (!rig.startOrSkip(state, false)) break;
        if (paused) {
            rig.sensor()->ALSDeRegister();
            const int64_t deadline = nowNs() + kWaitLimitNs;
            while (rig.service()->enabledConnections() != 0 && nowNs() < deadline) {
                sleepForNs(100'000);
            }
            // Paused, the worker waits on its status condition variable.
            if (rig.service()->enabledConnections() != 0 ||
                !waitBlockedIn(rig.workerTid(), BlockedIn::kFutex)) {
                state.SkipWithError("the worker never paused");
                break;
            }
        }
        sleepForNs(kQuietNs);
        Cost cost;
        if (!measure(rig.workerTid(), &cost)) {
            state.SkipWithError("the worker's /proc entries could not be read");
            break;
        }
        report(state, cost);
    }
}

void BM_IdleBare(benchmark::State& state) {
    for (auto _ : state) {
        SeqPacketPair pair;
        EpollWait poll(pair.reader());
        std::atomic<pid_t> tid{0};
        std::thread waiter([&] {
            tid.store(currentTid());
            poll.wait(-1);
        });
        while (tid.load() == 0) std::this_thread::yield();
        waitBlockedIn(tid.load(), BlockedIn::kEpoll);
        sleepForNs(kQuietNs);
        Cost cost;
        const bool measured = measure(tid.load(), &cost);
        pair.send(lightEvent(0));
        waiter.join();
        if (!measured) {
            state.SkipWithError("the thread's /proc entries could not be read");
            break;
        }
        report(state, cost);
    }
}

}  // namespace

BENCHMARK(BM_IdleLibrary)
        ->Name("idle/library")
        ->ArgName("paused")
        ->Arg(0)
        ->Arg(1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleBare)
        ->Name("idle/bare")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace alsbench
