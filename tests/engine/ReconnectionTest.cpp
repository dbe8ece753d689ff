// The worker after the service hangs up: rebuilt manager, sensor and queue, or a clean end.
#include <android/log.h>

#include <thread>

#include "TestSupport.h"
#include "sensor/ServiceManager.h"

namespace {

// The library's fixture and helpers (AlsTest, eventually, LogCapture, SleepRecorder).
using namespace alstest;
using alshost::SensorLists;
using Reader = AlsTest::Reader;

// The wait after a failed attempt, 2 s. Waits are recorded, not slept: 300 of them make 600 s, far
// beyond what these tests wait for.
constexpr uint64_t kAttemptWaitUs = 2000000;
// The wait between two lookups of a service that is not registered, 250 ms.
constexpr uint64_t kLookupWaitUs = 250000;

class ReconnectionTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        alstest::setDebugProperty("1");
    }
    // Asks whether the worker still runs, not what status it reports; polled through eventually(),
    // since the worker ends on its own thread.
    bool workerEnded() { return !peer().workerActive(); }
};

TEST_F(ReconnectionTest, AServiceThatComesBackAtOnceTakesOneAttempt) {
    startAndWaitEnabled();
    publishAndWait(10.0f);
    EXPECT_EQ(10, sensor()->ALSReadSensor());

    // With this off, enabling the new queue brings no value by itself, so the 20 read at the end
    // can only be the one published there.
    mService->setDeliverOnEnable(false);
    ASSERT_EQ(1, mService->hangUpAll());
    // Request 1 was the start's, request 2 the rebuilt queue's. Waiting for the enabled connection
    // as well keeps the publish below from coming before anyone listens.
    ASSERT_TRUE(eventually([&] {
        return mService->connectionRequests() == 2 && mService->enabledConnections() == 1;
    }));
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: error Server HANGUP, event:9",
                                   ANDROID_LOG_ERROR));
    // The count is lowered before it is logged: the first of 300 attempts says 299, the last says
    // 0.
    EXPECT_EQ(1, LogCapture::count("reconnToServer reget manager and light sensor instance, "
                                   "retryLeft:299",
                                   ANDROID_LOG_INFO));
    EXPECT_EQ(0, LogCapture::countPrefix("reconnToServer: [pSensorManager"));
    EXPECT_EQ(0u, SleepRecorder::waits().size());

    Reader reader(sensor());
    mService->publish(20.0f);
    EXPECT_EQ(20, reader.join());
}

TEST_F(ReconnectionTest, AWaitingReaderGetsTheFirstValueOfTheNewQueue) {
    startAndWaitEnabled();
    publishAndWait(1.0f);
    // Takes the 1 already published, so that the Reader started next finds nothing fresh and has
    // to wait through the hang-up.
    sensor()->ALSReadSensor();
    Reader reader(sensor());
    mService->setDeliverOnEnable(false);
    mService->hangUpAll();
    ASSERT_TRUE(eventually([&] { return mService->connectionRequests() == 2; }));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    EXPECT_FALSE(reader.done()) << "nothing is published during a reconnection";
    mService->publish(42.0f);
    EXPECT_EQ(42, reader.join());
}

TEST_F(ReconnectionTest, AServiceWithoutALightSensorIsGivenUpOnAfter300Attempts) {
    startAndWaitEnabled();
    publishAndWait(15.0f);
    sensor()->ALSReadSensor();
    Reader reader(sensor());
    // Changed before the hang-up; the other way round, the first attempt could still find the
    // light sensor and succeed.
    mService->setSensors(SensorLists::noLight());
    mService->hangUpAll();
    // The halt that precedes the worker's end releases the reader with the last value.
    EXPECT_EQ(15, reader.join());
    ASSERT_TRUE(eventually([&] { return workerEnded(); }));

    EXPECT_EQ(300, LogCapture::count(
                           "reconnToServer: [pSensorManager == NULL: 0, mLightSensor == NULL: 1]",
                           ANDROID_LOG_ERROR));
    EXPECT_EQ(1, LogCapture::count("reconnToServer reget manager and light sensor instance, "
                                   "retryLeft:0"));
    EXPECT_EQ(1, LogCapture::count("reconnToServer: getlightsensor timeout...", ANDROID_LOG_ERROR));
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: reconnectToServer error, exit...",
                                   ANDROID_LOG_ERROR));
    EXPECT_EQ(300, SleepRecorder::count(kAttemptWaitUs));
    // Exactly 300 times 2 s, so nothing else waited: the service stayed registered, and no lookup
    // had to be repeated.
    EXPECT_EQ(600ull * 1000000, SleepRecorder::totalUs());
    EXPECT_EQ(1, mService->connectionRequests()) << "no queue is made without a light sensor";
}

