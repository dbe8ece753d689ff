// Interleavings too narrow to meet by chance, forced by stopping threads just before a chosen
// mutex lock. Each one was first found by the model (model/README.md).
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "FaultFixture.h"
#include "LockGate.h"

namespace {

using alshost::ConnectionCall;
using alsrel::FaultTest;
using alsrel::LockGate;
using alstest::eventually;

// ALSReadSensor takes mDataLock, then mStatusLock, then mDataLock again to wait: its third
// lock is the one after it has seen the run state.
constexpr int kReadersWaitLock = 3;

// Without debug lines, ALSDeRegister takes mStatusLock, then mDataLock, then mLooperLock for
// the looper's wake: its third lock is the one after the state says paused.
constexpr int kPausesWakeLock = 3;

// A call on a thread of its own, stopped just before its `nth` lock until released.
class HeldCall {
public:
    HeldCall(std::function<int()> call, int nth)
        : mThread([this, call, nth] {
              mGate.store(LockGate::armHere(nth));
              mValue.store(call());
              mDone.store(true);
          }) {}
    ~HeldCall() {
        // Never left at its gate, whatever way the test ends.
        while (mGate.load() == nullptr && !mDone.load()) std::this_thread::yield();
        if (mGate.load() != nullptr) mGate.load()->open();
        mThread.join();
    }
    bool held() const { return mGate.load() != nullptr && mGate.load()->reached(); }
    void release() { mGate.load()->open(); }
    bool done() const { return mDone.load(); }

private:
    std::atomic<LockGate*> mGate{nullptr};
    std::atomic<int> mValue{0};
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

class InterleavingTest : public FaultTest {
protected:
    // A read that has seen "running" but not yet taken mDataLock to wait.
    std::function<int()> read() {
        return [this] { return sensor()->ALSReadSensor(); };
    }

    // Whether a thread of the process, the worker, waits on the pause's condition variable.
    bool workerParked() {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (alsrel::blockedOnFutex(std::stoi(task.path().filename().string()),
                                       peer().statusCondBegin(), peer().statusCondEnd())) {
                return true;
            }
        }
        return false;
    }

    // A pause, for a HeldCall: held before its looper wake, it reaches a worker blocked in its
    // poll only at the check after a poll that returns for something else.
    std::function<int()> pause() {
        return [this] { return sensor()->ALSDeRegister(); };
    }
};

// Without debug lines (whose logging locks too), ALSRun takes mStatusLock, then the
// thread-creation seam's lock; a third lock of its own came after it had made "running"
// visible, to count the new worker for readers.
constexpr int kStartsLockAfterCreating = 3;

// A read on a thread of its own, whose id the test knows, so that it can tell the read
// waiting on mDataCond from the read having returned.
class TrackedRead {
public:
    explicit TrackedRead(NativeLightSensor* sensor)
        : mThread([this, sensor] {
              mTid.store(alsrel::currentTid());
              mValue.store(sensor->ALSReadSensor());
              mDone.store(true);
          }) {}
    ~TrackedRead() { mThread.join(); }
    bool done() const { return mDone.load(); }
    int value() const { return mValue.load(); }
    bool waitsOn(NativeLightSensorTestPeer peer) const {
        return mTid.load() != 0 &&
               alsrel::blockedOnFutex(mTid.load(), peer.dataCondBegin(), peer.dataCondEnd());
    }

private:
    std::atomic<int> mTid{0};
    std::atomic<int> mValue{0};
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

// "While sensing runs, ALSReadSensor blocks for a fresh reading." A read that came right after
// a start, once the state said running but before ALSRun had counted the new worker for
// readers, saw no worker to wait for and returned the value from before the start at once.
TEST_F(InterleavingTest, AReadRightAfterAStartWaitsForTheNewWorkersFirstValue) {
    alstest::setDebugProperty("0");       // read when the instance is built, below
    mService->setDeliverOnEnable(false);  // the new worker's first value is the test's own
    startAndWaitEnabled();
    publishAndWait(20.0f);
    ASSERT_EQ(20, sensor()->ALSReadSensor());
    ASSERT_EQ(0, sensor()->ALSCleanup());

    std::atomic<LockGate*> gate{nullptr};
    std::atomic<bool> started{false};
    std::thread starter([&] {
        LockGate* const armed = LockGate::armHere(kStartsLockAfterCreating);
        gate.store(armed);
        sensor()->ALSRun(false);
        LockGate::disarmHere();
        started.store(true);
    });
    // Held at the gate, or through without one: either way "running" is visible now.
    ASSERT_TRUE(eventually(
            [&] { return started.load() || (gate.load() != nullptr && gate.load()->reached()); }));
    ASSERT_EQ(NativeLightSensor::kThreadRunning, peer().status());
    TrackedRead read(sensor());
    const bool settled = eventually([&] { return read.done() || read.waitsOn(peer()); });
    if (gate.load() != nullptr && gate.load()->reached()) gate.load()->open();
    starter.join();
    EXPECT_TRUE(settled) << "the read neither returned nor waited";
    EXPECT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    // Fed until it returns, so that a failure ends the test instead of leaving a read waiting.
    while (!read.done()) {
        mService->publish(40.0f);
        eventually([&] { return read.done(); }, std::chrono::milliseconds(20));
    }
    EXPECT_EQ(40, read.value()) << "a read right after a start returned the value from before it";
}

// "ALSReadSensor blocks while sensing runs." Two reads have both seen "running" when a pause
// comes. The pause's forced wake used to be one flag, taken by the first to reach mDataLock,
// and the second then waited for as long as the pause lasted, since nothing is published
// while paused; a count of forced wakes sampled when a read begins now lets it return.
TEST_F(InterleavingTest, AReadThatSawRunningJustBeforeAPauseDoesNotWaitThroughThePause) {
    startAndWaitEnabled();
    publishAndWait(20.0f);
    ASSERT_EQ(20, sensor()->ALSReadSensor());
    HeldCall first(read(), kReadersWaitLock);
    HeldCall second(read(), kReadersWaitLock);
    ASSERT_TRUE(eventually([&] { return first.held() && second.held(); }));

    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    first.release();
    ASSERT_TRUE(eventually([&] { return first.done(); })) << "the forced wake was not taken";
    second.release();
    const bool returned = eventually([&] { return second.done(); }, std::chrono::seconds(1));
    // Resumed and fed either way, so that the read ends and the test can finish.
    if (!returned) {
        sensor()->ALSRun(false);
        while (!second.done()) {
            mService->publish(21.0f);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    EXPECT_TRUE(returned) << "a read waited through the pause";
}

// A light event that the worker's poll has returned is published, even when a pause comes
// with it and a stop ends that pause: the pause is served at the check after the poll, with the
// event in hand, and the stop is noticed at the next check. That check used to end the loop as
// soon as a stop ended the pause, so the event was dropped and a read after the stop returned
// the value from before it.
TEST_F(InterleavingTest, AnEventPolledAsAPauseCameIsPublishedWhenAStopEndsThePause) {
    alstest::setDebugProperty("0");  // read when the instance is built, below
    startAndWaitEnabled();
    publishAndWait(7.0f);
    ASSERT_EQ(7, sensor()->ALSReadSensor());

    HeldCall pausing(pause(), kPausesWakeLock);
    ASSERT_TRUE(eventually([&] { return pausing.held(); })) << "the pause never came to its wake";
    ASSERT_EQ(NativeLightSensor::kThreadPaused, peer().status());
    ASSERT_EQ(1, mService->publish(33.0f));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0 && workerParked(); }))
            << "the pause was not served after the poll";
    pausing.release();
    ASSERT_TRUE(eventually([&] { return pausing.done(); }));

