// The whole library against the front end, with no service registered in this process: it
// finds the service on its socket, reads what the service publishes, and reconnects through
// the socket after a hang-up and after the service itself went away and came back.
#include <algorithm>
#include <thread>

#include "SensordSupport.h"
#include "TestSupport.h"
#include "sensor/ServiceManager.h"

namespace sensordtest {
namespace {

using alstest::eventually;
using alstest::SleepRecorder;

class LibraryEndToEndTest : public alstest::AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        // The fixture's service is served through the socket only.
        mService->unregisterService();
        mDir = std::make_unique<TempDir>();
        ASSERT_FALSE(mDir->path().empty());
        mSocket = mDir->path() + "/sensorservice";
        setenv("ALS_SENSOR_SERVICE", mSocket.c_str(), 1);
        startFrontEnd(mService);
    }
    void TearDown() override {
        AlsTest::TearDown();
        if (mFrontEnd != nullptr) mFrontEnd->stop();
        mFrontEnd.reset();
        setenv("ALS_SENSOR_SERVICE", "", 1);
        mDir.reset();
        if (HasFailure()) {
            for (const std::string& line : mLog.lines()) std::cerr << "  " << line << "\n";
        }
    }
    void startFrontEnd(const android::sp<alstest::TestSensorService>& service,
                       const alsd::AccessPolicy& access = alsd::AccessPolicy()) {
        mFrontEnd = std::make_unique<alsd::FrontEnd>(service, mSocket, mLog.sink());
        mFrontEnd->setAccess(access);
        mFrontEnd->setDebug(true);  // the enable is logged only then
        std::string error;
        ASSERT_EQ(0, mFrontEnd->start(&error)) << error;
    }
    // Publishes `lux` on `service` until a read returns it: the first reads after a
    // (re)connection may give the level the service delivers on enable, or an older one.
    int readAfterPublishing(const android::sp<alstest::TestSensorService>& service, float lux) {
        int value = -1;
        for (int attempt = 0; attempt < 100 && value != static_cast<int>(lux); ++attempt) {
            Reader reader(sensor());
            EXPECT_TRUE(eventually([&] {
                service->publish(lux);
                return reader.done();
            }));
            value = reader.join();
        }
        return value;
    }

    std::unique_ptr<TempDir> mDir;
    std::string mSocket;
    LogLines mLog;
    std::unique_ptr<alsd::FrontEnd> mFrontEnd;
};

TEST_F(LibraryEndToEndTest, TheLibraryReadsWhatTheServiceBehindTheSocketPublishes) {
    startAndWaitEnabled();
    EXPECT_EQ(2, mFrontEnd->clients()) << "a session for the list and one for the connection";
    EXPECT_EQ(250, readAfterPublishing(mService, 250.0f));
    EXPECT_EQ(1, mLog.countContaining("sensor 1 enabled"));
}

// Its light sensor is not a wake-up sensor, so the socket carries no acknowledgement: the
// service's thread is not woken on the way of each event to the reader.
TEST_F(LibraryEndToEndTest, NoAcknowledgementCrossesTheSocketForTheLightSensorsEvents) {
    startAndWaitEnabled();
    for (float lux : {250.0f, 260.0f, 270.0f}) {
        EXPECT_EQ(static_cast<int>(lux), readAfterPublishing(mService, lux));
    }
    // The pause's disable goes on the session after any acknowledgement, and the service
    // takes a session's requests in order.
    EXPECT_EQ(0, sensor()->ALSDeRegister());
    const auto has = [&](alshost::ConnectionCall::Kind kind) {
        const std::vector<alshost::ConnectionCall> calls = mService->calls();
        return std::any_of(calls.begin(), calls.end(),
                           [kind](const alshost::ConnectionCall& c) { return c.kind == kind; });
    };
    ASSERT_TRUE(eventually([&] { return has(alshost::ConnectionCall::kDisable); }));
    EXPECT_FALSE(has(alshost::ConnectionCall::kAck));
}

