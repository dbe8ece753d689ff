// What the benchmarks share: pass sizes, clocks, /proc readings, sample summaries, bare
// socket pairs like the service's, and a running library with its host sensor service.
#pragma once

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NativeLightSensor.h"
#include "TestPeer.h"
#include "TestSensorService.h"

namespace alsbench {

// How long a run is: the full pass, the short one, or the very short one CI runs.
enum class Pass { kFull, kQuick, kCi };
void setPass(Pass pass);
Pass pass();
template <typename T>
T byPass(T full, T quick, T ci) {
    return pass() == Pass::kFull ? full : pass() == Pass::kQuick ? quick : ci;
}

// Where raw samples go (one value per line, for the plot); empty means nowhere.
void setSampleDir(const std::string& dir);
void writeSamples(const std::string& name, const std::vector<int64_t>& samples);

constexpr int kEventBytes = static_cast<int>(sizeof(ASensorEvent));
// Every wait in the benchmarks ends by then at the latest, so a lost event cannot hang a run.
constexpr int64_t kWaitLimitNs = 2'000'000'000;
// Time left between seeing every thread parked and the write, the same for every figure.
constexpr int64_t kSettleNs = 20'000;

int64_t nowNs();  // CLOCK_MONOTONIC
pid_t currentTid();
void spinFor(int64_t ns);
void sleepForNs(int64_t ns);
// A step of a polling wait: a pause, and a yield now and then so that a small machine's
// other threads run.
void relax(uint64_t round);

// The processors this process may use, as it started.
const std::vector<int>& usableCpus();
// Keeps a thread of this process to `cpus`.
void pinThread(pid_t tid, const std::vector<int>& cpus);

// ---- /proc ----
// A whole file's text (a /proc file, for one): false when it cannot be read.
bool readFile(const std::string& path, std::string* text);

std::vector<pid_t> taskIds();
// The thread ids in a /proc/PID/task folder.
std::vector<pid_t> tasksIn(const std::string& folder);
int threadCount();
int fdCount();
long rssKib();
struct TaskCost {
    uint64_t cpuNs = 0;  // time on a processor, from schedstat
    uint64_t voluntarySwitches = 0;
    uint64_t involuntarySwitches = 0;
};
bool taskCost(pid_t tid, TaskCost* cost);

// Where a thread is blocked: the thread is asleep in the named call. For a futex, `lo`..`hi`
// bounds the address it waits on (a condition variable), so a wait for a mutex on the way
// does not count.
enum class BlockedIn { kFutex, kEpoll };
bool isBlockedIn(pid_t tid, BlockedIn where, const void* lo = nullptr, const void* hi = nullptr);
// Polls isBlockedIn until it holds or the wait limit passes.
bool waitBlockedIn(pid_t tid, BlockedIn where, const void* lo = nullptr, const void* hi = nullptr);

// ---- samples ----
struct Summary {
    size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double min = 0;
    double max = 0;
};
Summary summarize(std::vector<int64_t> samples);

// The counters of subjects measured in turns, one result each with its `first` and `last`
// trials' times: NAME<infix>_p50_ns and _p99_ns of the last, NAME_first_p50_ns,
// NAME_wrong_values (wrongOf(result)), and samples; the iteration's time is the first
// subject's median.
template <typename Result, typename WrongOf>
void reportTurns(benchmark::State& state, const std::vector<std::string>& names,
                 const std::vector<Result>& results, const std::string& infix, WrongOf wrongOf) {
    for (size_t k = 0; k < names.size(); ++k) {
        const Summary last = summarize(results[k].last);
        state.counters[names[k] + infix + "_p50_ns"] = last.p50;
        state.counters[names[k] + infix + "_p99_ns"] = last.p99;
        state.counters[names[k] + "_first_p50_ns"] = summarize(results[k].first).p50;
        state.counters[names[k] + "_wrong_values"] = wrongOf(results[k]);
    }
    state.counters["samples"] = static_cast<double>(results[0].last.size());
    state.SetIterationTime(summarize(results[0].last).p50 * 1e-9);
}
// Counters p50 and p99 (ns), the sample count, and the median as the manual iteration time.
void reportLatency(benchmark::State& state, const std::vector<int64_t>& samples,
                   const std::string& sampleName);

// ---- bare sockets ----
// A non-blocking SOCK_SEQPACKET pair as the service builds it: the writer's send buffer
// raised with SO_SNDBUFFORCE when `growSendBuffer`. Closes both ends when it goes.
class SeqPacketPair {
public:
    explicit SeqPacketPair(bool growSendBuffer = true);
    ~SeqPacketPair();
    SeqPacketPair(const SeqPacketPair&) = delete;
    SeqPacketPair& operator=(const SeqPacketPair&) = delete;
    bool ok() const { return mReader >= 0 && mWriter >= 0; }
    int reader() const { return mReader; }
    int writer() const { return mWriter; }
    // Sends one record without blocking; false when the buffer is full.
    bool send(const ASensorEvent& event) const;
    int sendBufferBytes() const;

private:
    int mReader = -1;
    int mWriter = -1;
};

// An epoll set watching one descriptor for input, as the library's looper does.
class EpollWait {
public:
    explicit EpollWait(int fd);
    ~EpollWait();
    EpollWait(const EpollWait&) = delete;
    EpollWait& operator=(const EpollWait&) = delete;
    bool ok() const { return mEpoll >= 0; }
    // Blocks until input or `timeoutMs` passes: true when input waits.
    bool wait(int timeoutMs) const;

private:
    int mEpoll = -1;
};

// ---- threads of a trial ----
// The least two-thread handoff: a value handed to waiters on a mutex and a condition
// variable, with a count of values not yet taken so that no wake-up is lost.
class Handoff {
public:
    Handoff();
    ~Handoff();
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;
    void put(int32_t value);    // signals one waiter
    bool take(int32_t* value);  // waits for a value; false once stopped
    void stop();                // releases every waiter for good
    const void* condBegin() const { return &mCond; }
    const void* condEnd() const { return &mCond + 1; }

private:
    pthread_mutex_t mLock;
    pthread_cond_t mCond;
    int mPending = 0;       // guarded by mLock
    int32_t mSlot = 0;      // guarded by mLock
    bool mStopped = false;  // guarded by mLock
};

// Lets client threads into one trial at a time, so that none reads twice in a trial.
class Gate {
public:
    void open(int trial);
    bool waitOpen(int trial);  // false once shut
    void shut();

private:
    std::mutex mLock;
    std::condition_variable mCond;
    int mTrial = -1;     // guarded by mLock
    bool mShut = false;  // guarded by mLock
};

// A client thread: for each trial it passes the gate, arms, reads once, and notes when the
// read returned and what it gave. Without a gate it reads again at once: for a reader that
// only the event itself wakes, so that it has slept as long as the threads it is compared
// with.
class TrialReader {
public:
    using Read = std::function<int32_t()>;
    TrialReader(Gate* gate, int trials, Read read);
    ~TrialReader();
    TrialReader(const TrialReader&) = delete;
    TrialReader& operator=(const TrialReader&) = delete;
    pid_t tid() const;
    bool waitArmed(int trial) const;
    bool waitDone(int trial) const;
    bool isDone(int trial) const { return mDone.load(std::memory_order_acquire) >= trial; }
    int64_t returnedAt(int trial) const { return mReturned[static_cast<size_t>(trial)]; }
    int32_t value(int trial) const { return mValues[static_cast<size_t>(trial)]; }
    void join();

private:
    std::vector<int64_t> mReturned;
    std::vector<int32_t> mValues;
    std::atomic<int> mArmed{-1};
    std::atomic<int> mDone{-1};
    std::atomic<pid_t> mTid{0};
    std::thread mThread;
};

// Waits until `flag` reaches `target`, within the wait limit.
bool waitAtLeast(const std::atomic<int>& flag, int target);

// How many records fit into a pair's buffers before a send would block.
int seqPacketCapacity(bool growSendBuffer);

ASensorEvent lightEvent(float lux);

}  // namespace alsbench

