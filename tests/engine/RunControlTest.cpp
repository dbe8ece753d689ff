// Start, pause, resume and stop, and the sensor switch.
#include <android/log.h>

#include <cerrno>
#include <thread>

#include "TestSupport.h"
#include "seams/thread.h"
#include "sensor/SensorEventQueue.h"

namespace {

using alshost::ConnectionCall;
using alstest::AlsTest;
using alstest::eventually;
using alstest::LogCapture;

// Drives the sensor's worker thread through start, pause, resume and stop, and checks each step
// against the peer's status, the captured log and the connection calls recorded by the host
// service. The worker switches the sensor on and off from its own thread, so these tests poll with
// eventually before they read the service's counters. SensorControlTest has no worker: it hands
// the peer a queue and calls SensorControl itself, so its call list can be read straight away.
// countCalls serves both, picking one kind of call out of the list.
int countCalls(const std::vector<ConnectionCall>& calls, ConnectionCall::Kind kind) {
    int n = 0;
    for (const ConnectionCall& call : calls) n += call.kind == kind ? 1 : 0;
    return n;
}

class RunControlTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        // Set before the test body, so the property already holds 1 when a worker first starts.
        alstest::setDebugProperty("1");
    }
};

TEST_F(RunControlTest, TwoRunsStartOneWorker) {
    ASSERT_EQ(0, sensor()->ALSRun(false));
    // The second run is accepted with 0 but must change nothing: one thread, one connection and
    // the same running state, as the counts below show.
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    EXPECT_EQ(1, LogCapture::count("ALSRun: Trying to create a new thread", ANDROID_LOG_INFO));
    EXPECT_EQ(1, mService->connectionRequests());
    EXPECT_EQ(NativeLightSensor::kThreadRunning, peer().status());
}

TEST_F(RunControlTest, RunWhilePausedResumesTheWorkerWithoutANewThread) {
    startAndWaitEnabled();
    // The status is paused as soon as this call returns, while the switch-off comes later from the
    // worker, so only the latter is waited for.
    ASSERT_EQ(0, sensor()->ALSDeRegister());
    EXPECT_EQ(NativeLightSensor::kThreadPaused, peer().status());
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }))
            << "a pause switches the sensor off";
    ASSERT_EQ(0, sensor()->ALSRun(false));
    EXPECT_EQ(NativeLightSensor::kThreadRunning, peer().status());
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    // Both counts span the two runs. They stay at 1 because the paused worker keeps its thread and
    // connection, and the second enable goes over that same connection.
    EXPECT_EQ(1, LogCapture::count("ALSRun: Trying to create a new thread"));
    EXPECT_EQ(1, mService->connectionRequests());
    const std::vector<ConnectionCall> calls = mService->calls();
    EXPECT_EQ(2, countCalls(calls, ConnectionCall::kEnable));
    EXPECT_EQ(1, countCalls(calls, ConnectionCall::kDisable));
}

TEST_F(RunControlTest, CleanupWithoutAWorkerReturnsAtOnce) {
    EXPECT_EQ(0, sensor()->ALSCleanup());
    EXPECT_EQ(NativeLightSensor::kThreadStopped, peer().status());
    EXPECT_EQ(0, mService->connectionRequests());
}

TEST_F(RunControlTest, CleanupWhilePausedEndsAndJoinsTheWorker) {
    startAndWaitEnabled();
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    // The worker is waiting for a resume here, so the stop has to release it from the pause before
    // it can be joined.
    EXPECT_EQ(0, sensor()->ALSCleanup());
    // Returned only once the worker had run its exit steps.
    EXPECT_FALSE(peer().workerActive());
    EXPECT_FALSE(peer().threadRunning());
    EXPECT_EQ(NativeLightSensor::kThreadStopped, peer().status());
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: Exiting the thread"));
    EXPECT_TRUE(eventually([&] { return mService->liveConnections() == 0; }));
}

TEST_F(RunControlTest, StopThenStartRunsAFreshWorker) {
    startAndWaitEnabled();
    sensor()->ALSCleanup();
    startAndWaitEnabled();
    // Totals for the whole test, one per worker: a stop gives up the connection, so the second
    // worker has to ask for its own.
    EXPECT_EQ(2, LogCapture::count("ALSRun: Trying to create a new thread"));
    EXPECT_EQ(2, mService->connectionRequests());
}

