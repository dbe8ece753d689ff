// How many times a thread has slept: its voluntary context switches. A thread blocked on a
// condition, a lock or a read sleeps; one that runs, or is only preempted, does not. So a read
// of the library that slept waited for the library, and one that did not came back at once,
// however long the scheduler kept the thread from running.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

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

// The mark a reader leaves as each of its reads returns, before it takes any lock: a thread that
// watches the read from outside counts only the sleeps that came before it, so that the reader
// waiting for its caller's own lock just after a read that came back at once is never taken for
// a read that waited.
class ReadReturns {
public:
    // Reader thread, as soon as read `serial` (counted from 1) has returned.
    void returned(uint64_t serial) { mLast.store(serial); }
    // Any thread.
    bool hasReturned(uint64_t serial) const { return mLast.load() >= serial; }

private:
    std::atomic<uint64_t> mLast{0};
};

// Whether read `serial` of thread `tid`, begun with `sleepsAtRead` sleeps `lasted` ago, has
// waited in the library so far, as another thread sees it: the reader's sleeps are read first
// and its mark after, so that every sleep counted came before the read returned.
bool readWaitingSoFar(pid_t tid, uint64_t serial, long long sleepsAtRead,
                      std::chrono::steady_clock::duration lasted, const ReadReturns& returns);

}  // namespace alsfresh
