// The manager's connection to "sensorservice", its retries and its copy of the sensor list.
#include <android/log.h>

#include <atomic>
#include <thread>

#include "SensorManager.h"
#include "TestSupport.h"
#include "seams/memory.h"
#include "seams/sleep.h"
#include "sensor/ServiceManager.h"

namespace {

using alshost::SensorLists;
using alstest::AlsTest;
using alstest::LogCapture;
using alstest::SleepRecorder;
using android::Sensor;
using android::sp;

// Length of one retry pause in microseconds, a quarter of a second. Tests compare the number of
// waits of this length with the number of all waits, so a pause of another length would show.
constexpr uint64_t kWaitUs = 250000;
// Tells two failures apart: 400 of these lines are expected when the service is there with an
// empty list, and none when the service cannot be found.
const char kEmptyLine[] = "assertStateLocked: mSensors.size()==0, will try again";

class ConnectionTest : public AlsTest {
public:
    int mWaits = 0;
    android::sp<alstest::TestSensorService> service() const { return mService; }

protected:
    // A running total, so tests take it beforehand and check the difference.
    size_t lookups() const { return android::defaultServiceManager()->lookupCount(); }
};

TEST_F(ConnectionTest, ARegisteredServiceIsReachedWithOneLookupAndNoWait) {
    mService->setSensors(SensorLists::twoLights());
    // Taken before the constructor runs, since constructing the manager already connects and
    // fetches the list.
    const size_t before = lookups();
    sp<als::SensorManager> manager = new als::SensorManager();
    EXPECT_EQ(1u, lookups() - before);
    EXPECT_TRUE(SleepRecorder::waits().empty());
    EXPECT_EQ(1, LogCapture::count("SensorManager: new SensorManager()", ANDROID_LOG_INFO));
    // at() throws on an empty capture, so a missing line fails the test instead of reading past
    // the end.
    EXPECT_EQ("Sensors", LogCapture::lines().at(0).tag);

    Sensor const* const* list = nullptr;
    ASSERT_EQ(2, manager->getSensorList(&list));
    EXPECT_EQ(1, list[0]->getHandle());
    EXPECT_EQ(2, list[1]->getHandle());
    EXPECT_EQ(1u, lookups() - before) << "the list is kept, not asked for again";
}

TEST_F(ConnectionTest, ServiceNeverRegisteredIsRetried400TimesThenAnEmptyList) {
    mService->unregisterService();
    const size_t before = lookups();
    sp<als::SensorManager> manager = new als::SensorManager();
    // As many waits as lookups: the last failed attempt is followed by a wait too. A successful
    // attempt has none, which is why success on lookup n leaves n - 1 waits.
    EXPECT_EQ(400u, lookups() - before);
    EXPECT_EQ(400, SleepRecorder::count(kWaitUs));
    EXPECT_EQ(400u, SleepRecorder::waits().size());

    Sensor const* const* list = nullptr;
    EXPECT_EQ(0, manager->getSensorList(&list));
    EXPECT_NE(nullptr, list) << "a zero-length array, not null";
    // 400 lookups from the constructor plus 400 from this request.
    EXPECT_EQ(800u, lookups() - before) << "with no connection, the next request retries";
    EXPECT_EQ(0, LogCapture::count(kEmptyLine));
}

TEST_F(ConnectionTest, ServiceWithNoSensorsIsRetriedWithALineEachTimeAndKept) {
    mService->setSensors({});
    const size_t before = lookups();
    sp<als::SensorManager> manager = new als::SensorManager();
    // Finding the service is not enough to end the retry: an attempt with an empty list looks the
    // service up again.
    EXPECT_EQ(400u, lookups() - before);
    EXPECT_EQ(400, LogCapture::count(kEmptyLine, ANDROID_LOG_INFO));
    EXPECT_EQ(400, SleepRecorder::count(kWaitUs));

    // The connection is kept: later requests answer at once.
    Sensor const* const* list = nullptr;
    EXPECT_EQ(0, manager->getSensorList(&list));
    EXPECT_EQ(nullptr, manager->getDefaultSensor(5));
    EXPECT_EQ(400u, lookups() - before);
    EXPECT_EQ(400u, SleepRecorder::waits().size());
}

TEST_F(ConnectionTest, AServiceThatAppearsLaterIsFoundOnTheNextAttempt) {
    mService->unregisterService();
    // Register from inside the 5th wait: the 6th lookup finds it.
    struct Hook {
        static void wait(uint64_t, void* self) {
            auto* test = static_cast<ConnectionTest*>(self);
            // Equality rather than a lower bound, so the service is registered once only.
            if (++test->mWaits == 5) test->service()->registerService();
        }
    };
    // Takes the place of the recorder's hook, so waits are counted in mWaits here.
    platform_set_sleep_hook(Hook::wait, this);
    const size_t before = lookups();
    sp<als::SensorManager> manager = new als::SensorManager();
    // Puts the recorder back at once, as the hook above holds a pointer to this test object.
    SleepRecorder::install();
    EXPECT_EQ(6u, lookups() - before);
    EXPECT_EQ(5, mWaits);
    Sensor const* const* list = nullptr;
    EXPECT_EQ(1, manager->getSensorList(&list));
}

TEST_F(ConnectionTest, NoServiceManagerCountsAsNotFound) {
    android::setServiceManagerAvailable(false);
    sp<als::SensorManager> manager = new als::SensorManager();
    // An EXPECT, not an ASSERT, so that a failure still reaches the line that makes the service
    // manager available again.
    EXPECT_EQ(400, SleepRecorder::count(kWaitUs));
    android::setServiceManagerAvailable(true);
    Sensor const* const* list = nullptr;
    EXPECT_EQ(1, manager->getSensorList(&list)) << "the next request connects";
}

TEST_F(ConnectionTest, AfterSensorManagerDiedTheNextRequestReconnectsAndRebuilds) {
    sp<als::SensorManager> manager = new als::SensorManager();
    const size_t before = lookups();
    manager->sensorManagerDied();
    // Changed only after the manager has copied the one-light list: an answer of two proves that
    // the list was rebuilt, not kept.
    mService->setSensors(SensorLists::twoLights());
    Sensor const* const* list = nullptr;
    ASSERT_EQ(2, manager->getSensorList(&list));
    EXPECT_EQ(1u, lookups() - before);
    EXPECT_EQ(2, list[1]->getHandle());
}

TEST_F(ConnectionTest, PointersFollowTheManagersOwnCopyInOrder) {
    mService->setSensors(SensorLists::wakeUpLightFirst());
    sp<als::SensorManager> manager = new als::SensorManager();
    Sensor const* const* list = nullptr;
    ASSERT_EQ(2, manager->getSensorList(&list));
    // Changing the service's list afterwards does not touch the manager's copy.
    mService->setSensors(SensorLists::noLight());
    EXPECT_TRUE(list[0]->isWakeUpSensor());
    EXPECT_EQ(5, list[1]->getType());
    EXPECT_EQ(list[0] + 1, list[1]) << "the i-th pointer is the i-th record of one array";
}

}  // namespace

