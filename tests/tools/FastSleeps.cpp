// Preloaded (LD_PRELOAD) into a program under test: every wait of the platform's sleep seam,
// which the library's retries go through, takes a millisecond instead of what it asks for, and
// is written down, so that a test sees the library's retries spent (400 x 250 ms, twice, for
// one worker that finds no daemon) in about a second.
// ALS_TEST_SLEEPS_LOG=FILE: each wait asked for, in microseconds, one a line.
// ALS_TEST_SLEEP_US=N: how long each wait really takes, in microseconds (1000).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>

#include "seams/sleep.h"

namespace {

int sLogFd = -1;            // set once, before any wait
useconds_t sRealUs = 1000;  // set once, before any wait

void takeWait(uint64_t requestedUs, void*) {
    if (sLogFd >= 0) {
        char line[32];
        const int n = snprintf(line, sizeof(line), "%" PRIu64 "\n", requestedUs);
        // One write per line, appended: lines of threads that wait at once never mix.
        [[maybe_unused]] const ssize_t written = write(sLogFd, line, static_cast<size_t>(n));
    }
    usleep(sRealUs);
}

__attribute__((constructor)) void installHook() {
    if (const char* path = getenv("ALS_TEST_SLEEPS_LOG")) {
        sLogFd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    }
    if (const char* us = getenv("ALS_TEST_SLEEP_US")) {
        sRealUs = static_cast<useconds_t>(strtoul(us, nullptr, 10));
    }
    platform_set_sleep_hook(takeWait, nullptr);
}

}  // namespace
