// A service that answers badly: null event connections, sensor lists without a usable light
// sensor, or no service at all; at the first start and after a hang-up. Each ends in a
// working worker or a clean end, with the retries the library promises and nothing left.
#include <android/log.h>

#include <thread>

#include "FaultFixture.h"
#include "sensor/ServiceManager.h"

namespace {

using alshost::ConnectionCall;
using alshost::SensorLists;
using alsrel::FaultTest;
using alstest::eventually;
using alstest::LogCapture;
using alstest::SleepRecorder;
using android::Sensor;
using Reader = alstest::AlsTest::Reader;

const char kNullLine[] = "createEventQueue: connection is NULL. SensorService died.";
const char kNotFoundLine[] =
        "ProcessNativeLightSensorWork: Light Sensor was not found on the device";
const char kNoQueueLine[] = "ProcessNativeLightSensorWork: Event queue could not be created";
const char kReconnectFailedLine[] =
        "ProcessNativeLightSensorWork: reconnectToServer error, exit...";
const char kTimeoutLine[] = "reconnToServer: getlightsensor timeout...";
const char kEmptyListLine[] = "assertStateLocked: mSensors.size()==0, will try again";

// The handle of the sensor last enabled on the latest connection, or 0.
int32_t lastEnabledHandle(const std::vector<ConnectionCall>& calls) {
    int latest = 0;
    int32_t handle = 0;
    for (const ConnectionCall& call : calls) {
        if (call.kind != ConnectionCall::kEnable || call.connection < latest) continue;
        latest = call.connection;
        handle = call.handle;
    }
    return handle;
}

// ---- null event connections ----

struct NullCase {
    const char* name;
    bool afterHangUp;  // false: at the first start
    int nulls;         // answered in a row
    bool survives;
};

void PrintTo(const NullCase& c, std::ostream* os) { *os << c.name; }

class NullConnectionTest : public FaultTest, public ::testing::WithParamInterface<NullCase> {};

TEST_P(NullConnectionTest, FewerThanThreeInARowAreRetriedThreeEndTheWorkerCleanly) {
    const NullCase& c = GetParam();
    std::unique_ptr<Reader> reader;
    if (c.afterHangUp) {
        startAndWaitEnabled();
        publishAndWait(11.0f);
        ASSERT_EQ(11, sensor()->ALSReadSensor());
        mService->setDeliverOnEnable(false);  // the reader's next value is the next level
        reader = std::make_unique<Reader>(sensor());
        settle();
        mService->failNextConnections(c.nulls);
        ASSERT_EQ(1, mService->hangUpAll());
    } else {
        mService->failNextConnections(c.nulls);
        ASSERT_EQ(0, sensor()->ALSRun(false));
    }

    const int firstRequests = c.afterHangUp ? 1 : 0;
    if (c.survives) {
        ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
        EXPECT_EQ(firstRequests + c.nulls + 1, mService->connectionRequests());
        ASSERT_GT(mService->publish(12.0f), 0);
        if (reader) {
            EXPECT_EQ(12, reader->join());
        } else {
            ASSERT_TRUE(eventually([&] { return peer().value() == 12; }));
            EXPECT_EQ(12, sensor()->ALSReadSensor());
        }
        EXPECT_TRUE(peer().workerActive());
    } else {
        ASSERT_TRUE(eventually([&] { return workerEnded(); }));
        // A reader waiting through the reconnection is released with the last value.
        if (reader) {
            EXPECT_EQ(11, reader->join());
        }
        EXPECT_EQ(firstRequests + c.nulls, mService->connectionRequests());
        EXPECT_EQ(1, LogCapture::count(c.afterHangUp ? kReconnectFailedLine : kNoQueueLine,
                                       ANDROID_LOG_ERROR));
        EXPECT_EQ(c.afterHangUp ? 11 : 0, sensor()->ALSReadSensor()) << "nothing to wait for";
    }
    EXPECT_EQ(c.nulls, LogCapture::count(kNullLine, ANDROID_LOG_ERROR));
    reader.reset();
    expectNothingLeft();
    mService->failNextConnections(0);
    mService->setDeliverOnEnable(true);
    expectWorksAgain(30);
}

INSTANTIATE_TEST_SUITE_P(Table, NullConnectionTest,
                         ::testing::Values(NullCase{"OneAtStart", false, 1, true},
                                           NullCase{"TwoAtStart", false, 2, true},
                                           NullCase{"ThreeAtStart", false, 3, false},
                                           NullCase{"OneAfterHangUp", true, 1, true},
                                           NullCase{"TwoAfterHangUp", true, 2, true},
                                           NullCase{"ThreeAfterHangUp", true, 3, false}),
                         [](const ::testing::TestParamInfo<NullCase>& p) { return p.param.name; });

// ---- sensor lists without a usable light sensor ----

struct ListCase {
    const char* name;
    std::vector<Sensor> sensors;
    bool afterHangUp;
    int32_t handle;    // of the sensor used, 0 for none
    int lookupWaits;   // 250 ms each, asked for by the manager's connection retry
    int attemptWaits;  // 2 s each, between reconnection attempts
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class SensorListTest : public FaultTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SensorListTest, OnlyANonWakeUpLightSensorIsUsedOtherwiseTheRetriesRunOutAndTheWorkerEnds) {
    const ListCase& c = GetParam();
    std::unique_ptr<Reader> reader;
    if (c.afterHangUp) {
        startAndWaitEnabled();
        publishAndWait(40.0f);
        ASSERT_EQ(40, sensor()->ALSReadSensor());
        mService->setDeliverOnEnable(false);
        reader = std::make_unique<Reader>(sensor());
        settle();
        mService->setSensors(c.sensors);
        ASSERT_EQ(1, mService->hangUpAll());
    } else {
        mService->setSensors(c.sensors);
        // Held in its first wait so that a reader is surely waiting while it retries.
        if (c.lookupWaits > 0) SleepRecorder::closeGate();
        ASSERT_EQ(0, sensor()->ALSRun(false));
        if (c.lookupWaits > 0) {
            ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
            reader = std::make_unique<Reader>(sensor());
            settle();
            EXPECT_FALSE(reader->done());
            SleepRecorder::openGate();
        }
    }

    if (c.handle != 0) {
        ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
        EXPECT_EQ(c.handle, lastEnabledHandle(mService->calls()));
        ASSERT_GT(mService->publish(41.0f), 0);
        if (reader) {
            EXPECT_EQ(41, reader->join());
        } else {
            ASSERT_TRUE(eventually([&] { return peer().value() == 41; }));
        }
    } else {
        ASSERT_TRUE(eventually([&] { return workerEnded(); }, std::chrono::seconds(30)));
        if (reader) {
            EXPECT_EQ(c.afterHangUp ? 40 : 0, reader->join());
        }
        if (c.afterHangUp) {
            EXPECT_EQ(1, LogCapture::count(kTimeoutLine, ANDROID_LOG_ERROR));
            EXPECT_EQ(1, LogCapture::count(kReconnectFailedLine, ANDROID_LOG_ERROR));
            EXPECT_EQ(1, mService->connectionRequests()) << "no queue without a light sensor";
        } else {
            EXPECT_EQ(1, LogCapture::count(kNotFoundLine, ANDROID_LOG_ERROR));
            EXPECT_EQ(0, mService->connectionRequests());
        }
    }
    EXPECT_EQ(c.lookupWaits, SleepRecorder::count(kLookupWaitUs));
    EXPECT_EQ(c.attemptWaits, SleepRecorder::count(kAttemptWaitUs));
    // An empty list is reported once per lookup that found it; a non-empty one never.
    const int emptyLines = c.sensors.empty() ? c.lookupWaits : 0;
    EXPECT_EQ(emptyLines, LogCapture::count(kEmptyListLine, ANDROID_LOG_INFO));
    reader.reset();
    expectNothingLeft();
    mService->setSensors(SensorLists::oneLight());
    mService->setDeliverOnEnable(true);
    expectWorksAgain(42);
}

// After a hang-up, each of the 300 attempts builds a manager (400 lookups when the list is
// empty) and then finds no sensor without asking again, since the connection is kept.
INSTANTIATE_TEST_SUITE_P(
        Table, SensorListTest,
        ::testing::Values(
                ListCase{"EmptyAtStart", {}, false, 0, 400, 0},
                ListCase{"EmptyAfterHangUp", {}, true, 0, 300 * 400, 300},
                ListCase{"WakeUpOnlyAtStart", SensorLists::onlyWakeUpLight(), false, 0, 0, 0},
                ListCase{"WakeUpOnlyAfterHangUp", SensorLists::onlyWakeUpLight(), true, 0, 0, 300},
                ListCase{"WakeUpFirstAtStart", SensorLists::wakeUpLightFirst(), false, 2, 0, 0},
                ListCase{"WakeUpFirstAfterHangUp", SensorLists::wakeUpLightFirst(), true, 2, 0, 0}),
        [](const ::testing::TestParamInfo<ListCase>& p) { return p.param.name; });

// ---- no service ----

class ServiceAbsenceTest : public FaultTest {
protected:
    size_t lookups() const { return android::defaultServiceManager()->lookupCount(); }
};

TEST_F(ServiceAbsenceTest, NoServiceAtStartTakesTwoFullRetriesThenTheWorkerEndsCleanly) {
    mService->unregisterService();
    const size_t before = lookups();
    SleepRecorder::closeGate();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    Reader reader(sensor());
    settle();
    EXPECT_FALSE(reader.done());
    SleepRecorder::openGate();
    EXPECT_EQ(0, reader.join());
    ASSERT_TRUE(eventually([&] { return workerEnded(); }));

    // The manager's constructor retries, then the sensor lookup retries again.
    EXPECT_EQ(2 * 400, SleepRecorder::count(kLookupWaitUs));
    EXPECT_EQ(2u * 400, lookups() - before);
    EXPECT_EQ(1, LogCapture::count(kNotFoundLine, ANDROID_LOG_ERROR));
    EXPECT_EQ(0, mService->connectionRequests());
    expectNothingLeft();
    ASSERT_TRUE(mService->registerService());
    expectWorksAgain(80);
}

TEST_F(ServiceAbsenceTest, APauseDuringTheLongRetryDoesNotShortenItAndNothingIsLeft) {
    startAndWaitEnabled();
    publishAndWait(81.0f);
    ASSERT_EQ(81, sensor()->ALSReadSensor());
    Reader reader(sensor());
    settle();
    mService->unregisterService();
    SleepRecorder::closeGate();
    mService->hangUpAll();
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    // The pause's forced wake releases the reader; the reconnection does not look at it.
    sensor()->ALSDeRegister();
    EXPECT_EQ(81, reader.join());
    SleepRecorder::openGate();
    ASSERT_TRUE(eventually([&] { return workerEnded(); }, std::chrono::seconds(60)));

    EXPECT_EQ(300, SleepRecorder::count(kAttemptWaitUs));
    EXPECT_EQ(300 * 2 * 400, SleepRecorder::count(kLookupWaitUs));
    EXPECT_EQ(1, LogCapture::count(kTimeoutLine, ANDROID_LOG_ERROR));
    EXPECT_EQ(NativeLightSensor::kThreadPaused, peer().status());
    EXPECT_EQ(81, sensor()->ALSReadSensor());
    expectNothingLeft();
    ASSERT_TRUE(mService->registerService());
    expectWorksAgain(82);
}

TEST_F(ServiceAbsenceTest, APauseAskedForWhileReconnectingIsInForceOnceTheServiceIsBack) {
    startAndWaitEnabled();
    publishAndWait(90.0f);
    ASSERT_EQ(90, sensor()->ALSReadSensor());
    mService->unregisterService();
    SleepRecorder::closeGate();
    mService->hangUpAll();
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    sensor()->ALSDeRegister();
    ASSERT_TRUE(mService->registerService());
    SleepRecorder::openGate();

    // Reconnected on the next lookup; the pause is then served: the new connection ends up
    // with its sensor off, and stays so.
    ASSERT_TRUE(eventually([&] {
        const std::vector<ConnectionCall> calls = mService->calls();
        return mService->connectionRequests() == 2 && !calls.empty() &&
               calls.back().connection == 2 && calls.back().kind == ConnectionCall::kDisable;
    }));
    settle();
    EXPECT_EQ(0, mService->enabledConnections());
    EXPECT_EQ(1u, SleepRecorder::waits().size());
    mService->publish(91.0f);
    EXPECT_EQ(90, sensor()->ALSReadSensor()) << "paused: the value from before, at once";

    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    ASSERT_TRUE(eventually([&] { return peer().value() == 91; })) << "the level on resume";
    expectNothingLeft();
}

}  // namespace
