#include "DaemonFixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

namespace sensordtest {

void DaemonFixture::useFolder(bool forOtherUids) {
    ASSERT_FALSE(mDir.path().empty());
    if (forOtherUids) {
        ASSERT_EQ(0, chmod(mDir.path().c_str(), 0755));
    }
    mSocket = mDir.path() + "/sensorservice";
    setenv("ALS_SENSOR_SERVICE", mSocket.c_str(), 1);
}

void DaemonFixture::startDaemonIn(std::unique_ptr<ChildProcess>* daemon,
                                  const std::vector<std::string>& args) {
    // A killed daemon leaves its control socket behind, which the new one replaces.
    const std::string control = mSocket + ".ctl";
    struct stat before {};
    const bool stale = lstat(control.c_str(), &before) == 0;
    *daemon = std::make_unique<ChildProcess>();
    std::vector<std::string> all{"--socket", mSocket};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_TRUE((*daemon)->start(ALS_SENSORD_PATH, all));
    ASSERT_TRUE(
            eventually([&] { return RawClient(mSocket).connected(); }, std::chrono::seconds(30)))
            << "the daemon never served";
    // The control socket is put in place just after the service socket: a test that looks at
    // it, or runs als-sensorctl, as soon as the service answers could find none (or the stale
    // one) on a busy machine.
    ASSERT_TRUE(eventually(
            [&] {
                struct stat now {};
                return lstat(control.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) &&
                       (!stale || now.st_ino != before.st_ino);
            },
            std::chrono::seconds(30)))
            << "the daemon's control socket never came";
}

void DaemonFixture::startServingDaemon(const std::vector<std::string>& args) {
    startDaemonIn(&mDaemon, args);
    // A fatal assertion returns only from the function it stands in, so without this check a
    // failed start would go on to the pid lookup.
    if (HasFatalFailure()) return;
    mPid = servingPid(mSocket);
    ASSERT_GT(mPid, 0);
}

void DaemonFixture::stopDaemon() {
    mDaemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, mDaemon->wait(30));
}

std::string DaemonFixture::daemonLog() {
    // The line count is out of reach: the wait just pumps the pipes for up to 0.05 s.
    mDaemon->waitForLines(std::numeric_limits<size_t>::max(), 0.05);
    return mDaemon->err();
}

bool DaemonFixture::daemonLogs(const std::string& text) {
    return eventually([&] { return daemonLog().find(text) != std::string::npos; },
                      std::chrono::seconds(30));
}

RunResult DaemonFixture::ctl(const std::vector<std::string>& args) {
    // als-sensorctl takes the daemon's socket path and itself adds ".ctl".
    std::vector<std::string> all{"--socket", mSocket};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(ALS_SENSORCTL_PATH, all, 30);
}

}  // namespace sensordtest