namespace alsbench {

// The library running against a fresh host sensor service registered as "sensorservice".
class LibraryRig {
public:
    LibraryRig() = default;
    ~LibraryRig();
    LibraryRig(const LibraryRig&) = delete;
    LibraryRig& operator=(const LibraryRig&) = delete;

    // Registers the service, builds the instance, calls ALSRun and waits until the light
    // sensor is enabled and the worker is blocked in its poll. Sets `error` on failure.
    bool start(bool deliverOnEnable, std::string* error);
    // Registers the service and builds the instance, without starting it.
    bool prepare(bool deliverOnEnable, std::string* error);
    // start() and prepare(), or the benchmark skipped with their error.
    bool startOrSkip(benchmark::State& state, bool deliverOnEnable);
    bool prepareOrSkip(benchmark::State& state, bool deliverOnEnable);
    void stop();

    NativeLightSensor* sensor() const { return mSensor; }
    alstest::TestSensorService* service() const { return mService.get(); }
    NativeLightSensorTestPeer peer() const { return NativeLightSensorTestPeer(mSensor); }
    pid_t workerTid() const { return mWorkerTid; }
    // Acknowledgements the service recorded since its calls were last cleared.
    int64_t acknowledged() const;

private:
    android::sp<alstest::TestSensorService> mService;
    NativeLightSensor* mSensor = nullptr;
    pid_t mWorkerTid = 0;
};

// Installs a liblog logger that only counts lines, so that terminal output is not timed.
void quietLog();
int loggedLines();

}  // namespace alsbench
