#include "ProcessSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace alsbench {

namespace {

// Where the child finds the descriptors it is given: high, clear of whatever it opens.
constexpr int kChildReportFd = 100;
constexpr int kChildSocketFd = 101;
// Must stay the highest of the three: start() lifts its copies to this number plus one and above,
// clear of all the targets.
constexpr int kChildAckFd = 102;

std::string taskDir(pid_t pid, pid_t tid) {
    return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
}

// The state letter and the system call a thread of another process sleeps in (-1 if none).
bool taskSleep(pid_t pid, pid_t tid, char* state, long* call) {
    std::string stat, syscallText;
    if (!readFile(taskDir(pid, tid) + "stat", &stat)) return false;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    *state = stat[close + 2];
    if (!readFile(taskDir(pid, tid) + "syscall", &syscallText)) return false;
    *call = std::strtol(syscallText.c_str(), nullptr, 10);
    return true;
}

// Which of these calls a wait ends up in depends on the C library and the architecture, so all
// count as polling.
bool isPollCall(long call) {
    return call == SYS_epoll_wait || call == SYS_epoll_pwait || call == SYS_poll ||
           call == SYS_ppoll
#ifdef SYS_epoll_pwait2
           || call == SYS_epoll_pwait2
#endif
            ;
}

// Takes the first match and skips blanks before the number. A missing key gives 0, the same as a
// real zero.
uint64_t fieldAfter(const std::string& text, const char* key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/als-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) mPath = pattern;
}

ScratchDir::~ScratchDir() {
    // With an error code, a directory that cannot be removed does not throw out of the destructor.
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
}

ClientProcess::~ClientProcess() { kill(); }

// A negative socketFd or ackFd means none is given; both stay the caller's to close, as only
// copies are closed here. True means the fork worked: a program that cannot be executed shows up
// later as "exit 127" from howEnded().
bool ClientProcess::start(const std::string& program, std::vector<std::string> args,
                          const std::vector<std::string>& env, int socketFd, int ackFd) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return false;
    for (std::string& a : args) {
        if (a == "{report}") a = std::to_string(kChildReportFd);
        if (a == "{socket}") a = std::to_string(kChildSocketFd);
        if (a == "{ack}") a = std::to_string(kChildAckFd);
    }
    // Everything the child needs is made before the fork: after it, only async-signal-safe
    // calls until exec.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // These point into argvText, which must not change from here to the exec; envp relies on
    // envText in the same way.
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText(env.begin(), env.end());
    // The inherited environment follows, less the names that env sets. With "A=1" in env, an
    // inherited "A=2" is dropped, while "AB=3" stays because the '=' is part of the comparison.
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq == nullptr ? std::strlen(*e) : static_cast<size_t>(eq - *e));
        bool overridden = false;
        for (const std::string& own : env) overridden = overridden || own.rfind(name + "=", 0) == 0;
        if (!overridden) envText.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Copies above the child's numbers: a source that already had one of them would be left
    // close-on-exec by dup2, and another would be overwritten before it is copied.
    const int sources[3] = {report[1], socketFd, ackFd};
    int lifted[3] = {-1, -1, -1};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0) lifted[i] = fcntl(sources[i], F_DUPFD_CLOEXEC, kChildAckFd + 1);
    }
    // Together with closing the lifted copies below, this leaves the parent no write end; with one
    // open, read() would never see the end of the pipe after the child's death.
    close(report[1]);

    mPid = fork();
    if (mPid == 0) {
        if (devNull >= 0) {
            dup2(devNull, STDIN_FILENO);
            dup2(devNull, STDOUT_FILENO);
        }
        dup2(lifted[0], kChildReportFd);  // dup2 leaves the copy open across exec
        if (lifted[1] >= 0) dup2(lifted[1], kChildSocketFd);
        if (lifted[2] >= 0) dup2(lifted[2], kChildAckFd);
        // The signal mask survives both fork and exec, so signals blocked in the calling thread
        // would stay blocked in the client.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        // Unlike exit(), this runs none of the parent's exit handlers and does not flush its
        // copied stdio buffers a second time.
        _exit(127);
    }
    if (devNull >= 0) close(devNull);
    for (int fd : lifted) {
        if (fd >= 0) close(fd);
    }
    if (mPid < 0) {
        close(report[0]);
        return false;
    }
    mReportFd = report[0];
    return true;
}

