/*
 * Reads thread and descriptor numbers from /proc/self and turns them into snapshots, polled until
 * they agree with each other or with a baseline. A baseline from ProcessCounts::now() later goes
 * to waitForCounts(), which returns the last state seen even when time runs out, so the caller
 * still has to compare. The log ring is process-wide state behind one mutex: install() resets it,
 * then ringLine() fills it from whichever thread logs. DescriptorExhaustion takes its descriptors
 * in the constructor and holds them until destruction, and ok() tells whether the shortage was
 * reached.
 */
#include "ReliabilitySupport.h"

#include <android/log.h>
#include <android/looper.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "TestSupport.h"

#if ALS_REL_SANITIZED
// Exported by both the address and the thread sanitizer runtimes.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace alsrel {

namespace {

// Calls `visit` with each entry name of `path` other than "." and "..", and the listing's
// own descriptor.
template <typename Visit>
void listDirectory(const char* path, Visit visit) {
    DIR* dir = opendir(path);
    if (dir == nullptr) return;
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        // Skips every name with a leading dot, which is enough here because the entries of task
        // and fd are plain numbers.
        if (entry->d_name[0] == '.') continue;
        visit(entry->d_name, own);
    }
    closedir(dir);
}

std::mutex sRingLock;
constexpr size_t kRingLines = 256;
std::array<std::string, kRingLines> sRing;  // guarded by sRingLock
uint64_t sRingTotal = 0;                    // guarded by sRingLock
std::vector<std::string> sWatched;          // guarded by sRingLock
std::vector<uint64_t> sWatchedCounts;       // guarded by sRingLock

// Runs on the logging thread with sRingLock held, so nothing in here may log: the mutex is not
// recursive.
void ringLine(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(sRingLock);
    std::string& slot = sRing[sRingTotal % kRingLines];
    // Assigning into the slot reuses its buffer: the ring's heap use stays flat.
    slot.assign(data->tag != nullptr ? data->tag : "");
    slot.append(": ");
    slot.append(message != nullptr ? message : "");
    ++sRingTotal;
    for (size_t i = 0; i < sWatched.size(); ++i) {
        // Compares the whole message without its tag, so a watched text that is only part of a
        // line is not counted.
        if (message != nullptr && std::strcmp(message, sWatched[i].c_str()) == 0) {
            ++sWatchedCounts[i];
        }
    }
}

}  // namespace

int threadCount() {
    int n = 0;
    listDirectory("/proc/self/task", [&n](const char*, int) { ++n; });
    return n;
}

int descriptorCount() {
    int n = 0;
    listDirectory("/proc/self/fd", [&n](const char* name, int own) {
        if (std::atoi(name) != own) ++n;
    });
    return n;
}

size_t residentBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    if (file == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    // The second field of statm is the resident size in pages, hence the multiplication; a short
    // parse gives 0.
    return read == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t heapInUseBytes() {
#if ALS_REL_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    // glibc counts blocks it got straight from mmap in hblkhd, apart from uordblks, so large
    // allocations would be missed without the sum.
    return info.uordblks + info.hblkhd;
#endif
}

double envDouble(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The whole text must be a number that is not negative: "1.5" is taken, while "1.5s", "-1" and
    // "nan" give the fallback.
    return end != text && *end == '\0' && value >= 0 ? value : fallback;
}

uint64_t envU64(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8.
    const unsigned long long value = std::strtoull(text, &end, 0);
    return end != text && *end == '\0' ? value : fallback;
}

namespace {

ProcessCounts snapshot() {
    ProcessCounts counts;
    listDirectory("/proc/self/task",
                  [&counts](const char* name, int) { counts.tids.push_back(std::atoi(name)); });
    // Sorted because threadsBeyond() searches by halves and now() compares two lists element by
    // element.
    std::sort(counts.tids.begin(), counts.tids.end());
    counts.threads = static_cast<int>(counts.tids.size());
    counts.descriptors = descriptorCount();
    return counts;
}

}  // namespace

ProcessCounts ProcessCounts::now() {
    static const bool primed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)primed;
    ProcessCounts last = snapshot();
    alstest::eventually(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                const ProcessCounts next = snapshot();
                const bool stable = next.tids == last.tids && next.descriptors == last.descriptors;
                // Each round compares with the one just before it, not with the first, so a
                // process that changes and then settles is still accepted.
                last = next;
                return stable;
            },
            std::chrono::seconds(5));
    return last;
}

int ProcessCounts::threadsBeyond(const ProcessCounts& before) const {
    int beyond = 0;
    for (int tid : tids) {
        if (!std::binary_search(before.tids.begin(), before.tids.end(), tid)) ++beyond;
    }
    return beyond;
}

