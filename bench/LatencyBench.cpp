// Event-to-reader latency: from the write of one light event until a client thread that was
// blocked waiting for it has the value.
//   library    the host service's publish(); the reader blocked in ALSReadSensor
//   transport  a send() on a bare SOCK_SEQPACKET pair; the reader blocked in epoll wakes,
//              reads the 104-byte record and returns
//   handoff    the same, and that thread hands the value to a reader waiting on a mutex and
//              condition variable
// The three take turns within one run (see Subjects.h).
#include "Subjects.h"

namespace alsbench {
namespace {

int trialCount() { return byPass(20000, 3000, 120); }

void BM_Latency(benchmark::State& state) {
    for (auto _ : state) {
        const int trials = warmUpTrials() + trialCount();
        const std::vector<std::string> names = {"library", "transport", "handoff"};
        std::unique_ptr<Subject> library = makeLibrarySubject(1, trials);
        std::unique_ptr<Subject> transport = makeTransportSubject(trials);
        std::unique_ptr<Subject> handoff = makeHandoffSubject(1, trials);
        std::vector<TurnResult> results;
        std::string error;
        const bool ran = runInTurns({library.get(), transport.get(), handoff.get()}, names, trials,
                                    &results, &error);
        library->finish();
        transport->finish();
        handoff->finish();
        if (!ran) {
            state.SkipWithError(error.c_str());
            break;
        }
        for (size_t k = 0; k < names.size(); ++k) {
            const Summary summary = summarize(results[k].last);
            state.counters[names[k] + "_p50_ns"] = summary.p50;
            state.counters[names[k] + "_p99_ns"] = summary.p99;
            state.counters[names[k] + "_min_ns"] = summary.min;
            state.counters[names[k] + "_write_p50_ns"] = summarize(results[k].writeCost).p50;
            state.counters[names[k] + "_wrong_values"] = results[k].wrongValues;
            writeSamples("latency-" + names[k], results[k].last);
        }
        state.counters["samples"] = static_cast<double>(results[0].last.size());
        state.SetIterationTime(summarize(results[0].last).p50 * 1e-9);
    }
}

}  // namespace

BENCHMARK(BM_Latency)
        ->Name("latency")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);

}  // namespace alsbench
