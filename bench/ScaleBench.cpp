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

int trialCount(int readers) { return readers >= 16 ? byPass(1000, 200, 20) : byPass(2000, 400, 20); }

void BM_Scale(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const int trials = warmUpTrials() + trialCount(readers);
        const std::vector<std::string> names = {"library", "handoff"};
        std::unique_ptr<Subject> library = makeLibrarySubject(readers, trials);
        std::unique_ptr<Subject> handoff = makeHandoffSubject(readers, trials);
        std::vector<TurnResult> results;
        std::string error;
        const bool ran =
                runInTurns({library.get(), handoff.get()}, names, trials, &results, &error);
        library->finish();
        handoff->finish();
        if (!ran) {
            state.SkipWithError(error.c_str());
            break;
        }
        for (size_t k = 0; k < names.size(); ++k) {
            const Summary all = summarize(results[k].last);
            state.counters[names[k] + "_all_p50_ns"] = all.p50;
            state.counters[names[k] + "_all_p99_ns"] = all.p99;
            state.counters[names[k] + "_first_p50_ns"] = summarize(results[k].first).p50;
            state.counters[names[k] + "_wrong_values"] = results[k].wrongValues;
        }
        state.counters["samples"] = static_cast<double>(results[0].last.size());
        state.SetIterationTime(summarize(results[0].last).p50 * 1e-9);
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
