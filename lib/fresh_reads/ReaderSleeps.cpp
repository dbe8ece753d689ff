/*
 * Tells a read that blocked from one that came back at once by comparing two counts of a thread's
 * voluntary context switches. A thread asks the kernel for its own count, while another thread's
 * is parsed from /proc; both give -1 on failure, and the judgement then rests on elapsed time
 * alone. A watcher applies the same judgement to a read still under way, once it has ruled out
 * that the read returned.
 */
#include "ReaderSleeps.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace alsfresh {

long long sleepsOfThisThread() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
    return usage.ru_nvcsw;
}

long long sleepsOfThread(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
    FILE* status = std::fopen(path.c_str(), "re");
    if (status == nullptr) return -1;
    long long sleeps = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        constexpr char kKey[] = "voluntary_ctxt_switches:";
        // Compared from the start of the line, so the nonvoluntary_ctxt_switches line does not
        // match; the - 1 leaves out the key's terminating null.
        if (std::strncmp(line, kKey, sizeof(kKey) - 1) == 0) {
            if (std::sscanf(line + sizeof(kKey) - 1, "%lld", &sleeps) != 1) sleeps = -1;
            break;
        }
    }
    std::fclose(status);
    return sleeps;
}

pid_t thisThreadId() { return gettid(); }

bool readWaited(long long sleepsBefore, long long sleepsAfter,
                std::chrono::steady_clock::duration lasted) {
    constexpr auto kShortestWait = std::chrono::microseconds(100);
    constexpr auto kWaitingWithoutSleeps = std::chrono::milliseconds(50);
    if (sleepsBefore < 0 || sleepsAfter < 0) return lasted >= kWaitingWithoutSleeps;
    // Sleeps going from 7 to 8 over 60 us give false, over 150 us true.
    return sleepsAfter > sleepsBefore && lasted >= kShortestWait;
}

bool readWaitingSoFar(pid_t tid, uint64_t serial, long long sleepsAtRead,
                      std::chrono::steady_clock::duration lasted, const ReadReturns& returns) {
    const long long sleeps = sleepsOfThread(tid);
    if (returns.hasReturned(serial)) return false;
    return readWaited(sleepsAtRead, sleeps, lasted);
}

}  // namespace alsfresh