ProcessCounts waitForCounts(const ProcessCounts& before) {
    ProcessCounts seen;
    alstest::eventually(
            [&] {
                seen = snapshot();
                // Descriptors must match exactly, so a count below the baseline keeps the wait
                // going too.
                return seen.threadsBeyond(before) == 0 && seen.descriptors == before.descriptors;
            },
            std::chrono::seconds(5));
    return seen;
}

void RingLog::install(const std::vector<std::string>& watched) {
    {
        std::lock_guard<std::mutex> lock(sRingLock);
        // Old text stays in the slots, but dump() reads only as far as the total, so it is not
        // shown again.
        sRingTotal = 0;
        sWatched = watched;
        sWatchedCounts.assign(watched.size(), 0);
    }
    __android_log_set_logger(ringLine);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

void RingLog::uninstall() { alstest::LogCapture::install(); }

uint64_t RingLog::total() {
    std::lock_guard<std::mutex> lock(sRingLock);
    return sRingTotal;
}

uint64_t RingLog::count(const std::string& text) {
    std::lock_guard<std::mutex> lock(sRingLock);
    for (size_t i = 0; i < sWatched.size(); ++i) {
        if (sWatched[i] == text) return sWatchedCounts[i];
    }
    // A text that is not watched gives 0, just like a watched one that has not come.
    return 0;
}

std::string RingLog::dump() {
    std::lock_guard<std::mutex> lock(sRingLock);
    std::ostringstream out;
    // After 300 lines this is 44: the dump reads slots 44 to 255, then 0 to 43, oldest first.
    const uint64_t first = sRingTotal > kRingLines ? sRingTotal - kRingLines : 0;
    for (uint64_t i = first; i < sRingTotal; ++i) out << "  " << sRing[i % kRingLines] << "\n";
    return out.str();
}

DescriptorExhaustion::DescriptorExhaustion(int spare) {
    if (getrlimit(RLIMIT_NOFILE, &mSaved) != 0) return;
    int highest = -1;
    listDirectory("/proc/self/fd", [&highest](const char* name, int own) {
        const int fd = std::atoi(name);
        if (fd != own && fd > highest) highest = fd;
    });
    const int base = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    mHeld.push_back(base);
    // Room above what is open now; every number below the limit is then taken by a dup.
    rlimit low = mSaved;
    // With highest 20, base 5 and spare 2 the limit becomes 31, so numbers up to 30 can be used
    // and at least ten are free.
    low.rlim_cur = static_cast<rlim_t>(std::max(highest, base) + 1 + spare + 8);
    if (low.rlim_cur > mSaved.rlim_cur || setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    for (;;) {
        // A minimum of 0 asks for the lowest free number, so gaps below the highest descriptor are
        // filled as well.
        const int fd = fcntl(base, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        mHeld.push_back(fd);
    }
    // Gives back the last ones taken, and keeps at least the first.
    for (int i = 0; i < spare && mHeld.size() > 1; ++i) {
        close(mHeld.back());
        mHeld.pop_back();
    }
    mOk = true;
}

DescriptorExhaustion::~DescriptorExhaustion() {
    for (int fd : mHeld) close(fd);
    setrlimit(RLIMIT_NOFILE, &mSaved);
}

bool blockedOnFutex(int tid, const void* lo, const void* hi) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // "pid (name) S ...": the state follows the last parenthesis, as the name may hold one.
    std::ifstream statFile(task + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(statFile)),
                           std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    // In "7 (a) b) S 1" the last parenthesis is followed by a space and then the state. A thread
    // that has gone leaves the text empty and ends here as false.
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
        return false;
    }
    // The kernel's own word for where it sleeps: under user-mode emulation the call numbers in
    // "syscall" are the host's, but a futex wait is a futex wait.
    std::ifstream wchanFile(task + "/wchan");
    std::string wchan;
    if (!(wchanFile >> wchan) || wchan.find("futex") == std::string::npos) return false;
    if (lo == nullptr) return true;
    // "number arg1 ...": the futex word is the call's first argument.
    std::ifstream syscallFile(task + "/syscall");
    long number = -1;
    std::string arg1;
    // A thread that has woken meanwhile shows "running" instead of a number, which fails the parse
    // and counts as not blocked.
    if (!(syscallFile >> number >> arg1)) return false;
    const uintptr_t address = std::strtoull(arg1.c_str(), nullptr, 16);
    return address >= reinterpret_cast<uintptr_t>(lo) && address < reinterpret_cast<uintptr_t>(hi);
}

int currentTid() { return static_cast<int>(syscall(SYS_gettid)); }

int looperDescriptorCost() {
    int cost = -1;
    // A new thread has no looper yet, so prepare has to create one. The difference is
    // process-wide: descriptors opened elsewhere meanwhile would be counted in.
    std::thread probe([&cost] {
        const int before = descriptorCount();
        ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        cost = descriptorCount() - before;
    });
    probe.join();
    return cost;
}

}  // namespace alsrel