TEST_F(LibraryEndToEndTest, AfterAHangUpOfEveryConnectionTheLibraryReconnectsThroughTheSocket) {
    startAndWaitEnabled();
    EXPECT_EQ(250, readAfterPublishing(mService, 250.0f));
    ASSERT_EQ(1, mService->hangUpAll());
    ASSERT_TRUE(eventually([&] {
        return mService->connectionRequests() == 2 && mService->enabledConnections() == 1;
    })) << "the library did not reconnect";
    EXPECT_EQ(400, readAfterPublishing(mService, 400.0f));
    // The sessions of the connection that hung up are released once the library lets go.
    EXPECT_TRUE(eventually([&] { return mService->liveConnections() == 1; }));
}

TEST_F(LibraryEndToEndTest, AServiceThatGoesAwayAndComesBackIsFoundAgain) {
    startAndWaitEnabled();
    EXPECT_EQ(250, readAfterPublishing(mService, 250.0f));
    // Hold the worker in its first wait for the service, so that its retries do not run out
    // in an instant while nobody serves.
    SleepRecorder::closeGate();
    mFrontEnd->stop();
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    android::sp<alstest::TestSensorService> second = new alstest::TestSensorService();
    startFrontEnd(second);
    SleepRecorder::openGate();
    ASSERT_TRUE(eventually([&] { return second->enabledConnections() == 1; }));
    EXPECT_EQ(600, readAfterPublishing(second, 600.0f));
    second->hangUpAll();
}

// A full service looks like one not there yet: the client it has no place for waits with the
// library's own retries, through the sleep seam, and is served once a place frees, with one
// line that says why it waits and none of a service that died.
TEST_F(LibraryEndToEndTest, AClientThatAFullServiceRefusesWaitsAndIsServedOnceAPlaceFrees) {
    mFrontEnd->stop();
    alsd::AccessPolicy access;
    access.maxSessionsPerClient = 2;  // of this process, which the test's client shares
    startFrontEnd(mService, access);
    // One place left: the library's lookup takes it, and its event connection finds none.
    auto held = std::make_unique<RawClient>(mSocket);
    held->greet();
    SleepRecorder::closeGate();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }));
    EXPECT_EQ(0, mService->liveConnections());
    // The front end's line may come after the client has read its answer.
    const char* const busy = "2 sessions of its process open already; answered busy";
    EXPECT_TRUE(eventually([&] { return mLog.countContaining(busy) >= 1; }));
    EXPECT_EQ(1, mLog.countContaining(busy));

    held.reset();
    SleepRecorder::openGate();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }))
            << "not served once the place freed";
    EXPECT_EQ(250, readAfterPublishing(mService, 250.0f));
    const std::vector<uint64_t> waits = SleepRecorder::waits();
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(static_cast<int>(waits.size()), SleepRecorder::count(250000))
            << "each wait is the lookup's 250 ms";
    EXPECT_EQ(1, alstest::LogCapture::count("sensor service at " + mSocket +
                                            " is full; waiting for a place"));
    EXPECT_EQ(0, alstest::LogCapture::count(
                         "createEventQueue: connection is NULL. SensorService died."));
}

// The wait for a place in a full service is the platform layer's own: a stop gives it up, at
// its next look, where it would have gone on to 399 waits of 250 ms, each connection request
// tried three times. The front end gives this process one session, which the list takes.
TEST_F(LibraryEndToEndTest, AStopGivesUpTheWaitForAPlaceInAFullService) {
    mFrontEnd->stop();
    alsd::AccessPolicy access;
    access.maxSessionsPerClient = 1;
    startFrontEnd(mService, access);
    SleepRecorder::closeGate();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return SleepRecorder::blockedAtGate() == 1; }))
            << "the connection never waited for its place";
    std::thread stopping([&] { sensor()->ALSCleanup(); });
    ASSERT_TRUE(eventually([&] { return peer().status() == NativeLightSensor::kThreadStopped; }));
    SleepRecorder::openGate();
    stopping.join();
    EXPECT_EQ((std::vector<uint64_t>{250000}), SleepRecorder::waits())
            << "the wait went on after the stop";
    EXPECT_EQ(0, alstest::LogCapture::countPrefix("createEventQueue: connection is NULL"));
    EXPECT_FALSE(peer().workerActive());
}

}  // namespace
}  // namespace sensordtest