namespace {

// A caller of the same manager waits while another runs the connection retry.
TEST_F(ConnectionTest, TheRetryHoldsTheManagersLockThroughout) {
    // Connects while the service is still there. Dropping the connection and then the service
    // makes the next request enter the retry.
    sp<als::SensorManager> manager = new als::SensorManager();
    manager->sensorManagerDied();
    mService->unregisterService();
    SleepRecorder::closeGate();
    std::atomic<bool> listed{false}, chosen{false};
    std::thread lister([&] {
        Sensor const* const* list = nullptr;
        manager->getSensorList(&list);
        listed = true;
    });
    // The second thread may start only once the first is inside a retry wait; otherwise it could
    // take the lock first.
    ASSERT_TRUE(alstest::eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    std::thread chooser([&] {
        manager->getDefaultSensor(5);
        chosen = true;
    });
    // Time enough for the second request to finish if nothing held it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(chosen.load()) << "ran while the retry held the lock";
    // Registered before the gate opens, so the very next lookup succeeds and exactly one wait is
    // recorded for both threads.
    mService->registerService();
    SleepRecorder::openGate();
    lister.join();
    chooser.join();
    EXPECT_TRUE(listed.load());
    EXPECT_EQ(1u, SleepRecorder::waits().size()) << "found on the lookup after the wait";
}

}  // namespace

namespace {

// The manager's array of sensor pointers cannot be had: the attempt counts as one that found
// no sensors, and its retry goes on as for a service with an empty list.
struct AllocationCase {
    const char* name;
    int failures;    // allocations armed to fail before the request
    size_t lookups;  // made by the request
    int waits;       // retry waits of the request, one per failed allocation
    bool found;      // the request's answer
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.name; }

class AllocationFailureTest : public ConnectionTest,
                              public ::testing::WithParamInterface<AllocationCase> {
protected:
    void TearDown() override {
        // Disarmed here as well, since a failed ASSERT leaves the test body early and unused
        // failures would hit later allocations.
        platform_fail_allocations(0);
        ConnectionTest::TearDown();
    }
};

TEST_P(AllocationFailureTest, AnAttemptWithoutTheArrayCountsAsFindingNoSensors) {
    const AllocationCase& c = GetParam();
    sp<als::SensorManager> manager = new als::SensorManager();
    // The constructor connected with allocation working; dropping that state makes the request
    // below build the array again.
    manager->sensorManagerDied();
    SleepRecorder::clear();
    LogCapture::clear();
    const size_t before = lookups();
    // Armed last, so that the failures are spent on the request and not on the setup.
    platform_fail_allocations(c.failures);
    Sensor const* chosen = manager->getDefaultSensor(5);
    EXPECT_EQ(c.lookups, lookups() - before);
    EXPECT_EQ(static_cast<size_t>(c.waits), SleepRecorder::waits().size());
    EXPECT_EQ(c.waits, SleepRecorder::count(kWaitUs));
    // The priority matters: the empty-list line starts with the same prefix but is logged as
    // information.
    EXPECT_EQ(c.waits, LogCapture::countPrefix("assertStateLocked: ", ANDROID_LOG_ERROR));
    for (const alstest::LogLine& line : LogCapture::lines()) {
        if (line.priority == ANDROID_LOG_ERROR) {
            EXPECT_EQ("Sensors", line.tag);
        }
    }
    if (c.found) {
        ASSERT_NE(nullptr, chosen);
        EXPECT_EQ(1, chosen->getHandle());
    } else {
        EXPECT_EQ(nullptr, chosen);
        Sensor const* const* list = nullptr;
        EXPECT_EQ(0, manager->getSensorList(&list));
    }

    // Allocation works again: the next connection finds the sensor.
    platform_fail_allocations(0);
    // Needed after a give-up: a connection with an empty list is kept and would go on answering
    // null without a new attempt.
    manager->sensorManagerDied();
    chosen = manager->getDefaultSensor(5);
    ASSERT_NE(nullptr, chosen);
    EXPECT_EQ(1, chosen->getHandle());
}

// With 2 failures, attempts one and two each fail and wait, and the third succeeds: 3 lookups, 2
// waits. With 400, every attempt fails and waits, so the request gives up with null.
INSTANTIATE_TEST_SUITE_P(
        Table, AllocationFailureTest,
        ::testing::Values(AllocationCase{"FirstTwoAttempts", 2, 3, 2, true},
                          AllocationCase{"EveryAttempt", 400, 400, 400, false},
                          // The give-up's zero-length array is null too.
                          AllocationCase{"EveryAttemptAndTheGiveUp", 401, 400, 400, false}),
        [](const ::testing::TestParamInfo<AllocationCase>& param) { return param.param.name; });

}  // namespace
