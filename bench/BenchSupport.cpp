/*
 * Measures how threads sleep, wake and use the processor, and sets up what the benchmarks time. A
 * benchmark can confirm through /proc that a reading thread sleeps in the expected call before it
 * sends anything, then take times from one monotonic clock and turn them into percentiles and
 * counters. TrialReader threads pass a Gate, announce their progress through atomics, and leave a
 * time and a value for each trial. LibraryRig registers the host service, starts the library,
 * finds the worker's thread id for the /proc readings, and takes it all down in reverse. The
 * polling waits share one time limit, so a missing event ends in an error and not a hang.
 */
#include "BenchSupport.h"

#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "sensor/ServiceManager.h"

namespace alsbench {

namespace {

// This and sSampleDir are plain variables without a lock, so they are to be set before other
// threads read them.
Pass sPass = Pass::kFull;
std::string sSampleDir;
std::atomic<int> sLoggedLines{0};

// Drops the line and counts it. Any thread may log, hence the atomic; relaxed order is enough
// because no other data hangs on the count.
void countLine(const struct __android_logger_data*, const char*) {
    sLoggedLines.fetch_add(1, std::memory_order_relaxed);
}

std::string taskPath(pid_t tid, const char* leaf) {
    return "/proc/self/task/" + std::to_string(tid) + "/" + leaf;
}

// The state letter of /proc/.../stat, found after the command name's closing parenthesis
// (the name itself may hold anything).
char taskState(pid_t tid) {
    std::string text;
    // A thread that has ended has no stat file. The 0 returned then equals no state letter, so
    // isBlockedIn() takes the thread as not asleep.
    if (!readFile(taskPath(tid, "stat"), &text)) return 0;
    const size_t close = text.rfind(')');
    // The state follows the parenthesis and one space: in "12 (a) b) S 1" the last ')' is at 8,
    // and the letter S at 10.
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// Takes the number after the first match of the key; strtoull skips the blanks before it and stops
// at a unit such as kB. A key that also ends a longer name needs a leading newline, as
// "voluntary_ctxt_switches:" is part of "nonvoluntary_ctxt_switches:". A missing key gives 0, the
// same as a true zero.
uint64_t statusField(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

// Reads to the end of the stream and asks for no size, since /proc files report a size of 0. An
// empty file still counts as read and gives an empty text.
bool readFile(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *text = out.str();
    return true;
}

void setPass(Pass p) { sPass = p; }
Pass pass() { return sPass; }

void setSampleDir(const std::string& dir) { sSampleDir = dir; }

void writeSamples(const std::string& name, const std::vector<int64_t>& samples) {
    if (sSampleDir.empty()) return;
    std::ofstream out(sSampleDir + "/" + name + ".txt");
    for (int64_t s : samples) out << s << '\n';
}

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The seconds are widened before the multiplication, so the product is 64 bits wide even where
    // time_t is not.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void spinFor(int64_t ns) {
    const int64_t end = nowNs() + ns;
    while (nowNs() < end) __builtin_ia32_pause();
}

void sleepForNs(int64_t ns) {
    // nanosleep refuses a nanosecond part of a whole second or more, so 1'500'000'000 becomes 1 s
    // and 500'000'000 ns.
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    // When a signal interrupts the sleep, the time left is written back into ts, so the next round
    // sleeps only the rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void relax(uint64_t round) {
    // True for rounds 63, 127, 191 and so on: one yield after 63 pauses.
    if ((round & 63) == 63) {
        sched_yield();
    } else {
        __builtin_ia32_pause();
    }
}

const std::vector<int>& usableCpus() {
    // Read once, at the first call, from the calling thread's own mask. Make that call before
    // pinThread() narrows this thread, or the narrowed set is kept for the whole run.
    static const std::vector<int> cpus = [] {
        std::vector<int> found;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof(set), &set) != 0) return found;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) found.push_back(cpu);
        }
        return found;
    }();
    return cpus;
}

void pinThread(pid_t tid, const std::vector<int>& cpus) {
    // An empty list, which usableCpus() gives when the mask could not be read, leaves the thread
    // where it is.
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(tid, sizeof(set), &set);
}

std::vector<pid_t> taskIds() { return tasksIn("/proc/self/task"); }

std::vector<pid_t> tasksIn(const std::string& folder) {
    std::vector<pid_t> ids;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return ids;
    while (dirent* entry = readdir(dir)) {
        // Thread ids are the entries that start with a digit; this passes over "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    closedir(dir);
    return ids;
}

int threadCount() { return static_cast<int>(taskIds().size()); }

int fdCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // With 0, 1 and 2 open, the folder lists those and the descriptor opendir() holds: 4 entries,
    // so the result is 3.
    return count - 1;  // the directory's own descriptor
}

