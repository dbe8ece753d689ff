/*
 * Runs a child process with its stdout and stderr on two pipes and gathers what it writes into two
 * strings. start() forks and keeps the read ends in mOutFd and mErrFd; waitForLines(), collect()
 * and wait() then read through pump(), which closes a pipe at its end and marks it -1. wait() also
 * reaps the child and sets mPid to -1, after which sendSignal() and the destructor leave that pid
 * alone. runProgram() goes through the whole sequence in one call.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace alsprocess {

namespace {

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
    const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll() wait without end, so a deadline already past counts as
    // 0.
    return left < 0 ? 0 : static_cast<int>(left);
}

Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// This process's environment with `overrides` (NAME=VALUE) in place of the variables they
// name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged(overrides.begin(), overrides.end());
    for (char** e = environ; *e != nullptr; ++e) {
        const char* eq = std::strchr(*e, '=');
        const std::string name(*e, eq == nullptr ? std::strlen(*e) : static_cast<size_t>(eq - *e));
        // Compares with the "=" included: an override PATH=/x drops the inherited PATH=/bin but
        // keeps PATHS=1.
        const bool overridden = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return o.rfind(name + "=", 0) == 0;
        });
        if (!overridden) merged.emplace_back(*e);
    }
    return merged;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (mPid > 0) {
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }
    if (mOutFd >= 0) close(mOutFd);
    if (mErrFd >= 0) close(mErrFd);
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment,
                         const std::optional<Identity>& as) {
    int out[2], err[2];
    // The program gets the dup2() copies on 1 and 2, which lose the close-on-exec flag; the
    // original ends go at the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // The strings and pointer arrays are built before the fork, as allocating memory after it is
    // not async-signal-safe. The pointers are taken once argvText is complete, since a later
    // insertion could move the strings.
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cannotBecome = as ? "cannot run as uid " + std::to_string(as->uid) +
                                                     ", gid " + std::to_string(as->gid) + "\n"
                                        : "";

    mPid = fork();
    if (mPid == 0) {
        // The child: only async-signal-safe calls until exec.
        const int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The groups and gid first: once the uid is dropped they cannot be changed.
        if (as && (setgroups(as->groups.size(), as->groups.data()) != 0 || setgid(as->gid) != 0 ||
                   setuid(as->uid) != 0)) {
            (void)!write(STDERR_FILENO, cannotBecome.data(), cannotBecome.size());
            _exit(126);
        }
        // A test runner may block signals; the program must see its own defaults.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve() comes back only on failure, which the parent sees as status 127 from wait(),
        // not as false from start().
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up its write ends, or read() would not report the end of the output
    // while they stay open.
    close(out[1]);
    close(err[1]);
    if (mPid < 0) {
        close(out[0]);
        close(err[0]);
        return false;
    }
    mOutFd = out[0];
    mErrFd = err[0];
    return true;
}

bool ChildProcess::pump(int timeoutMs) {
    pollfd fds[2];
    nfds_t count = 0;
    if (mOutFd >= 0) fds[count++] = {mOutFd, POLLIN, 0};
    if (mErrFd >= 0) fds[count++] = {mErrFd, POLLIN, 0};
    if (count == 0) return false;
    const int ready = poll(fds, count, timeoutMs);
    // An interrupted poll is no failure: nothing is read this time, and the caller may pump again.
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        // One read for each ready pipe, as poll() vouches for no more than one that does not
        // block.
        const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
        const bool isOut = fds[i].fd == mOutFd;
        if (n > 0) {
            (isOut ? mOut : mErr).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fds[i].fd);
            (isOut ? mOutFd : mErrFd) = -1;
        }
    }
    return mOutFd >= 0 || mErrFd >= 0;
}

bool ChildProcess::waitForLines(size_t lines, double timeoutS) {
    const Clock::time_point deadline = after(timeoutS);
    for (;;) {
        size_t seen = 0;
        // Counts over all of stdout since the start, so `lines` is a total and not an addition. An
        // unfinished last line does not count: "a\nb" holds one.
        for (const char c : mOut) seen += c == '\n' ? 1 : 0;
        if (seen >= lines) return true;
        if (Clock::now() >= deadline) return false;
        if (!pump(std::max(1, msLeft(deadline)))) return false;
    }
}

bool ChildProcess::collect() {
    for (;;) {
        const size_t before = mOut.size() + mErr.size();
        if (!pump(0)) return false;
        if (mOut.size() + mErr.size() == before) return true;
    }
}

void ChildProcess::sendSignal(int signal) {
    // kill() with -1 would signal every process this one may signal, and mPid is -1 before start()
    // and after wait().
    if (mPid > 0) kill(mPid, signal);
}

int ChildProcess::wait(double timeoutS) {
    if (mPid <= 0) return -1;
    const Clock::time_point deadline = after(timeoutS);
    // Reading while waiting keeps the child from blocking on a full pipe and so not ending.
    while (Clock::now() < deadline && pump(std::max(1, msLeft(deadline)))) {
    }
    int status = 0;
    pid_t done = 0;
    // The pipes may close a moment before the child is reapable.
    while ((done = waitpid(mPid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        usleep(1000);
    }
    // waitpid() is tried before the clock is read, so a child found ended at the deadline is not
    // counted as timed out.
    if (done == 0) {
        mTimedOut = true;
        kill(mPid, SIGKILL);
        waitpid(mPid, &status, 0);
    }
    mPid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> ChildProcess::outLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < mOut.size()) {
        size_t end = mOut.find('\n', start);
        // "a\n\nb" gives "a", "" and "b"; a newline at the very end adds no empty line.
        if (end == std::string::npos) end = mOut.size();
        lines.push_back(mOut.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     double timeoutS, const std::vector<std::string>& environment,
                     const std::optional<Identity>& as) {
    RunResult result;
    ChildProcess child;
    if (!child.start(program, args, environment, as)) return result;
    result.status = child.wait(timeoutS);
    result.timedOut = child.timedOut();
    result.out = child.out();
    result.err = child.err();
    result.lines = child.outLines();
    return result;
}

}  // namespace alsprocess
