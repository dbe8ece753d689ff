// Event queues on the service connection, registered with a looper and taken down again.
#include <android/log.h>
#include <android/looper.h>

#include <thread>

#include "SensorManager.h"
#include "TestSupport.h"

namespace {

using alstest::AlsTest;
using alstest::LogCapture;
using android::SensorEventQueue;
using android::sp;

// Counts the queue's life through its weak count: alive while a strong reference remains.
class EventQueueTest : public AlsTest {
protected:
    // Base setup runs before the manager is made. The looper belongs to this thread, and the flag
    // lets a descriptor be added with an identifier and no callback, which is how these tests
    // register their queues; without it such a registration is refused.
    void SetUp() override {
        AlsTest::SetUp();
        mManager = new als::SensorManager();
        mLooper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
    }
    // The manager is released before the base fixture is torn down, the reverse of the order in
    // SetUp.
    void TearDown() override {
        mManager.clear();
        AlsTest::TearDown();
    }
    // Polls this thread's looper without waiting.
    int pollNow(int* events) { return ALooper_pollOnce(0, nullptr, events, nullptr); }

    sp<als::SensorManager> mManager;
    ALooper* mLooper = nullptr;
    ASensorEvent mEvent{};
};

TEST_F(EventQueueTest, AQueueIsRegisteredUnderItsIdentifierForInput) {
    sp<SensorEventQueue> queue = mManager->createEventQueue(mManager, mLooper, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, queue);
    EXPECT_EQ(mLooper, queue->getLooper());
    const android::Sensor light = alshost::SensorLists::light(1, false);
    queue->enableSensor(&light);
    ASSERT_EQ(1, mService->publish(3.0f));
    int events = 0;
    // The result is the identifier 1 given at creation, since no callback is registered; 1000 ms
    // is only the longest wait.
    EXPECT_EQ(1, ALooper_pollOnce(1000, nullptr, &events, nullptr));
    EXPECT_EQ(ALOOPER_EVENT_INPUT, events);
    ASSERT_EQ(1, queue->read(&mEvent, 1));
    EXPECT_FLOAT_EQ(3.0f, mEvent.light);
    EXPECT_EQ(0, queue->read(&mEvent, 1)) << "nothing else waits";
    mManager->destroyEventQueue(queue);
}

TEST_F(EventQueueTest, ADestroyedQueueIsNoLongerReportedAndIsFreedWithItsLastReference) {
    sp<SensorEventQueue> queue = mManager->createEventQueue(mManager, mLooper, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, queue);
    android::wp<SensorEventQueue> weak = queue;
    const android::Sensor light = alshost::SensorLists::light(1, false);
    queue->enableSensor(&light);
    // This event is left unread, so the queue's descriptor would still be readable, and a
    // registration left in place would show up in the poll below.
    mService->publish(4.0f);
    EXPECT_EQ(0, mManager->destroyEventQueue(queue));
    int events = 0;
    EXPECT_EQ(ALOOPER_POLL_TIMEOUT, pollNow(&events));
    queue.clear();
    EXPECT_EQ(nullptr, weak.promote()) << "the manager's hold was dropped";
    EXPECT_EQ(0, mService->liveConnections());
}

TEST_F(EventQueueTest, TheManagersHoldKeepsTheQueueAliveUntilDestroy) {
    sp<SensorEventQueue> queue = mManager->createEventQueue(mManager, mLooper, 1, nullptr, nullptr);
    SensorEventQueue* raw = queue.get();
    android::wp<SensorEventQueue> weak = queue;
    // From here the manager's reference alone keeps the queue, so promote() can succeed; raw
    // serves only to compare addresses.
    queue.clear();
    sp<SensorEventQueue> again = weak.promote();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(raw, again.get());
    mManager->destroyEventQueue(again);
    again.clear();
    EXPECT_EQ(nullptr, weak.promote());
}

TEST_F(EventQueueTest, DestroyingNullIsHarmless) {
    EXPECT_EQ(0, mManager->destroyEventQueue(nullptr));
}

TEST_F(EventQueueTest, ANullConnectionIsLoggedAndRetriedOnTheSameConnection) {
    // One failed request and one that succeeds make up the two requests counted at the end.
    mService->failNextConnections(1);
    sp<SensorEventQueue> queue = mManager->createEventQueue();
    EXPECT_NE(nullptr, queue);
    EXPECT_EQ(1, LogCapture::count("createEventQueue: connection is NULL. SensorService died.",
                                   ANDROID_LOG_ERROR));
    for (const alstest::LogLine& line : LogCapture::lines()) {
        // rfind from position 0 tests for a prefix, so log lines from elsewhere are not held to
        // this tag.
        if (line.text.rfind("createEventQueue", 0) == 0) {
            EXPECT_EQ("Sensors", line.tag);
        }
    }
    EXPECT_EQ(2, mService->connectionRequests());
}

TEST_F(EventQueueTest, NullConnectionsWithoutEndAreGivenUpOnAfterThree) {
    // Far more failures than the manager will try, so the count of 3 comes from its own limit and
    // not from the service recovering.
    mService->failNextConnections(1000000);
    EXPECT_EQ(nullptr, mManager->createEventQueue());
    EXPECT_EQ(3, mService->connectionRequests());
    EXPECT_EQ(3, LogCapture::count("createEventQueue: connection is NULL. SensorService died."));
    // The lock is not kept: another request goes through once the service recovers.
    mService->failNextConnections(0);
    EXPECT_NE(nullptr, mManager->createEventQueue());
}

TEST_F(EventQueueTest, NoServiceAfterTheRetryGivesANullQueueSilently) {
    mService->unregisterService();
    mManager->sensorManagerDied();
    // Drops what the earlier steps logged, so that the emptiness check covers createEventQueue()
    // alone.
    LogCapture::clear();
    EXPECT_EQ(nullptr, mManager->createEventQueue());
    EXPECT_TRUE(LogCapture::lines().empty());
    EXPECT_EQ(0, mService->connectionRequests());
}

TEST_F(EventQueueTest, TheServiceHangingUpIsSeenAsTheHangUpBit) {
    sp<SensorEventQueue> queue = mManager->createEventQueue(mManager, mLooper, 1, nullptr, nullptr);
    mService->hangUpAll();
    int events = 0;
    EXPECT_EQ(1, ALooper_pollOnce(1000, nullptr, &events, nullptr));
    // Tested as a bit because the looper may report input together with the hang-up.
    EXPECT_NE(0, events & ALOOPER_EVENT_HANGUP);
    mManager->destroyEventQueue(queue);
}

// destroyEventQueue releases what the queue's making took: the manager's hold and the
// looper registration for a registered queue, nothing for one from createEventQueue().
struct DestroyCase {
    const char* name;
    // Chooses the createEventQueue overload: with the looper and identifier 1, or without
    // arguments.
    bool registered;
    int destroys;
};

void PrintTo(const DestroyCase& c, std::ostream* os) { *os << c.name; }

class DestroyEventQueueTest : public EventQueueTest,
                              public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(DestroyEventQueueTest, TheQueueLivesExactlyAsLongAsTheCallersReference) {
    sp<SensorEventQueue> queue =
            GetParam().registered
                    ? mManager->createEventQueue(mManager, mLooper, 1, nullptr, nullptr)
                    : mManager->createEventQueue();
    ASSERT_NE(nullptr, queue);
    android::wp<SensorEventQueue> weak = queue;
    for (int i = 0; i < GetParam().destroys; ++i) {
        // A repeated destroy must return 0 and release nothing more. In RegisteredDestroyedTwice
        // the first call drops the manager's reference and leaves one, the caller's; if the second
        // dropped another, the queue would be freed while the local pointer still named it, and
        // the connection count below would be 0 instead of 1.
        EXPECT_EQ(0, mManager->destroyEventQueue(queue));
    }
    // The queue's connection lives as long as the queue.
    EXPECT_EQ(1, mService->liveConnections()) << "freed under the caller's reference";
    queue.clear();
    EXPECT_EQ(nullptr, weak.promote());
    EXPECT_EQ(0, mService->liveConnections());
}

// Both kinds of queue are crossed with one and two destroys. Each name becomes part of a test's
// name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, DestroyEventQueueTest,
                         ::testing::Values(DestroyCase{"Registered", true, 1},
                                           DestroyCase{"RegisteredDestroyedTwice", true, 2},
                                           DestroyCase{"Unregistered", false, 1},
                                           DestroyCase{"UnregisteredDestroyedTwice", false, 2}),
                         [](const ::testing::TestParamInfo<DestroyCase>& param) {
                             return param.param.name;
                         });

}  // namespace