long rssKib() {
    // smaps_rollup walks the page tables; VmRSS in status lags behind the threads' cached
    // counts by up to 64 pages each.
    std::string text;
    if (readFile("/proc/self/smaps_rollup", &text)) {
        return static_cast<long>(statusField(text, "\nRss:"));
    }
    if (!readFile("/proc/self/status", &text)) return -1;
    return static_cast<long>(statusField(text, "VmRSS:"));
}

// Both files are read before anything is stored, so on false `cost` keeps its former contents. The
// figures are totals since the thread began; a caller takes the difference of two readings.
bool taskCost(pid_t tid, TaskCost* cost) {
    std::string schedstat, status;
    if (!readFile(taskPath(tid, "schedstat"), &schedstat) ||
        !readFile(taskPath(tid, "status"), &status)) {
        return false;
    }
    cost->cpuNs = std::strtoull(schedstat.c_str(), nullptr, 10);
    cost->voluntarySwitches = statusField(status, "\nvoluntary_ctxt_switches:");
    cost->involuntarySwitches = statusField(status, "nonvoluntary_ctxt_switches:");
    return true;
}

bool isBlockedIn(pid_t tid, BlockedIn where, const void* lo, const void* hi) {
    if (taskState(tid) != 'S') return false;
    // "number arg1 arg2 ...": the call the thread sleeps in, and its first argument.
    std::string text;
    if (!readFile(taskPath(tid, "syscall"), &text)) return false;
    char* rest = nullptr;
    // If the thread has woken since its state was read, the file says "running". That parses as 0,
    // which is neither an epoll nor a futex call, so the answer is false.
    const long number = std::strtol(text.c_str(), &rest, 10);
    const uintptr_t arg1 = std::strtoull(rest, nullptr, 16);
    if (where == BlockedIn::kEpoll) {
        return number == SYS_epoll_wait || number == SYS_epoll_pwait
#ifdef SYS_epoll_pwait2
               || number == SYS_epoll_pwait2
#endif
                ;
    }
    if (number != SYS_futex) return false;
    if (lo == nullptr) return true;
    // For a futex the first argument is the address waited on. `hi` is one past the end: with
    // 0x1000 to 0x1030, a wait at 0x1028 counts and one on a mutex at 0x1030 does not.
    return arg1 >= reinterpret_cast<uintptr_t>(lo) && arg1 < reinterpret_cast<uintptr_t>(hi);
}

// The state is tested before the deadline, so a thread already blocked succeeds at once. A thread
// that has ended never does, and costs the full limit.
bool waitBlockedIn(pid_t tid, BlockedIn where, const void* lo, const void* hi) {
    const int64_t deadline = nowNs() + kWaitLimitNs;
    for (uint64_t round = 0; !isBlockedIn(tid, where, lo, hi); ++round) {
        if (nowNs() > deadline) return false;
        if (round > 16) sched_yield();
    }
    return true;
}

