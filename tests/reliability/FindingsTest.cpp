// Interleavings that once broke what the interface promises, first shown by these tests (and
// the model, model/README.md); each now pins the behaviour of the fix.
#include <android/log.h>

#include <atomic>
#include <thread>

#include "FaultFixture.h"
#include "seams/thread.h"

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

// Holds the next thread that ends through the thread-creation seam just before its end, as a
// slow teardown would, until released.
class ExitHold {
public:
    ExitHold() {
        sArmed.store(true);
        sHeld.store(false);
        sRelease.store(false);
        platform_set_thread_exit_hook(&hold);
    }
    ~ExitHold() {
        release();
        platform_set_thread_exit_hook(nullptr);
    }
    static bool held() { return sHeld.load(); }
    static void release() { sRelease.store(true); }

private:
    static void hold() {
        if (!sArmed.exchange(false)) return;
        sHeld.store(true);
        while (!sRelease.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static std::atomic<bool> sArmed, sHeld, sRelease;
};
std::atomic<bool> ExitHold::sArmed{false}, ExitHold::sHeld{false}, ExitHold::sRelease{false};

// "Every operation may be called from any thread" and answers without waiting for another
// thread's teardown. ALSRun joined a worker that had ended on its own while it held
// mStatusLock, so every other call, a reader's look at the run state included, waited as long
// as that thread took to go.
TEST_F(FindingsTest, AStartJoiningAnEndedWorkerHoldsUpNoOtherCall) {
    mService->setSensors({});  // the worker ends on its own
    ExitHold hold;
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return workerEnded() && ExitHold::held(); }));

    std::atomic<int> starterTid{0};
    std::thread starter([&] {
        starterTid.store(alsrel::currentTid());
        sensor()->ALSRun(false);  // joins the held thread first
    });
    const bool joining = eventually(
            [&] { return starterTid.load() != 0 && alsrel::blockedOnFutex(starterTid.load()); });
    if (!joining) {
        ExitHold::release();
        starter.join();
        FAIL() << "the start never came to the join";
    }
    std::atomic<bool> answered{false};
    std::thread client([&] {
        sensor()->ALSReadSensor();
        answered.store(true);
    });
    const bool prompt = eventually([&] { return answered.load(); }, std::chrono::seconds(2));
    ExitHold::release();
    starter.join();
    client.join();
    EXPECT_TRUE(prompt) << "a read waited for another thread's teardown";
}

// Deleting the instance stops its worker first, which can take as long as the worker takes to
// come back to its loop. A getSensor() meanwhile returned the object being deleted.
TEST_F(FindingsTest, GetSensorDuringADeletionNeverReturnsTheDyingInstance) {
    startAndWaitEnabled();
    // The worker is held inside a reconnection, which a stop waits for.
    mService->unregisterService();
    SleepRecorder::closeGate();
    ASSERT_EQ(1, mService->hangUpAll());
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));

    NativeLightSensor* const dying = takeSensor();
    std::thread deleter([dying] { delete dying; });
    NativeLightSensor* seen = nullptr;
    const bool replaced = eventually([&] {
        seen = NativeLightSensor::getInstance();
        return seen != dying;
    });
    ASSERT_TRUE(mService->registerService());
    SleepRecorder::openGate();
    deleter.join();
    EXPECT_TRUE(replaced) << "getSensor() returned the instance being deleted";
    NativeLightSensor* const fresh = NativeLightSensor::getInstance();
    EXPECT_NE(nullptr, fresh);
    // The fresh instance works as the first did.
    ASSERT_EQ(0, fresh->ALSRun(false));
    EXPECT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    delete fresh;
}

// "No level from before a resume is published after it." A reconnection that ends while the
// client is paused enables the sensor on the new connection, and the service sends its level of
// then (A); the worker then serves the pause and switches it off again. Levels B and C are set
// meanwhile: after the resume the first level published is C. A used to be read first from the
// channel, seconds out of date.
TEST_F(FindingsTest, ALevelSentBeforeAPauseWasServedIsNotPublishedAfterTheResume) {
    startAndWaitEnabled();
    publishAndWait(100.0f);
    mService->unregisterService();
    SleepRecorder::closeGate();
    ASSERT_EQ(1, mService->hangUpAll());
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    sensor()->ALSDeRegister();
    mService->publish(200.0f);  // nobody is enabled: the level the reconnection is sent
    mService->clearCalls();
    ASSERT_TRUE(mService->registerService());
    SleepRecorder::openGate();
    ASSERT_TRUE(eventually([&] {
        const std::vector<ConnectionCall> calls = mService->calls();
        return !calls.empty() && calls.back().kind == ConnectionCall::kDisable;
    })) << "the pause was not served after the reconnection";
    EXPECT_EQ(0, mService->publish(300.0f));
    EXPECT_EQ(0, mService->publish(400.0f));

    alstest::LogCapture::clear();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return peer().value() == 400; }));
    EXPECT_EQ(0,
              alstest::LogCapture::count("ProcessNativeLightSensorWork: ALS Value (NATIVE) = 200"))
            << "a level from before the resume was published after it";
    EXPECT_EQ(1,
              alstest::LogCapture::count("ProcessNativeLightSensorWork: ALS Value (NATIVE) = 400"));
}

}  // namespace
