// The worker end to end: real socket pairs, the real looper, the host service.
#include <android/log.h>

#include <cmath>
#include <thread>

#include "TestSupport.h"

namespace {

using alshost::ConnectionCall;
using alshost::SensorLists;
using alstest::AlsTest;
using alstest::eventually;
using alstest::LogCapture;
using Reader = alstest::AlsTest::Reader;

// Runs the real worker against the host service and follows a level along its path: published by
// the service, sent through a socket pair, picked up by the looper, rounded to whole lux, logged
// and handed to a blocked reader. Other tests cut that path short with a missing sensor, a pause,
// a channel error or a null connection, and check that the worker ends or recovers and that no
// reader is left waiting. What the worker did is read from the log, the peer's state and the
// service's call list. The sensor list, channel kind and delivery settings have to be chosen
// before the run that should see them.
class WorkerTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        alstest::setDebugProperty("1");
    }
    // Rebuilds the sequence of published levels from the log, because the peer holds only the
    // latest one. The text after the last space is the number, so a line ending in "= 200" gives
    // "200".
    std::vector<std::string> publishedValues() const {
        std::vector<std::string> published;
        for (const alstest::LogLine& line : LogCapture::lines()) {
            // Searching backwards from position 0 can match only at the start of the line, which
            // makes this a prefix test.
            if (line.text.rfind("ProcessNativeLightSensorWork: ALS Value (NATIVE) = ", 0) == 0) {
                published.push_back(line.text.substr(line.text.rfind(' ') + 1));
            }
        }
        return published;
    }
    int acks() const {
        int n = 0;
        for (const ConnectionCall& call : mService->calls()) n += call.kind == ConnectionCall::kAck;
        return n;
    }
};

TEST_F(WorkerTest, AnEventReachesABlockedReaderAsWholeLux) {
    startAndWaitEnabled();
    // Started before the publish, so that the event has to wake a read that is waiting. The half
    // in 12.5 rounds up to 13.
    Reader reader(sensor());
    mService->publish(12.5f);
    EXPECT_EQ(13, reader.join());
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: ALS Value (NATIVE) = 13",
                                   ANDROID_LOG_INFO));
}