// Takes its own copy, since it sorts and writeSamples() stores the caller's samples in the order
// measured. Without samples every figure stays 0.
Summary summarize(std::vector<int64_t> samples) {
    Summary s;
    s.count = samples.size();
    if (samples.empty()) return s;
    std::sort(samples.begin(), samples.end());
    // Nearest rank: a percentile is a value that was measured.
    auto rank = [&](double q) {
        // With 10 samples, 0.50 gives index 5, the sixth smallest, and 0.99 gives 9.9, cut to 9,
        // the largest. The bound below keeps the index within the samples.
        size_t i = static_cast<size_t>(q * static_cast<double>(samples.size()));
        return static_cast<double>(samples[std::min(i, samples.size() - 1)]);
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.min = static_cast<double>(samples.front());
    s.max = static_cast<double>(samples.back());
    return s;
}

void reportLatency(benchmark::State& state, const std::vector<int64_t>& samples,
                   const std::string& sampleName) {
    const Summary s = summarize(samples);
    state.counters["p50_ns"] = s.p50;
    state.counters["p99_ns"] = s.p99;
    state.counters["min_ns"] = s.min;
    state.counters["max_ns"] = s.max;
    state.counters["samples"] = static_cast<double>(s.count);
    state.SetIterationTime(s.p50 * 1e-9);
    writeSamples(sampleName, samples);
}

// ---- bare sockets ----

SeqPacketPair::SeqPacketPair(bool growSendBuffer) {
    int fds[2];
    // On failure both descriptors stay -1: ok() is false and the destructor closes nothing.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    mReader = fds[0];
    mWriter = fds[1];
    if (growSendBuffer) {
        // The service's sizing: forced past the system's limit where allowed.
        const int bytes = 8 << 20;
        // The forced option needs CAP_NET_ADMIN. Without it the plain one is used, which the
        // kernel silently caps at its wmem_max.
        if (setsockopt(mWriter, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof(bytes)) != 0) {
            setsockopt(mWriter, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        }
    }
}

SeqPacketPair::~SeqPacketPair() {
    if (mReader >= 0) close(mReader);
    if (mWriter >= 0) close(mWriter);
}

bool SeqPacketPair::send(const ASensorEvent& event) const {
    // A record goes whole or not at all. MSG_NOSIGNAL turns a closed peer into a failed send,
    // where SIGPIPE would end the process.
    return ::send(mWriter, &event, sizeof(event), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(sizeof(event));
}

// Linux doubles the size it is given for its own bookkeeping, so a forced 8'388'608 reads back as
// 16'777'216.
int SeqPacketPair::sendBufferBytes() const {
    int bytes = 0;
    socklen_t length = sizeof(bytes);
    getsockopt(mWriter, SOL_SOCKET, SO_SNDBUF, &bytes, &length);
    return bytes;
}

EpollWait::EpollWait(int fd) {
    mEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (mEpoll < 0) return;
    epoll_event event{};
    // Without EPOLLET the watch is level-triggered: wait() returns at once as long as unread input
    // remains, so a reader must drain the socket to sleep again.
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        close(mEpoll);
        mEpoll = -1;
    }
}

EpollWait::~EpollWait() {
    if (mEpoll >= 0) close(mEpoll);
}

bool EpollWait::wait(int timeoutMs) const {
    epoll_event event{};
    for (;;) {
        const int n = epoll_wait(mEpoll, &event, 1, timeoutMs);
        // A signal does not end the wait; it begins again with the full timeout.
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

Handoff::Handoff() {
    pthread_mutex_init(&mLock, nullptr);
    pthread_cond_init(&mCond, nullptr);
}

Handoff::~Handoff() {
    pthread_mutex_destroy(&mLock);
    pthread_cond_destroy(&mCond);
}

void Handoff::put(int32_t value) {
    pthread_mutex_lock(&mLock);
    // There is one slot, not a queue: after put(5) and put(7) with no take between, two takes
    // succeed and both give 7.
    mSlot = value;
    ++mPending;
    pthread_cond_signal(&mCond);
    pthread_mutex_unlock(&mLock);
}

bool Handoff::take(int32_t* value) {
    pthread_mutex_lock(&mLock);
    while (mPending == 0 && !mStopped) pthread_cond_wait(&mCond, &mLock);
    // Pending values are still handed out after stop(); false comes only when none are left, and
    // then `value` is untouched.
    const bool got = mPending > 0;
    if (got) {
        --mPending;
        *value = mSlot;
    }
    pthread_mutex_unlock(&mLock);
    return got;
}

void Handoff::stop() {
    pthread_mutex_lock(&mLock);
    mStopped = true;
    pthread_cond_broadcast(&mCond);
    pthread_mutex_unlock(&mLock);
}

void Gate::open(int trial) {
    std::lock_guard<std::mutex> lock(mLock);
    mTrial = trial;
    mCond.notify_all();
}

bool Gate::waitOpen(int trial) {
    std::unique_lock<std::mutex> lock(mLock);
    // The comparison lets a late thread through: one waiting for trial 2 passes when trial 3 is
    // already open. Once shut, the result is false even for an opened trial.
    mCond.wait(lock, [&] { return mShut || mTrial >= trial; });
    return !mShut;
}

void Gate::shut() {
    std::lock_guard<std::mutex> lock(mLock);
    mShut = true;
    mCond.notify_all();
}

bool waitAtLeast(const std::atomic<int>& flag, int target) {
    const int64_t deadline = nowNs() + kWaitLimitNs;
    // The acquire load pairs with the release stores in TrialReader, so what the thread wrote
    // before raising the flag can be read after this returns true.
    for (uint64_t round = 0; flag.load(std::memory_order_acquire) < target; ++round) {
        // The clock is read only on every 1024th round, beginning with round 0, which keeps the
        // polling cheap.
        if ((round & 1023) == 0 && nowNs() > deadline) return false;
        relax(round);
    }
    return true;
}

TrialReader::TrialReader(Gate* gate, int trials, Read read)
    : mReturned(static_cast<size_t>(trials)), mValues(static_cast<size_t>(trials)) {
    // The result vectors have their full size before the thread starts and are never resized, so
    // it can fill one element while others read finished ones.
    mThread = std::thread([this, gate, trials, read] {
        mTid.store(currentTid());
        for (int i = 0; i < trials && (gate == nullptr || gate->waitOpen(i)); ++i) {
            // Armed means about to read, not yet asleep in it; waitBlockedIn() on tid() can tell
            // the latter.
            mArmed.store(i, std::memory_order_release);
            mValues[static_cast<size_t>(i)] = read();
            mReturned[static_cast<size_t>(i)] = nowNs();
            // Stored last, so that whoever sees trial i done also sees its value and return time.
            mDone.store(i, std::memory_order_release);
        }
    });
}

// Waits for the thread to finish, so the gate must by then be shut or opened for the last trial,
// and a blocked read released.
TrialReader::~TrialReader() { join(); }

pid_t TrialReader::tid() const {
    while (mTid.load() == 0) sched_yield();
    return mTid.load();
}

bool TrialReader::waitArmed(int trial) const { return waitAtLeast(mArmed, trial); }
bool TrialReader::waitDone(int trial) const { return waitAtLeast(mDone, trial); }

void TrialReader::join() {
    if (mThread.joinable()) mThread.join();
}

int seqPacketCapacity(bool growSendBuffer) {
    SeqPacketPair pair(growSendBuffer);
    if (!pair.ok()) return -1;
    const ASensorEvent event = lightEvent(1.0f);
    // Nothing reads from the pair, so the count of accepted sends is its capacity.
    int count = 0;
    // Bounded: far past what any buffer here holds.
    while (count < 1'000'000 && pair.send(event)) ++count;
    return count;
}

ASensorEvent lightEvent(float lux) {
    ASensorEvent event{};
    event.version = sizeof(ASensorEvent);
    event.sensor = 1;
    event.type = ASENSOR_TYPE_LIGHT;
    event.timestamp = nowNs();
    event.light = lux;
    return event;
}

// ---- the library ----

LibraryRig::~LibraryRig() { stop(); }

bool LibraryRig::startOrSkip(benchmark::State& state, bool deliverOnEnable) {
    std::string error;
    if (start(deliverOnEnable, &error)) return true;
    state.SkipWithError(error.c_str());
    return false;
}

bool LibraryRig::prepareOrSkip(benchmark::State& state, bool deliverOnEnable) {
    std::string error;
    if (prepare(deliverOnEnable, &error)) return true;
    state.SkipWithError(error.c_str());
    return false;
}

bool LibraryRig::prepare(bool deliverOnEnable, std::string* error) {
    android::setServiceManagerAvailable(true);
    mService = new alstest::TestSensorService();
    mService->setDeliverOnEnable(deliverOnEnable);
    if (!mService->registerService()) {
        *error = "the host sensor service could not be registered";
        return false;
    }
    mSensor = static_cast<NativeLightSensor*>(getSensor());
    return true;
}

bool LibraryRig::start(bool deliverOnEnable, std::string* error) {
    if (!prepare(deliverOnEnable, error)) return false;
    // Listed before ALSRun, so that the worker can be told from the threads already there.
    const std::vector<pid_t> before = taskIds();
    if (mSensor->ALSRun(false) != 0) {
        *error = "ALSRun failed";
        return false;
    }
    const int64_t deadline = nowNs() + kWaitLimitNs;
    while (mService->enabledConnections() != 1) {
        if (nowNs() > deadline) {
            *error = "the light sensor was never enabled";
            return false;
        }
        sleepForNs(100'000);
    }
    // The worker is the one thread that ALSRun added.
    const std::set<pid_t> old(before.begin(), before.end());
    std::vector<pid_t> added;
    for (pid_t tid : taskIds()) {
        if (old.count(tid) == 0) added.push_back(tid);
    }
    // With several new threads the worker could not be picked out, and pinning and cost readings
    // would concern the wrong one.
    if (added.size() != 1) {
        *error = "expected one new thread after ALSRun, found " + std::to_string(added.size());
        return false;
    }
    mWorkerTid = added.front();
    if (!waitBlockedIn(mWorkerTid, BlockedIn::kEpoll)) {
        *error = "the worker never blocked in its poll";
        return false;
    }
    return true;
}

// The sensor is cleaned up and deleted while its service still exists; then the service is
// withdrawn. Each pointer is cleared, so the destructor may follow an explicit stop() or a start()
// that failed halfway. Pointers from sensor() and peers must not be used afterwards.
void LibraryRig::stop() {
    if (mSensor != nullptr) {
        mSensor->ALSCleanup();
        delete mSensor;
        mSensor = nullptr;
    }
    if (mService != nullptr) {
        mService->unregisterService();
        mService->hangUpAll();
        mService.clear();
    }
    mWorkerTid = 0;
}

int64_t LibraryRig::acknowledged() const {
    int64_t count = 0;
    for (const alshost::ConnectionCall& call : mService->calls()) {
        // One call may acknowledge several events, so the values are summed: calls of 16 and 4
        // give 20, not 2.
        if (call.kind == alshost::ConnectionCall::kAck) count += call.value;
    }
    return count;
}

void quietLog() {
    __android_log_set_logger(countLine);
    // The lowest ordinary priority, so that verbose and debug lines reach the counter too.
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

int loggedLines() { return sLoggedLines.load(std::memory_order_relaxed); }

}  // namespace alsbench
