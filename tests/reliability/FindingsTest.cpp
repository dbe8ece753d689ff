// Interleavings that once broke what the interface promises, first shown by these tests (and
// the model, model/README.md); each now pins the behaviour of the fix.
#include <android/log.h>

#include <atomic>
#include <thread>

#include "FaultFixture.h"

namespace {

using alshost::ConnectionCall;
using alsrel::FaultTest;
using alstest::eventually;
using alstest::SleepRecorder;
using Reader = alstest::AlsTest::Reader;

class FindingsTest : public FaultTest {};

// "ALSReadSensor blocks while sensing runs": once paused, no reader should stay blocked. With
// a single signal from ALSDeRegister, one of two waiting readers was left waiting for as long
// as the pause lasted.
TEST_F(FindingsTest, DeRegisterReleasesEveryBlockedReader) {
    startAndWaitEnabled();
    publishAndWait(20.0f);
    ASSERT_EQ(20, sensor()->ALSReadSensor());
    Reader first(sensor());
    Reader second(sensor());
    settle();
    ASSERT_FALSE(first.done());
    ASSERT_FALSE(second.done());
    sensor()->ALSDeRegister();
    EXPECT_TRUE(eventually([&] { return first.done() && second.done(); },
                           std::chrono::milliseconds(1000)))
            << "a reader stays blocked while sensing is paused";
}

// A pause keeps the sensor off until a resume. When a stop came during a pause that the
// worker served at the top of its loop, CheckThreadStatus let runLoop go on ("a stop is
// noticed at the next check"), and runLoop's SensorControl(true) came before that check: the
// sensor was switched on once more on the way out.
TEST_F(FindingsTest, CleanupWhilePausedNeverSwitchesTheSensorBackOn) {
    // The pause comes before the worker's first check, so that check serves it.
    mService->unregisterService();
    SleepRecorder::closeGate();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    sensor()->ALSDeRegister();
    ASSERT_TRUE(mService->registerService());
    SleepRecorder::openGate();
    ASSERT_TRUE(eventually([&] {
        const std::vector<ConnectionCall> calls = mService->calls();
        return !calls.empty() && calls.back().kind == ConnectionCall::kDisable;
    })) << "the pause was not served";
    mService->clearCalls();

    ASSERT_EQ(0, sensor()->ALSCleanup());
    for (const ConnectionCall& call : mService->calls()) {
        EXPECT_NE(ConnectionCall::kEnable, call.kind) << "enabled while paused, on the way out";
    }
}

// "ALSCleanup blocks until the worker it stopped has ended", and nothing else is needed for
// that worker to end. When ALSDeRegister set kThreadPaused whatever the state, a pause that
// landed after a stop and before the worker's next check turned the stop into a pause: the
// worker waited on mStatusCond and the stopping thread stayed in pthread_join until some
// other call resumed or stopped it.
TEST_F(FindingsTest, APauseDuringAStopDoesNotHoldTheStopForever) {
    startAndWaitEnabled();
    // The worker is held inside a reconnection, which does not look at the run state.
    mService->unregisterService();
    SleepRecorder::closeGate();
    ASSERT_EQ(1, mService->hangUpAll());
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        sensor()->ALSCleanup();
        returned.store(true);
    });
    ASSERT_TRUE(eventually([&] { return peer().status() == NativeLightSensor::kThreadStopped; }));
    sensor()->ALSDeRegister();  // another client pauses while the stop is under way
    ASSERT_TRUE(mService->registerService());
    SleepRecorder::openGate();
    const bool stopped = eventually([&] { return returned.load(); }, std::chrono::seconds(2));
    if (!stopped) sensor()->ALSCleanup();  // a second stop lets the first one go
    stopper.join();
    EXPECT_TRUE(stopped) << "ALSCleanup stayed blocked: a pause after it undid the stop";
}

}  // namespace
