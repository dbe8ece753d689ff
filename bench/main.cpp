// Runs the benchmarks. Own flags, taken out before Google Benchmark reads the rest:
//   --als_pass=full|quick|ci   how many samples each figure takes (full by default)
//   --als_samples=DIR          where raw samples go, for the plot
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strncmp(arg, "--als_pass=", 11) == 0) {
            const std::string value = arg + 11;
            alsbench::setPass(value == "ci"      ? alsbench::Pass::kCi
                              : value == "quick" ? alsbench::Pass::kQuick
                                                 : alsbench::Pass::kFull);
        } else if (std::strncmp(arg, "--als_samples=", 14) == 0) {
            alsbench::setSampleDir(arg + 14);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // The library's log lines would otherwise be timed as terminal writes.
    alsbench::quietLog();

    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
