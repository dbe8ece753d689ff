// Scale: 1, 4 or 16 client threads blocked in ALSReadSensor at once, and as many light events
// written at once; the time until every reader has returned.
//
// What the library does: each published value signals the readers' condition variable once
// (pthread_cond_signal), so one event releases one blocked reader, and a reader returns after
// that one wait with whatever value is then current. All N readers return only once N events
// have been published; with fewer, the rest stay blocked until a later event, a pause
// (ALSDeRegister, which also signals one) or the stop (ALSCleanup, which wakes all).
//
// Baseline: the same number of waiters on a bare handoff (a thread blocked in epoll reads
// each record and signals one waiter per value) fed the same number of records.
#include "Subjects.h"

namespace alsbench {
namespace {

// How long the readers that one event released have to return.
constexpr int64_t kReleaseWaitNs = 20'000'000;

int trialCount(int readers) {
    return readers >= 16 ? byPass(1000, 200, 20) : byPass(2000, 400, 20);
}

void BM_Scale(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int trials = warmUpTrials() + trialCount(readers);
        const std::vector<std::string> names = {"library", "handoff"};
        // One trial more than is timed: the last shows how many readers one event releases.
        std::unique_ptr<Subject> library = makeLibrarySubject(readers, trials + 1);
        std::unique_ptr<Subject> handoff = makeHandoffSubject(readers, trials + 1);
        std::vector<TurnResult> results;
        std::string error;
        const bool ran =
                runInTurns({library.get(), handoff.get()}, names, trials, &results, &error);
        int released[2] = {-1, -1};
        if (ran) {
            Subject* const subjects[2] = {library.get(), handoff.get()};
            for (int k = 0; k < 2; ++k) {
                if (!subjects[k]->arm(trials)) continue;
                const float level = 7.0f;
                subjects[k]->write(&level, 1);
                sleepForNs(kReleaseWaitNs);
                released[k] = 0;
                for (int r = 0; r < readers; ++r) {
                    released[k] += subjects[k]->reader(r).isDone(trials) ? 1 : 0;
                }
            }
        }
        // Stopping releases whoever is still blocked.
        library->finish();
        handoff->finish();
        if (!ran) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.counters["library_released_by_one_event"] = released[0];
        state.counters["handoff_released_by_one_event"] = released[1];
        reportTurns(state, names, results, "_all",
                    [](const TurnResult& r) { return r.wrongValues; });
    }
}

}  // namespace

BENCHMARK(BM_Scale)
        ->Name("scale")
        ->ArgName("readers")
        ->Arg(1)
        ->Arg(4)
        ->Arg(16)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

}  // namespace alsbench
