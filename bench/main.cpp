// Runs the benchmarks. Own flags, taken out before Google Benchmark reads the rest:
//   --als_pass=full|quick|ci   how many samples each figure takes (full by default)
//   --als_samples=DIR          where raw samples go, for the plot
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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
    // The rows with hundreds of client processes hold a few descriptors for each, here and in
    // the daemon that inherits the limit: more than the soft limit many machines start with.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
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
