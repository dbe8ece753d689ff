// What the tests that run als-sensord as a process of its own share: a fixture with a fresh
// folder for the daemon's sockets, the daemon's start until it serves, its log and its end,
// and als-sensorctl against it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SensordSupport.h"
#include "StagedProgram.h"
#include "TestSupport.h"

namespace sensordtest {

// The process tests' tools (ChildProcess, Identity, runProgram, RunResult, StagedProgram), by
// their short names.
using namespace alsprocess;
using alstest::eventually;
using Clock = std::chrono::steady_clock;

// The peer of another user: uid nobody, primary gid `kOtherGid`, and nobody's group as another
// group where a test gives it, which lets it reach a socket of group kNobody and makes it a
// member of that group.
constexpr uid_t kNobody = 65534;
constexpr gid_t kOtherGid = 65533;

class DaemonFixture : public ::testing::Test {
protected:
    // Names the socket in the fresh folder, in ALS_SENSOR_SERVICE too: children inherit it,
    // so clients find the daemon as any client would. With `forOtherUids`, processes of
    // another uid can reach the sockets inside. Called from SetUp.
    void useFolder(bool forOtherUids);

    // Starts als-sensord in *daemon with `--socket` and `args`, and waits until it answers on
    // the socket.
    void startDaemonIn(std::unique_ptr<ChildProcess>* daemon, const std::vector<std::string>& args);
    // The same in mDaemon, which then sets mPid to the process that serves the socket.
    void startServingDaemon(const std::vector<std::string>& args);
    void stopDaemon();
    // Collects mDaemon's stderr so far (the child is pumped only while waited on).
    std::string daemonLog();
    // Whether mDaemon's stderr comes to hold `text` within 30 s.
    bool daemonLogs(const std::string& text);
    // als-sensorctl on the socket.
    RunResult ctl(const std::vector<std::string>& args);

    TempDir mDir;
    std::string mSocket;
    std::unique_ptr<ChildProcess> mDaemon;
    pid_t mPid = -1;
};

}  // namespace sensordtest