struct ConversionCase {
    float level;
    int32_t lux;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be shown as
// raw bytes.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.level << " -> " << c.lux; }

class WorkerConversionTest : public WorkerTest,
                             public ::testing::WithParamInterface<ConversionCase> {};

// The reader has to return for a level of 0 as well: zero lux is a reading, not the lack of one.
TEST_P(WorkerConversionTest, PublishesTheRoundedLevel) {
    startAndWaitEnabled();
    Reader reader(sensor());
    mService->publish(GetParam().level);
    EXPECT_EQ(GetParam().lux, reader.join()) << GetParam().level;
}

// 12.5 and 12.49 sit on either side of the rounding step. 3e9 is above INT32_MAX (2147483647) and
// is held there, while negative levels and NaN give 0. Converting such floats to an integer
// directly is undefined in C++, so the limits must be applied before the conversion.
INSTANTIATE_TEST_SUITE_P(Table, WorkerConversionTest,
                         ::testing::Values(ConversionCase{12.5f, 13}, ConversionCase{12.49f, 12},
                                           ConversionCase{0.0f, 0}, ConversionCase{-0.7f, 0},
                                           ConversionCase{3e9f, INT32_MAX},
                                           ConversionCase{-3e9f, 0}, ConversionCase{-5.0f, 0},
                                           ConversionCase{-INFINITY, 0}, ConversionCase{NAN, 0}));

TEST_F(WorkerTest, EventsReadyAtOnePollArePublishedOneByOneInOrder) {
    startAndWaitEnabled();
    const float burst[] = {100.0f, 200.0f, 300.0f};
    ASSERT_EQ(1, mService->publishBurst(burst, 3));
    // Waits for three log lines rather than for the value 300, so that a skipped or merged event
    // shows up as a missing entry.
    ASSERT_TRUE(eventually([&] { return publishedValues().size() == 3; }));
    EXPECT_EQ(300, peer().value());
    EXPECT_EQ((std::vector<std::string>{"100", "200", "300"}), publishedValues());
    // The light sensor the worker picks is not a wake-up sensor: nothing to acknowledge.
    EXPECT_EQ(0, acks());
}

TEST_F(WorkerTest, TheCurrentLevelArrivesWhenTheSensorIsEnabled) {
    mService->publish(77.0f);  // nobody listens yet
    startAndWaitEnabled();
    // An enabled connection only means that the switch was made. The level follows through the
    // socket, so its arrival is awaited separately.
    ASSERT_TRUE(eventually([&] { return peer().dataReady(); }));
    EXPECT_EQ(77, sensor()->ALSReadSensor());
}

TEST_F(WorkerTest, AMissingLightSensorEndsTheWorkerWithoutAQueue) {
    mService->setSensors(SensorLists::noLight());
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    EXPECT_EQ(1, LogCapture::count(
                         "ProcessNativeLightSensorWork: Light Sensor was not found on the device",
                         ANDROID_LOG_ERROR));
    EXPECT_EQ(0, mService->connectionRequests());
    EXPECT_TRUE(mService->calls().empty());
    // The worker has already left on its own, and a cleanup afterwards still succeeds.
    EXPECT_EQ(0, sensor()->ALSCleanup());
}

TEST_F(WorkerTest, OnlyAWakeUpLightSensorCountsAsMissing) {
    mService->setSensors(SensorLists::onlyWakeUpLight());
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    // The list does hold a light sensor, yet the worker ends before it asks for a connection, just
    // as with no light sensor at all.
    EXPECT_EQ(0, mService->connectionRequests());
}

TEST_F(WorkerTest, AReaderWaitingWhenTheWorkerEndsIsReleased) {
    // The worker is held inside its service lookup until the reader waits.
    mService->setSensors(SensorLists::noLight());
    mService->unregisterService();
    // Closed before the run; otherwise the worker could finish its lookup and be gone before the
    // reader starts to wait.
    alstest::SleepRecorder::closeGate();
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([] { return alstest::SleepRecorder::blockedAtGate() == 1; }));
    Reader reader(sensor());
    // Gives a read that fails to block the time to return, so that done() being false really means
    // it is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(reader.done());
    alstest::SleepRecorder::openGate();
    // No level was ever published, so the released read reports 0.
    EXPECT_EQ(0, reader.join());
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    // A worker that is gone is not waited for, although the state still says running.
    EXPECT_EQ(NativeLightSensor::kThreadRunning, peer().status());
    EXPECT_EQ(0, sensor()->ALSReadSensor());
}

TEST_F(WorkerTest, RunAfterTheWorkerEndedOnItsOwnStartsAFreshOne) {
    mService->setSensors(SensorLists::noLight());
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    mService->setSensors(SensorLists::oneLight());
    // Nobody called cleanup, so the old run still counts as running by its state. The new run has
    // to go by whether a worker is alive.
    startAndWaitEnabled();
    Reader reader(sensor());
    mService->publish(8.0f);
    EXPECT_EQ(8, reader.join());
}

TEST_F(WorkerTest, RunAfterTheWorkerEndedWhilePausedStartsAFreshOne) {
    mService->setSensors(SensorLists::noLight());
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    // The pause arrives after the worker has gone, leaving a paused state with nothing behind it.
    // The run below must create a thread, not merely resume.
    sensor()->ALSDeRegister();
    mService->setSensors(SensorLists::oneLight());
    startAndWaitEnabled();
    EXPECT_EQ(NativeLightSensor::kThreadRunning, peer().status());
}

TEST_F(WorkerTest, PauseDuringAPollDisablesUntilResumedAndTheWakeSetsTheHalt) {
    // No level on enable: an event arriving with the wake would be reported instead of it.
    mService->setDeliverOnEnable(false);
    startAndWaitEnabled();
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    EXPECT_FALSE(peer().looperHalt()) << "the woken result waits for the resume";
    EXPECT_EQ(0, mService->publish(50.0f)) << "nothing is delivered while disabled";
    sensor()->ALSRun(false);
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    ASSERT_TRUE(eventually([&] { return peer().looperHalt(); }));
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: Interrupt: Poll awoken before "
                                   "timeout"));
    // Events flow again after the resume.
    mService->publish(51.0f);
    EXPECT_TRUE(eventually([&] { return peer().value() == 51; }));
    // Keeps only the on and off calls, since others such as the rate setting are recorded in the
    // same list.
    std::vector<ConnectionCall::Kind> switches;
    for (const ConnectionCall& call : mService->calls()) {
        if (call.kind == ConnectionCall::kEnable || call.kind == ConnectionCall::kDisable) {
            switches.push_back(call.kind);
        }
    }
    EXPECT_EQ((std::vector<ConnectionCall::Kind>{ConnectionCall::kEnable, ConnectionCall::kDisable,
                                                 ConnectionCall::kEnable}),
              switches);
}

