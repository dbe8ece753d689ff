// What the reliability tests share: the process's own resource counts, knobs from the
// environment, a log that does not grow, and a way to run the process out of descriptors.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ALS_REL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ALS_REL_SANITIZED 1
#endif
#endif
#ifndef ALS_REL_SANITIZED
#define ALS_REL_SANITIZED 0
#endif

namespace alsrel {

// Sanitized builds run many times slower, so their budgets are cut.
constexpr bool kSanitized = ALS_REL_SANITIZED != 0;

// Threads of this process (entries of /proc/self/task).
int threadCount();
// Open descriptors of this process, not counting the one used to list them.
int descriptorCount();
// Resident set size in bytes (/proc/self/statm).
size_t residentBytes();
// Heap bytes handed out and not yet freed: the sanitizer allocator's own figure in sanitized
// builds (quarantined blocks count as freed there), glibc's otherwise.
size_t heapInUseBytes();

// A number from the environment, or `fallback` when the variable is unset or unparsable.
double envDouble(const char* name, double fallback);
uint64_t envU64(const char* name, uint64_t fallback);

// The process's threads (by id) and open descriptors, taken before a test starts anything,
// to compare at its end. A thread that was just joined may still show in /proc/self/task for
// a moment, in a baseline as well as at the end; comparing thread ids rather than counts
// makes such a thread harmless on both sides: only a thread that was not there at the start
// counts as left behind.
struct ProcessCounts {
    int threads = 0;
    int descriptors = 0;
    std::vector<int> tids;  // sorted
    // A snapshot taken once two in a row agree, so that nothing is coming or going. The first
    // call lets a thread come and go first: a sanitizer runtime starts a thread of its own with
    // the process's first pthread_create, which would count as one left behind.
    static ProcessCounts now();
    // Threads here that `before` did not have.
    int threadsBeyond(const ProcessCounts& before) const;
};
// Waits until no thread is left that `before` did not have and the descriptor count is back
// at `before`'s, or a few seconds have passed. Returns what it saw last.
ProcessCounts waitForCounts(const ProcessCounts& before);

// A liblog logger that keeps only the last lines, a count, and how often each watched text
// came, so that long runs do not grow the heap. Installed over the fixture's capture;
// uninstall() puts that one back.
class RingLog {
public:
    static void install(const std::vector<std::string>& watched = {});
    static void uninstall();
    static uint64_t total();
    static uint64_t count(const std::string& text);  // of a watched text
    static std::string dump();
};

// Fills the descriptor table under a lowered RLIMIT_NOFILE so that exactly `spare` more
// descriptors can be opened; the destructor closes what it opened and restores the limit.
// Nothing that needs a descriptor (listing /proc/self/fd included) may run in between.
class DescriptorExhaustion {
public:
    explicit DescriptorExhaustion(int spare);
    ~DescriptorExhaustion();
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;
    bool ok() const { return mOk; }

private:
    rlimit mSaved{};
    std::vector<int> mHeld;
    bool mOk = false;
};

// Whether thread `tid` of this process sleeps in a futex wait on an address in [lo, hi) (any
// address when lo is null): blocked on that condition variable or mutex.
bool blockedOnFutex(int tid, const void* lo = nullptr, const void* hi = nullptr);
// The calling thread's id, as /proc/self/task names it.
int currentTid();

// Descriptors that a new thread's looper takes, measured on a thread of its own.
int looperDescriptorCost();

}  // namespace alsrel
