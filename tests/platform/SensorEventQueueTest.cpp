// What an event queue acknowledges: the events of wake-up sensors, for which the service holds
// a wake lock until the client says it has them, and nothing for any other sensor's events.
#include <gtest/gtest.h>

#include <vector>

#include "TestSensorService.h"
#include "sensor/SensorEventQueue.h"

namespace {

using alshost::ConnectionCall;
using android::sp;

// Handles of SensorLists::wakeUpLightFirst().
constexpr int32_t kWakeUp = 1;
constexpr int32_t kNonWakeUp = 2;

struct AckCase {
    const char* what;
    std::vector<int32_t> enabled;   // sensors enabled on the queue, in order
    std::vector<int32_t> disabled;  // then disabled again
    std::vector<int32_t> events;    // the sensor of each event given to one sendAck
    int64_t acknowledged;           // events the service is told of; 0: nothing is sent
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.what; }

class SensorEventQueueAckTest : public ::testing::TestWithParam<AckCase> {};

TEST_P(SensorEventQueueAckTest, OnlyWakeUpSensorsEventsAreAcknowledged) {
    const AckCase& c = GetParam();
    const sp<alstest::TestSensorService> service =
            new alstest::TestSensorService(alshost::SensorLists::wakeUpLightFirst());
    const android::Vector<android::Sensor> list = service->getSensorList(android::String16());
    const auto sensor = [&](int32_t handle) { return &list[static_cast<size_t>(handle - 1)]; };
    sp<android::SensorEventQueue> queue = new android::SensorEventQueue(
            service->createSensorEventConnection(android::String16()));
    for (int32_t handle : c.enabled) EXPECT_EQ(0, queue->enableSensor(sensor(handle)));
    for (int32_t handle : c.disabled) EXPECT_EQ(0, queue->disableSensor(sensor(handle)));
    std::vector<ASensorEvent> events(c.events.size());
    for (size_t i = 0; i < events.size(); ++i) events[i].sensor = c.events[i];

    EXPECT_EQ(0, queue->sendAck(events.data(), static_cast<int>(events.size())));

    std::vector<ConnectionCall> acks;
    for (const ConnectionCall& call : service->calls()) {
        if (call.kind == ConnectionCall::kAck) acks.push_back(call);
    }
    if (c.acknowledged == 0) {
        EXPECT_TRUE(acks.empty()) << "an acknowledgement was sent";
    } else {
        ASSERT_EQ(1u, acks.size()) << "one acknowledgement per sendAck";
        EXPECT_EQ(kWakeUp, acks[0].handle);
        EXPECT_EQ(c.acknowledged, acks[0].value);
    }
    queue.clear();
    service->hangUpAll();
}

INSTANTIATE_TEST_SUITE_P(
        Cases, SensorEventQueueAckTest,
        ::testing::Values(
                AckCase{"a non-wake-up sensor's event", {kNonWakeUp}, {}, {kNonWakeUp}, 0},
                AckCase{"a non-wake-up sensor's batch",
                        {kNonWakeUp},
                        {},
                        {kNonWakeUp, kNonWakeUp, kNonWakeUp},
                        0},
                AckCase{"a wake-up sensor's event", {kWakeUp}, {}, {kWakeUp}, 1},
                AckCase{"a wake-up sensor's batch", {kWakeUp}, {}, {kWakeUp, kWakeUp, kWakeUp}, 3},
                AckCase{"a batch of both: the wake-up sensor's events only",
                        {kNonWakeUp, kWakeUp},
                        {},
                        {kNonWakeUp, kWakeUp, kNonWakeUp, kWakeUp},
                        2},
                // Its events sent before the disable still hold the service's wake lock.
                AckCase{"a wake-up sensor disabled since", {kWakeUp}, {kWakeUp}, {kWakeUp}, 1},
                // What the queue enabled decides, not what the service's list says.
                AckCase{"a wake-up sensor this queue never enabled",
                        {kNonWakeUp},
                        {},
                        {kWakeUp},
                        0},
                AckCase{"no event", {kWakeUp}, {}, {}, 0}));

// A queue whose sensor is enabled again after a disable: whatever its channel still holds was
// sent before the disable, and must not be read as a level that follows the enable. The service
// sends its current level on the enable, so that is what is read.
class ReEnableTest : public ::testing::Test {
protected:
    void open(std::vector<android::Sensor> sensors) {
        mService = new alstest::TestSensorService(std::move(sensors));
        mList = mService->getSensorList(android::String16());
        mQueue = new android::SensorEventQueue(
                mService->createSensorEventConnection(android::String16()));
    }
    void TearDown() override {
        mQueue.clear();
        if (mService != nullptr) mService->hangUpAll();
    }
    std::vector<float> readAll() {
        std::vector<float> levels;
        ASensorEvent event{};
        while (mQueue->read(&event, 1) == 1) levels.push_back(event.light);
        return levels;
    }
    int acknowledged() {
        int count = 0;
        for (const ConnectionCall& call : mService->calls()) {
            if (call.kind == ConnectionCall::kAck) count += static_cast<int>(call.value);
        }
        return count;
    }

    sp<alstest::TestSensorService> mService;
    android::Vector<android::Sensor> mList;
    sp<android::SensorEventQueue> mQueue;
};

TEST_F(ReEnableTest, WhatTheChannelHeldBeforeAReEnableIsDroppedAndTheCurrentLevelRead) {
    open(alshost::SensorLists::oneLight());
    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    EXPECT_EQ((std::vector<float>{}), readAll()) << "nothing is delivered before a level is set";
    ASSERT_EQ(1, mService->publish(5.0f));
    ASSERT_EQ(1, mService->publish(6.0f));
    ASSERT_EQ(0, mQueue->disableSensor(&mList[0]));
    EXPECT_EQ(0, mService->publish(7.0f)) << "sent while disabled";

    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    EXPECT_EQ((std::vector<float>{7.0f}), readAll());
    // What comes after the enable is read as before.
    ASSERT_EQ(1, mService->publish(8.0f));
    EXPECT_EQ((std::vector<float>{8.0f}), readAll());
}

TEST_F(ReEnableTest, AnEnableWhileTheSensorIsOnDropsNothing) {
    open(alshost::SensorLists::oneLight());
    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    ASSERT_EQ(1, mService->publish(5.0f));
    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    EXPECT_EQ((std::vector<float>{5.0f}), readAll());
}

TEST_F(ReEnableTest, AWakeUpSensorsDroppedEventsAreStillAcknowledged) {
    open(alshost::SensorLists::onlyWakeUpLight());
    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    ASSERT_EQ(1, mService->publish(5.0f));
    ASSERT_EQ(1, mService->publish(6.0f));
    ASSERT_EQ(0, mQueue->disableSensor(&mList[0]));
    ASSERT_EQ(0, mQueue->enableSensor(&mList[0]));
    EXPECT_EQ(2, acknowledged()) << "the service's wake lock for them is never released";
    EXPECT_EQ((std::vector<float>{6.0f}), readAll());
}

}  // namespace