bool ClientProcess::nextReport(ClientReport* report, int64_t timeoutNs) {
    const int64_t deadline = nowNs() + timeoutNs;
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(report);
    while (got < sizeof(*report)) {
        const int64_t left = deadline - nowNs();
        if (left <= 0) return false;
        pollfd p{mReportFd, POLLIN, 0};
        // Rounded up, since poll() counts in milliseconds: with 400,000 ns left the division gives
        // 0, and poll would return at once and end the wait before the deadline.
        const int ready = poll(&p, 1, static_cast<int>(left / 1'000'000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(mReportFd, bytes + got, sizeof(*report) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;  // the child is gone
        got += static_cast<size_t>(n);
    }
    return true;
}

// Throws away reports of other values on the way. One deadline covers them all, so a stream of
// unwanted reports cannot stretch the wait.
bool ClientProcess::reportOf(int32_t value, ClientReport* report, int64_t timeoutNs) {
    const int64_t deadline = nowNs() + timeoutNs;
    for (;;) {
        const int64_t left = deadline - nowNs();
        if (left <= 0 || !nextReport(report, left)) return false;
        if (report->value == value) return true;
    }
}

int ClientProcess::drainReports() {
    // Whole reports only: the child writes each in one call, well under the pipe's atomic size.
    int count = 0;
    ClientReport report;
    for (;;) {
        pollfd p{mReportFd, POLLIN, 0};
        // The zero timeout ends the count once the pipe is empty. When the writer is gone and
        // nothing is left, poll() still returns 1, but with POLLHUP and no POLLIN.
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return count;
        if (read(mReportFd, &report, sizeof(report)) != static_cast<ssize_t>(sizeof(report))) {
            return count;
        }
        ++count;
    }
}

// Allows the child about 100 ms to end. Reaping it clears mPid, so kill() cannot signal a process
// that has since got the same number, and a later call answers "not started".
std::string ClientProcess::howEnded() {
    if (mPid <= 0) return "not started";
    int status = 0;
    for (int round = 0; round < 100; ++round) {
        if (waitpid(mPid, &status, WNOHANG) == mPid) {
            mPid = -1;
            if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
            return "exit " + std::to_string(WEXITSTATUS(status));
        }
        sleepForNs(1'000'000);
    }
    return "running";
}

void ClientProcess::kill() {
    if (mPid > 0) {
        ::kill(mPid, SIGKILL);
        // Reaps the child so that no zombie stays behind; SIGKILL cannot be caught, so the wait
        // needs no limit of its own.
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    if (mReportFd >= 0) {
        close(mReportFd);
        mReportFd = -1;
    }
}

std::vector<pid_t> processTasks(pid_t pid) {
    return tasksIn("/proc/" + std::to_string(pid) + "/task");
}

// Parked means the main thread, whose id equals the pid, sleeps in a futex and every other thread
// in a poll call. With pid 50, tasks 50 and 51 can qualify; 50 alone cannot, as the second thread
// is not there yet.
bool clientParked(pid_t pid) {
    const std::vector<pid_t> tasks = processTasks(pid);
    if (tasks.size() < 2) return false;
    for (pid_t tid : tasks) {
        char state = 0;
        long call = -1;
        if (!taskSleep(pid, tid, &state, &call) || state != 'S') return false;
        if (tid == pid ? call != SYS_futex : !isPollCall(call)) return false;
    }
    return true;
}

bool waitClientParked(pid_t pid) {
    const int64_t deadline = nowNs() + kWaitLimitNs;
    for (uint64_t round = 0; !clientParked(pid); ++round) {
        if (nowNs() > deadline) return false;
        // The first 17 rounds check back to back to catch a thread about to sleep; later ones
        // yield the CPU, which that thread may need to get there.
        if (round > 16) sched_yield();
    }
    return true;
}

// A failed read counts as not yet asleep, so a thread that has ended gives false only after the
// full wait limit.
bool waitPolling(pid_t tid) {
    const pid_t self = getpid();
    const int64_t deadline = nowNs() + kWaitLimitNs;
    for (uint64_t round = 0;; ++round) {
        char state = 0;
        long call = -1;
        if (taskSleep(self, tid, &state, &call) && state == 'S' && isPollCall(call)) return true;
        if (nowNs() > deadline) return false;
        if (round > 16) sched_yield();
    }
}

// Text for error messages, as id:state:call; thread 51 asleep in call 7 gives "51:S:7". A thread
// whose stat cannot be read shows '?' and -1.
std::string describeTasks(pid_t pid) {
    std::string text;
    for (pid_t tid : processTasks(pid)) {
        char state = '?';
        long call = -1;
        taskSleep(pid, tid, &state, &call);
        text += (text.empty() ? "" : " ") + std::to_string(tid) + ":" + state + ":" +
                std::to_string(call);
    }
    return text.empty() ? "gone" : text;
}

bool processCost(pid_t pid, TaskCost* cost) {
    *cost = TaskCost();
    const std::vector<pid_t> tasks = processTasks(pid);
    if (tasks.empty()) return false;
    for (pid_t tid : tasks) {
        std::string schedstat, status;
        if (!readFile(taskDir(pid, tid) + "schedstat", &schedstat) ||
            !readFile(taskDir(pid, tid) + "status", &status)) {
            return false;
        }
        cost->cpuNs += std::strtoull(schedstat.c_str(), nullptr, 10);
        cost->voluntarySwitches += fieldAfter(status, "\nvoluntary_ctxt_switches:");
        cost->involuntarySwitches += fieldAfter(status, "nonvoluntary_ctxt_switches:");
    }
    return true;
}

bool processRss(pid_t pid, long* rssKib, long* anonKib) {
    std::string text;
    if (!readFile("/proc/" + std::to_string(pid) + "/smaps_rollup", &text)) return false;
    *rssKib = static_cast<long>(fieldAfter(text, "\nRss:"));
    *anonKib = static_cast<long>(fieldAfter(text, "\nAnonymous:"));
    return *rssKib > 0;
}

// Affinity belongs to each thread on Linux, so pinning the main thread alone would leave those
// already running where they were.
void pinProcess(pid_t pid, const std::vector<int>& cpus) {
    for (pid_t tid : processTasks(pid)) pinThread(tid, cpus);
}

BareService::~BareService() { stop(); }

bool BareService::start(const std::string& path, float level) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating null must fit too: sun_path has 108 bytes on Linux, so 107 characters pass
    // and 108 are refused.
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    mPath = path;
    mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mListenFd < 0 || mWakeFd < 0 ||
        bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(mListenFd, SOMAXCONN) != 0) {
        stop();
        return false;
    }
    // The socket already listens at this point, so a client may connect as soon as start()
    // returns; it queues until the thread accepts it.
    mThread = std::thread([this, level] {
        std::vector<int> sessions;
        const ASensorEvent record = lightEvent(level);
        for (;;) {
            pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {mListenFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            // Tested before the listener, so a stop wins over connections still waiting.
            if (fds[0].revents != 0) break;
            // Takes every queued connection. The listener has to be non-blocking: accept4 then
            // fails on an empty queue, where a blocking one would hold the thread out of stop()'s
            // reach.
            for (;;) {
                const int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                ::send(fd, &record, sizeof(record), MSG_DONTWAIT | MSG_NOSIGNAL);
                // Kept open until the thread ends, as closing it now would look like a hang-up to
                // the client.
                sessions.push_back(fd);
            }
        }
        for (int fd : sessions) close(fd);
    });
    return true;
}

// Joins before closing, because the thread still polls both descriptors. Each part checks its own
// state, so this also clears up after a start() that failed halfway, and a second call does
// nothing.
void BareService::stop() {
    if (mThread.joinable()) {
        const uint64_t one = 1;
        (void)!::write(mWakeFd, &one, sizeof(one));
        mThread.join();
    }
    if (mListenFd >= 0) {
        close(mListenFd);
        unlink(mPath.c_str());
        mListenFd = -1;
    }
    if (mWakeFd >= 0) {
        close(mWakeFd);
        mWakeFd = -1;
    }
}

}  // namespace alsbench
