// How many times a thread has slept: its voluntary context switches. A thread blocked on a
// condition, a lock or a read sleeps; one that runs, or is only preempted, does not. So a read
// of the library that slept waited for the library, and one that did not came back at once,
// however long the scheduler kept the thread from running.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace alsfresh {

// The calling thread's sleeps; -1 when they cannot be told.
long long sleepsOfThisThread();

// The sleeps of thread `tid` of this process, as /proc shows them; -1 when they cannot be
// told (no /proc, or no such thread).
long long sleepsOfThread(pid_t tid);

// The calling thread's id, as /proc names it.
pid_t thisThreadId();

// Whether a read of the library that lasted `lasted` waited in it, from the reader's sleeps as
// it began and later (either -1 when they cannot be told): it slept and lasted 100 us at least,
// as a lock taken on the way (a sanitizer's, a busy machine's) may put a thread to sleep for a
// moment; where the sleeps cannot be told, it lasted 50 ms.
bool readWaited(long long sleepsBefore, long long sleepsAfter,
                std::chrono::steady_clock::duration lasted);

}  // namespace alsfresh