TEST_F(RunControlTest, CleanupRightAfterRunStillEndsTheNewWorker) {
    // The worker may not have taken mThreadRunning yet when the stop comes.
    for (int i = 0; i < 200; ++i) {
        // Repeated 200 times because the outcome depends on how far the new thread has got. Each
        // cycle reuses the same instance, so a worker left over from one would spoil the next.
        ASSERT_EQ(0, sensor()->ALSRun(false));
        ASSERT_EQ(0, sensor()->ALSCleanup());
        ASSERT_FALSE(peer().workerActive()) << "cycle " << i;
    }
}

TEST_F(RunControlTest, ThreadCreationFailureIsReportedAndLeavesTheStateStopped) {
    // Thread creation fails with EAGAIN for the run below, and must work again by the last start
    // of this test.
    platform_fail_thread_creation(1, EAGAIN);
    EXPECT_EQ(-1, sensor()->ALSRun(false));
    EXPECT_EQ(NativeLightSensor::kThreadStopped, peer().status());
    EXPECT_FALSE(peer().workerActive());
    EXPECT_EQ(1,
              LogCapture::count("ALSRun: Failed to start the control thread", ANDROID_LOG_ERROR));
    // A read does not wait for a worker that never started; a later run starts one.
    EXPECT_EQ(0, sensor()->ALSReadSensor());
    EXPECT_EQ(0, sensor()->ALSCleanup());
    startAndWaitEnabled();
}

TEST_F(RunControlTest, PauseBeforeTheFirstRunStillLetsRunStartAWorker) {
    // With no worker the pause still records its state. The next run must not take that for a
    // worker to resume, or no thread would ever start.
    sensor()->ALSDeRegister();
    EXPECT_EQ(NativeLightSensor::kThreadPaused, peer().status());
    startAndWaitEnabled();
    EXPECT_EQ(NativeLightSensor::kThreadRunning, peer().status());
}

TEST_F(RunControlTest, InvalidRunStateEndsTheWorker) {
    startAndWaitEnabled();
    // The state is forced in place, and no cleanup follows before the check, so the worker has to
    // leave by itself.
    peer().setStatus(7);
    mService->publish(3.0f);  // wakes the worker, whose next check finds the state invalid
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    EXPECT_EQ(1, LogCapture::count("CheckThreadStatus: Invalid thread status!", ANDROID_LOG_ERROR));
}

// The switch, on an instance with no worker: driven from the test thread.
class SensorControlTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        android::sp<android::ISensorServer> server = mService.get();
        mConnection = server->createSensorEventConnection(android::String16());
        ASSERT_NE(nullptr, mConnection);
        mSensorRecord = alshost::SensorLists::light(1, false);
        // The peer gets the address of a fixture member, which therefore has to stay in place
        // until clearQueue.
        peer().setQueue(new android::SensorEventQueue(mConnection), &mSensorRecord);
    }
    void TearDown() override {
        // The queue goes before the connection it was built on. One test has already cleared it by
        // now, so a second clearQueue must do no harm.
        peer().clearQueue();
        mConnection.clear();
        AlsTest::TearDown();
    }

    android::sp<android::ISensorEventConnection> mConnection;
    android::Sensor mSensorRecord;
};

TEST_F(SensorControlTest, EnablesOnceAndSetsTheRateInNanoseconds) {
    sensor()->SensorControl(true);
    sensor()->SensorControl(true);
    const std::vector<ConnectionCall> calls = mService->calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(ConnectionCall::kEnable, calls[0].kind);
    EXPECT_EQ(1, calls[0].handle);
    EXPECT_EQ(ConnectionCall::kRate, calls[1].kind);
    EXPECT_EQ(0, calls[1].value);  // the sampling period starts at 0
    EXPECT_TRUE(peer().sensorEnabled());
}

TEST_F(SensorControlTest, DisablesOnlyWhatIsEnabled) {
    sensor()->SensorControl(false);
    EXPECT_TRUE(mService->calls().empty());
    sensor()->SensorControl(true);
    sensor()->SensorControl(false);
    sensor()->SensorControl(false);
    const std::vector<ConnectionCall> calls = mService->calls();
    // Counted by kind, since switching on also records a rate call and the size of the list would
    // not tell.
    EXPECT_EQ(1, countCalls(calls, ConnectionCall::kEnable));
    EXPECT_EQ(1, countCalls(calls, ConnectionCall::kDisable));
    EXPECT_FALSE(peer().sensorEnabled());
}

TEST_F(SensorControlTest, WithoutAQueueOnlyTheFlagChanges) {
    peer().clearQueue();
    sensor()->SensorControl(true);
    EXPECT_TRUE(peer().sensorEnabled());
    sensor()->SensorControl(false);
    EXPECT_FALSE(peer().sensorEnabled());
    EXPECT_TRUE(mService->calls().empty());
}

}  // namespace
