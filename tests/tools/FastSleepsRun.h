// A program under test run with FastSleeps preloaded (FastSleeps.cpp): what its environment
// needs, and the waits its library asked for.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace alsmontest {

// The environment entries that preload `preload` into a program, its waits written to `log`.
inline std::vector<std::string> fastSleepsEnvironment(const std::string& preload,
                                                      const std::string& log) {
    const char* preloaded = std::getenv("LD_PRELOAD");
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + preload + (preloaded != nullptr ? ":" + std::string(preloaded) : ""),
            "ALS_TEST_SLEEPS_LOG=" + log,
            // AddressSanitizer wants its runtime first of all; the preload intercepts nothing.
            "ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + " " : std::string()) +
                    "verify_asan_link_order=0"};
}

// The waits written to `log` so far, in microseconds, in the order asked for.
inline std::vector<uint64_t> waitsIn(const std::string& log) {
    std::vector<uint64_t> waits;
    std::ifstream in(log);
    for (uint64_t us = 0; in >> us;) waits.push_back(us);
    return waits;
}

}  // namespace alsmontest
