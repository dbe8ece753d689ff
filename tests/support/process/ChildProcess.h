// Runs a program with its output captured, and never waits on it for ever.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace alsprocess {

// Whom a child runs as: its uid, gid and other groups, taken in the child between the fork and
// the exec (which needs root).
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts `program` with `args`, stdin from /dev/null, with `environment` (NAME=VALUE
    // entries) over the inherited variables, and as `as` when given. False when it cannot be
    // started; a child that cannot take `as` says so on its stderr and exits 126.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {},
               const std::optional<Identity>& as = std::nullopt);

    // Collects output until stdout holds `lines` lines or `timeoutS` passes; true if it does.
    bool waitForLines(size_t lines, double timeoutS);

    // Takes in what the child has written so far without waiting; false once both pipes are
    // closed. For a test that follows hundreds of children from one thread.
    bool collect();

    // Sends `signal` to the child.
    void sendSignal(int signal);

    // Collects output until the child ends or `timeoutS` passes (then it is killed, and
    // timedOut() says so). Returns the exit status, or 128 + the signal that ended it.
    int wait(double timeoutS);

    bool timedOut() const { return mTimedOut; }
    // Whether both of the child's output pipes have closed (it has ended, or closed them).
    bool outputClosed() const { return mOutFd < 0 && mErrFd < 0; }
    const std::string& out() const { return mOut; }
    const std::string& err() const { return mErr; }
    std::vector<std::string> outLines() const;

private:
    // Reads what is ready on either pipe within `timeoutMs`; false once both are closed.
    bool pump(int timeoutMs);

    pid_t mPid = -1;
    int mOutFd = -1;
    int mErrFd = -1;
    bool mTimedOut = false;
    std::string mOut;
    std::string mErr;
};

// Runs a program to its end (killed after `timeoutS`).
struct RunResult {
    int status = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
    std::vector<std::string> lines;  // stdout's lines
};
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     double timeoutS = 20, const std::vector<std::string>& environment = {},
                     const std::optional<Identity>& as = std::nullopt);

}  // namespace alsprocess
