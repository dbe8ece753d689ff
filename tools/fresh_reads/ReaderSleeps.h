// How many times a thread has slept: its voluntary context switches. A thread blocked on a
// condition, a lock or a read sleeps; one that runs, or is only preempted, does not. So a read
// of the library that slept waited for the library, and one that did not came back at once,
// however long the scheduler kept the thread from running.
#pragma once

#include <sys/types.h>

namespace alsmon {

// The calling thread's sleeps; -1 when they cannot be told.
long long sleepsOfThisThread();

// The sleeps of thread `tid` of this process, as /proc shows them; -1 when they cannot be
// told (no /proc, or no such thread).
long long sleepsOfThread(pid_t tid);

// The calling thread's id, as /proc names it.
pid_t thisThreadId();

}  // namespace alsmon
