// What the cross-process benchmarks share: client processes (bench/client_main.cpp) that
// report their readings over a pipe, /proc readings of other processes, and a bare service
// socket for the restart baseline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchSupport.h"

namespace alsbench {

// One reading a client process returned, as it reports it (bench/client_main.cpp).
struct ClientReport {
    int64_t returnedNs = 0;  // CLOCK_MONOTONIC, the same clock as nowNs()
    int32_t value = 0;
    int32_t pad = 0;
};
static_assert(sizeof(ClientReport) == 16, "the client writes 16-byte records");

// A folder made with mkdtemp, removed with everything left in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// A child process: stdin and stdout on /dev/null, stderr shared with the bench. Killed and
// reaped when it goes.
class ClientProcess {
public:
    ClientProcess() = default;
    ~ClientProcess();
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Starts `program` with `args`; "{report}" in an argument stands for the report pipe's
    // descriptor, "{socket}" and "{ack}" for `socketFd` and `ackFd` as the child sees them.
    // `env` entries (NAME=VALUE) are added to the bench's environment.
    bool start(const std::string& program, std::vector<std::string> args,
               const std::vector<std::string>& env = {}, int socketFd = -1, int ackFd = -1);
    // The next report within `timeoutNs`; false when none came.
    bool nextReport(ClientReport* report, int64_t timeoutNs = kWaitLimitNs);
    // Reports until one carries `value`, within `timeoutNs`.
    bool reportOf(int32_t value, ClientReport* report, int64_t timeoutNs);
    // Drops the reports already waiting, and says how many there were.
    int drainReports();
    void kill();
    // How a child that ended on its own ended ("exit N", "signal N"), waiting up to 100 ms;
    // "running" otherwise.
    std::string howEnded();
    pid_t pid() const { return mPid; }

private:
    pid_t mPid = -1;
    int mReportFd = -1;
};

// The threads of another process.
std::vector<pid_t> processTasks(pid_t pid);
// Every thread of `pid` asleep, its main thread in a futex wait (a reader on a condition
// variable) and every other thread in epoll or poll.
bool clientParked(pid_t pid);
// clientParked, polled until it holds or the wait limit passes.
bool waitClientParked(pid_t pid);
// A thread of this process asleep in poll (the front end's loop).
bool waitPolling(pid_t tid);

// Each thread of `pid` as "tid:STATE:CALL", for an error that says where a client hung.
std::string describeTasks(pid_t pid);

// CPU time and voluntary switches summed over every thread of `pid`.
bool processCost(pid_t pid, TaskCost* cost);
// Resident memory of `pid` in KiB from smaps_rollup: Rss, and of it the anonymous pages.
bool processRss(pid_t pid, long* rssKib, long* anonKib);

// The processes' threads kept to `cpus`.
void pinProcess(pid_t pid, const std::vector<int>& cpus);

// The least a restarting service does for the restart baseline: listens on `path`, and
// writes one light record of the current level to every client that connects.
class BareService {
public:
    BareService() = default;
    ~BareService();
    BareService(const BareService&) = delete;
    BareService& operator=(const BareService&) = delete;
    bool start(const std::string& path, float level);
    // Closes every session (the client sees the hang-up) and removes the socket.
    void stop();

private:
    std::string mPath;
    int mListenFd = -1;
    int mWakeFd = -1;
    std::thread mThread;
};

}  // namespace alsbench