TEST_F(ReconnectionTest, AServiceThatNeverReturnsRunsEveryRetryThenEndsCleanly) {
    startAndWaitEnabled();
    // Taken after the start, whose own lookups would otherwise be counted with those of the
    // reconnection.
    const size_t lookupsBefore = android::defaultServiceManager()->lookupCount();
    mService->unregisterService();
    mService->hangUpAll();
    ASSERT_TRUE(eventually([&] { return workerEnded(); }, std::chrono::seconds(60)));

    // Each of the 300 attempts builds a manager and asks it for the sensor: two full
    // connection retries of 400 lookups, 250 ms apart, then the 2 s wait.
    EXPECT_EQ(300, SleepRecorder::count(kAttemptWaitUs));
    // 240000 waits, 800 for each attempt.
    EXPECT_EQ(300 * 2 * 400, SleepRecorder::count(kLookupWaitUs));
    EXPECT_EQ(300u * 2 * 400, android::defaultServiceManager()->lookupCount() - lookupsBefore);
    EXPECT_EQ(300, LogCapture::count(
                           "reconnToServer: [pSensorManager == NULL: 0, mLightSensor == NULL: 1]"));
    EXPECT_EQ(1, LogCapture::count("reconnToServer: getlightsensor timeout..."));
    EXPECT_EQ(0, mService->liveConnections());
}

TEST_F(ReconnectionTest, CleanupDuringReconnectionReturnsOnlyAfterTheWorkerEnded) {
    startAndWaitEnabled();
    mService->setSensors(SensorLists::noLight());
    // Closed before the hang-up, so that the worker is held at its first wait, in the middle of
    // the reconnection, until the gate opens.
    SleepRecorder::closeGate();
    mService->hangUpAll();
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));

    std::atomic<bool> returned{false};
    std::thread cleanup([&] {
        sensor()->ALSCleanup();
        returned = true;
    });
    // A real sleep, giving a cleanup that does not wait for the worker time to return and be
    // caught by the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "returned while the worker was reconnecting";
    // Has to come before the join: the cleanup waits for the worker, and the worker waits at the
    // gate.
    SleepRecorder::openGate();
    cleanup.join();
    EXPECT_TRUE(workerEnded());
    // Reconnection ignores the run state, so it ran to its end first.
    EXPECT_EQ(1, LogCapture::count("reconnToServer: getlightsensor timeout..."));
    EXPECT_EQ(NativeLightSensor::kThreadStopped, peer().status());
}

TEST_F(ReconnectionTest, ANewQueueThatCannotBeMadeEndsTheWorker) {
    startAndWaitEnabled();
    // Far more failures than the worker can use up. The light sensor is still listed, so only
    // making the queue fails; the worker tries that three times and then ends.
    mService->failNextConnections(1000);
    mService->hangUpAll();
    ASSERT_TRUE(eventually([&] { return workerEnded(); }));
    EXPECT_EQ(3, LogCapture::count("createEventQueue: connection is NULL. SensorService died."));
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: reconnectToServer error, exit...",
                                   ANDROID_LOG_ERROR));
}

TEST_F(ReconnectionTest, ReadingsGoOnAcrossRepeatedHangUps) {
    startAndWaitEnabled();
    // Otherwise a new queue could hand round 1's reader the old 100 before 101 is published.
    mService->setDeliverOnEnable(false);
    for (int round = 0; round < 5; ++round) {
        Reader reader(sensor());
        mService->publish(static_cast<float>(100 + round));
        EXPECT_EQ(100 + round, reader.join());
        mService->hangUpAll();
        ASSERT_TRUE(eventually([&] {
            // One request from the start and one for each hang-up so far: 2 in round 0, 6 in round
            // 4.
            return mService->connectionRequests() == round + 2 &&
                   mService->enabledConnections() == 1;
        }));
    }
    // Each hang-up starts again with all 300 attempts. Were the count carried over, the later
    // rounds would log 298, 297 and so on.
    EXPECT_EQ(5, LogCapture::count("reconnToServer reget manager and light sensor instance, "
                                   "retryLeft:299"));
}

}  // namespace
