// The process running short: a worker thread that cannot be created, and descriptors used up
// just before the event queue is made. Each is reported, ends cleanly and leaks nothing.
#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "FaultFixture.h"
#include "seams/thread.h"

namespace {

using alsrel::FaultTest;
using alstest::eventually;
using alstest::LogCapture;
using alstest::SleepRecorder;

const char kThreadFailedLine[] = "ALSRun: Failed to start the control thread";
const char kNullLine[] = "createEventQueue: connection is NULL. SensorService died.";

// ---- thread creation ----

enum class Before { kNothing, kStopped, kEndedOnItsOwn, kPausedWithoutWorker };

struct ThreadCase {
    const char* name;
    Before before;
    int failures;  // ALSRun calls refused in a row
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

class ThreadCreationTest : public FaultTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ThreadCreationTest, EachRefusedStartReturnsMinusOneLeavesNothingAndALaterStartWorks) {
    const ThreadCase& c = GetParam();
    int32_t cached = 0;
    if (c.before != Before::kNothing && c.before != Before::kPausedWithoutWorker) {
        startAndWaitEnabled();
        publishAndWait(60.0f);
        ASSERT_EQ(60, sensor()->ALSReadSensor());
        cached = 60;
    }
    switch (c.before) {
        case Before::kStopped:
            ASSERT_EQ(0, sensor()->ALSCleanup());
            break;
        case Before::kEndedOnItsOwn:
            // Gone and not yet joined: the refused start must still join it.
            mService->failNextConnections(3);
            ASSERT_EQ(1, mService->hangUpAll());
            ASSERT_TRUE(eventually([&] { return workerEnded(); }));
            mService->failNextConnections(0);
            break;
        case Before::kPausedWithoutWorker:
            sensor()->ALSDeRegister();
            break;
        case Before::kNothing:
            break;
    }

    platform_fail_thread_creation(c.failures, EAGAIN);
    for (int i = 0; i < c.failures; ++i) {
        EXPECT_EQ(-1, sensor()->ALSRun(false)) << "attempt " << i;
        EXPECT_EQ(NativeLightSensor::kThreadStopped, peer().status());
        EXPECT_FALSE(peer().workerActive());
        EXPECT_EQ(cached, sensor()->ALSReadSensor()) << "nothing to wait for";
    }
    EXPECT_EQ(c.failures, LogCapture::count(kThreadFailedLine, ANDROID_LOG_ERROR));
    const alsrel::ProcessCounts after = alsrel::waitForCounts(mBaseline);
    EXPECT_EQ(0, after.threadsBeyond(mBaseline)) << "an ended worker was left unjoined";
    EXPECT_EQ(mBaseline.descriptors, after.descriptors);
    EXPECT_EQ(0, sensor()->ALSCleanup());

    expectWorksAgain(61);
    expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
        Table, ThreadCreationTest,
        ::testing::Values(ThreadCase{"ThreeInARowBeforeAnyStart", Before::kNothing, 3},
                          ThreadCase{"AfterAStop", Before::kStopped, 1},
                          ThreadCase{"AfterTheWorkerEndedOnItsOwn", Before::kEndedOnItsOwn, 2},
                          ThreadCase{"WhilePausedWithoutAWorker", Before::kPausedWithoutWorker, 1}),
        [](const ::testing::TestParamInfo<ThreadCase>& p) { return p.param.name; });

TEST_F(FaultTest, AResumeCreatesNoThreadSoAnArmedFailureWaitsForTheNextStart) {
    startAndWaitEnabled();
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    platform_fail_thread_creation(1, EAGAIN);
    EXPECT_EQ(0, sensor()->ALSRun(false)) << "a resume";
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    ASSERT_EQ(0, sensor()->ALSCleanup());
    EXPECT_EQ(-1, sensor()->ALSRun(false)) << "the first start that needs a thread";
    expectWorksAgain(62);
    expectNothingLeft();
}

// ---- descriptors ----

struct DescriptorCase {
    const char* name;
    bool afterHangUp;  // false: at the first start, with just enough for the worker's looper
};

void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class DescriptorTest : public FaultTest, public ::testing::WithParamInterface<DescriptorCase> {};

TEST_P(DescriptorTest, NoDescriptorForTheEventChannelEndsTheWorkerCleanly) {
    const DescriptorCase& c = GetParam();
    // The platform's looper aborts the process when it cannot have its own descriptors, so a
    // first start is left exactly those.
    int spare = 0;
    if (!c.afterHangUp) {
        spare = alsrel::looperDescriptorCost();
        ASSERT_GT(spare, 0);
    }
    alsrel::waitForCounts(mBaseline);  // the probe's thread is gone
    int32_t cached = 0;
    if (c.afterHangUp) {
        startAndWaitEnabled();
        publishAndWait(70.0f);
        ASSERT_EQ(70, sensor()->ALSReadSensor());
        cached = 70;
    }
    // The worker is held in a service lookup, short of its queue, while the table fills.
    mService->unregisterService();
    SleepRecorder::closeGate();
    if (c.afterHangUp) {
        ASSERT_EQ(1, mService->hangUpAll());
    } else {
        ASSERT_EQ(0, sensor()->ALSRun(false));
    }
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    // After a hang-up the old channel is closed before the lookup.
    ASSERT_TRUE(eventually([&] { return mService->liveConnections() == 0; }));
    // A reader that waits, and ends only once descriptors are back: a thread's end may need
    // one (UBSan's type check opens a pipe).
    std::atomic<int> read{-1};
    std::atomic<bool> mayEnd{false};
    std::thread reader([&] {
        read.store(sensor()->ALSReadSensor());
        while (!mayEnd.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    settle();
    ASSERT_TRUE(mService->registerService());

    bool ended = false;
    bool released = false;
    // Taken before the descriptors run out: UBSan's check of a call on the fixture may need
    // a descriptor of its own.
    const NativeLightSensorTestPeer sensing = peer();
    {
        alsrel::DescriptorExhaustion exhaustion(spare);
        if (exhaustion.ok()) {
            SleepRecorder::openGate();
            ended = eventually([&] { return !sensing.workerActive(); }, std::chrono::seconds(20));
            released = eventually([&] { return read.load() != -1; });
        }
    }
    SleepRecorder::openGate();
    if (!released) sensor()->ALSDeRegister();  // never leave the reader blocked
    mayEnd.store(true);
    reader.join();
    ASSERT_TRUE(ended) << "the worker did not end without descriptors";
    EXPECT_TRUE(released) << "a reader waiting was not released";
    EXPECT_EQ(cached, read.load());

    EXPECT_EQ(3, LogCapture::count(kNullLine, ANDROID_LOG_ERROR));
    EXPECT_EQ((c.afterHangUp ? 1 : 0) + 3, mService->connectionRequests());
    EXPECT_EQ(1, LogCapture::count(
                         c.afterHangUp ? "ProcessNativeLightSensorWork: reconnectToServer error, "
                                         "exit..."
                                       : "ProcessNativeLightSensorWork: Event queue could not be "
                                         "created",
                         ANDROID_LOG_ERROR));
    expectNothingLeft();
    expectWorksAgain(71);
}

INSTANTIATE_TEST_SUITE_P(Table, DescriptorTest,
                         ::testing::Values(DescriptorCase{"AtStart", false},
                                           DescriptorCase{"AfterHangUp", true}),
                         [](const ::testing::TestParamInfo<DescriptorCase>& p) {
                             return p.param.name;
                         });

}  // namespace