TEST_F(WorkerTest, TheWokenResultSetsAHaltThatTheNextWakingReaderTakes) {
    mService->setDeliverOnEnable(false);  // no event on resume, which would clear the halt
    startAndWaitEnabled();
    publishAndWait(6.0f);
    // Takes the 6, so that the only thing pending after the pause is the wake that the pause
    // itself forces.
    sensor()->ALSReadSensor();
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    sensor()->ALSRun(false);
    ASSERT_TRUE(eventually([&] { return peer().looperHalt(); }));
    // The wake forced by the pause is still pending: taken at once, the halt left alone.
    EXPECT_EQ(6, sensor()->ALSReadSensor());
    EXPECT_TRUE(peer().looperHalt());
    // Nothing is pending any more, so this read waits until 7 is published. Once it has returned,
    // the halt is down.
    Reader reader(sensor());
    mService->publish(7.0f);
    EXPECT_EQ(7, reader.join());
    EXPECT_FALSE(peer().looperHalt());
}

// The bits are the looper's event flags: 4 is ALOOPER_EVENT_ERROR, and 5 adds ALOOPER_EVENT_INPUT
// (1) when data is waiting too.
struct FatalCase {
    bool withInput;
    int bits;
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << "bits " << c.bits; }

class FatalEventTest : public WorkerTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalEventTest, ErrorBitsWithoutHangUpEndTheWorker) {
    // Chosen before the start, because the worker asks for its connection during it.
    mService->setChannelKind(alstest::ChannelKind::kDatagram);
    startAndWaitEnabled();
    // Paused, so that the error and the input are seen by one poll.
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    ASSERT_EQ(1, mService->raiseChannelError(GetParam().withInput));
    sensor()->ALSRun(false);
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    const std::string line = "ProcessNativeLightSensorWork: fatal error occur, event:" +
                             std::to_string(GetParam().bits) + ", exit!";
    EXPECT_EQ(1, LogCapture::count(line, ANDROID_LOG_ERROR)) << LogCapture::dump();
    EXPECT_EQ(0, LogCapture::countPrefix("ProcessNativeLightSensorWork: error Server HANGUP"));
    // Holds for bits 5 as well: the error is acted on first, and the waiting input is not
    // published.
    EXPECT_EQ(0, LogCapture::countPrefix("ProcessNativeLightSensorWork: ALS Value"));
}

INSTANTIATE_TEST_SUITE_P(Bits, FatalEventTest,
                         ::testing::Values(FatalCase{false, 4}, FatalCase{true, 5}));

TEST_F(WorkerTest, ExitStepsTakeTheQueueDown) {
    startAndWaitEnabled();
    sensor()->ALSCleanup();
    const std::vector<ConnectionCall> calls = mService->calls();
    ASSERT_FALSE(calls.empty());
    // The sensor is switched off before the queue is released, so the disable is the last call
    // recorded.
    EXPECT_EQ(ConnectionCall::kDisable, calls.back().kind);
    EXPECT_EQ(0, mService->liveConnections()) << "the queue and its connection are released";
}

TEST_F(WorkerTest, NullEventConnectionsEndTheWorkerInsteadOfPollingNothing) {
    // Far more failures than the three attempts seen in the log, so no retry can succeed.
    mService->failNextConnections(1000);
    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] { return !peer().workerActive(); }));
    EXPECT_EQ(3, LogCapture::count("createEventQueue: connection is NULL. SensorService died.",
                                   ANDROID_LOG_ERROR));
    EXPECT_EQ(1, LogCapture::count("ProcessNativeLightSensorWork: Event queue could not be "
                                   "created",
                                   ANDROID_LOG_ERROR));
    EXPECT_EQ(0, sensor()->ALSReadSensor()) << "no reader waits for a worker that is gone";
}

}  // namespace
