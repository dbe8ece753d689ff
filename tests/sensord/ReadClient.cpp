// A client process of the library for the daemon's tests: starts sensing and prints every
// reading on a line of its own until it is killed. The service is found as any client finds
// it, through ALS_SENSOR_SERVICE.
//
// With --report, a thread of its own answers SIGUSR1 with a line "counts THREADS DESCRIPTORS"
// (entries of /proc/self/task and /proc/self/fd), and SIGTERM by stopping sensing with
// ALSCleanup, then printing "cleaned up" and exiting 0. With --timed, each reading's line
// also gives the CLOCK_MONOTONIC time its read returned, in milliseconds ("LUX MS"), so that a
// test that follows many clients at once times each one's reading where it happened.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "NativeLightSensor.h"

namespace {

// Entries of a /proc folder, without "." and "..": the same way every time, so counts taken
// at two moments compare (the listing's own descriptor is in both).
int entries(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(dir);
    return n;
}

void* answerSignals(void* signals) {
    const sigset_t* set = static_cast<const sigset_t*>(signals);
    for (;;) {
        int signalNumber = 0;
        if (sigwait(set, &signalNumber) != 0) continue;
        if (signalNumber == SIGUSR1) {
            std::printf("counts %d %d\n", entries("/proc/self/task"), entries("/proc/self/fd"));
            std::fflush(stdout);
            continue;
        }
        getSensor()->ALSCleanup();
        std::printf("cleaned up\n");
        std::fflush(stdout);
        // Without exit's destructors: the main thread is still reading.
        _exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool report = false;
    bool timed = false;
    for (int i = 1; i < argc; ++i) {
        report = report || std::strcmp(argv[i], "--report") == 0;
        timed = timed || std::strcmp(argv[i], "--timed") == 0;
    }
    static sigset_t signals;
    if (report) {
        sigemptyset(&signals);
        sigaddset(&signals, SIGUSR1);
        sigaddset(&signals, SIGTERM);
        // Blocked before any thread starts, so that only the answering thread takes them.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, answerSignals, &signals) != 0) return 1;
    }
    ALS* als = getSensor();
    if (als == nullptr || als->ALSRun(false) != 0) return 1;
    for (;;) {
        const int lux = als->ALSReadSensor();
        if (timed) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("%d %.3f\n", lux, now.tv_sec * 1e3 + now.tv_nsec / 1e6);
        } else {
            std::printf("%d\n", lux);
        }
        std::fflush(stdout);
    }
}