    ASSERT_EQ(0, sensor()->ALSCleanup());
    EXPECT_EQ(33, sensor()->ALSReadSensor()) << "the event held through the pause was dropped";
}

// The same with a hang-up in hand: a worker that is being stopped begins no reconnection for
// it, which would hold the stop for as long as the service takes to come back, and never
// switches the sensor on again on its way out.
TEST_F(InterleavingTest, AHangUpPolledAsAPauseCameStartsNoReconnectionWhenAStopEndsThePause) {
    alstest::setDebugProperty("0");
    startAndWaitEnabled();

    HeldCall pausing(pause(), kPausesWakeLock);
    ASSERT_TRUE(eventually([&] { return pausing.held(); })) << "the pause never came to its wake";
    ASSERT_EQ(1, mService->hangUpAll());
    ASSERT_TRUE(eventually([&] { return workerParked(); }))
            << "the pause was not served after the poll";
    const int requests = mService->connectionRequests();
    mService->clearCalls();
    pausing.release();
    ASSERT_TRUE(eventually([&] { return pausing.done(); }));

    ASSERT_EQ(0, sensor()->ALSCleanup());
    EXPECT_EQ(requests, mService->connectionRequests()) << "a stopping worker reconnected";
    for (const ConnectionCall& call : mService->calls()) {
        EXPECT_NE(ConnectionCall::kEnable, call.kind) << "enabled on the way out";
    }
}

// The same pause ended by a resume: the event the poll returned came before the pause, and
// published after the resume it would pass for a level of after it. It is dropped with what the
// channel held when the sensor is enabled again, and the service's current level follows.
TEST_F(InterleavingTest, AnEventPolledAsAPauseCameIsNotPublishedWhenAResumeEndsThePause) {
    alstest::setDebugProperty("0");
    mService->setDeliverOnEnable(false);  // so that the enable itself publishes nothing
    startAndWaitEnabled();
    publishAndWait(7.0f);
    ASSERT_EQ(7, sensor()->ALSReadSensor());

    HeldCall pausing(pause(), kPausesWakeLock);
    ASSERT_TRUE(eventually([&] { return pausing.held(); })) << "the pause never came to its wake";
    ASSERT_EQ(1, mService->publish(33.0f));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0 && workerParked(); }))
            << "the pause was not served after the poll";
    pausing.release();
    ASSERT_TRUE(eventually([&] { return pausing.done(); }));

    ASSERT_EQ(0, sensor()->ALSRun(false));
    // The event in hand is handled before the sensor is enabled again at the top of the loop.
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    EXPECT_EQ(7, peer().value()) << "the level polled before the pause was published after it";
    ASSERT_EQ(1, mService->publish(44.0f));
    EXPECT_TRUE(eventually([&] { return peer().value() == 44; }));
}

}  // namespace
