// Values from the worker to readers: one slot, one wait per read, forced wakes and halts.
#include <android/log.h>

#include <thread>

#include "TestSupport.h"

namespace {

using alstest::AlsTest;
using alstest::eventually;
using alstest::LogCapture;
using Reader = alstest::AlsTest::Reader;

// Long enough for a reader that would wrongly return to have done so.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

class HandshakeTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        // Set before any test touches sensor() or peer(): the instance reads the property once,
        // when it is built, and the debug-only line counted in the first test below would
        // otherwise not be written.
        alstest::setDebugProperty("1");
    }
};

TEST_F(HandshakeTest, BeforeRunAReadReturnsZeroAtOnce) {
    EXPECT_EQ(0, sensor()->ALSReadSensor());
    EXPECT_EQ(1,
              LogCapture::count("ALSReadSensor: Sensor Thread is not running", ANDROID_LOG_ERROR));
    EXPECT_FALSE(peer().dataReady());
}

TEST_F(HandshakeTest, UnreadValueReturnsAtOnceAndTheNextReadWaits) {
    startAndWaitEnabled();
    publishAndWait(21.0f);
    EXPECT_EQ(21, sensor()->ALSReadSensor());
    Reader reader(sensor());
    settle();
    EXPECT_FALSE(reader.done()) << "the value was already taken";
    mService->publish(22.0f);
    EXPECT_EQ(22, reader.join());
}

TEST_F(HandshakeTest, ALaterValueOverwritesAnUnreadOne) {
    startAndWaitEnabled();
    // The slot holds a single value, so 5 is lost once 6 arrives. The wait on peer().value() is
    // needed because the worker stores the value on its own thread: reading straight after publish
    // could still take 5.
    publishAndWait(5.0f);
    mService->publish(6.0f);
    ASSERT_TRUE(eventually([&] { return peer().value() == 6; }));
    EXPECT_EQ(6, sensor()->ALSReadSensor());
}

TEST_F(HandshakeTest, HaltReleasesAWaitingReaderWhichClearsIt) {
    startAndWaitEnabled();
    publishAndWait(9.0f);
    // Takes the 9, so that the next reader has nothing new and blocks. That reader still returns
    // 9, since a halt wakes it without bringing a value and it answers with the last one.
    sensor()->ALSReadSensor();
    Reader reader(sensor());
    settle();
    sensor()->SetLooperHalt(true);
    EXPECT_EQ(9, reader.join());
    EXPECT_FALSE(peer().looperHalt());
    EXPECT_EQ(1, LogCapture::count("ALSReadSensor: Looper encountered error or exit",
                                   ANDROID_LOG_ERROR));
}

TEST_F(HandshakeTest, ClearingTheHaltWakesNobody) {
    startAndWaitEnabled();
    Reader reader(sensor());
    settle();
    sensor()->SetLooperHalt(false);
    settle();
    EXPECT_FALSE(reader.done());
    // The reader is still blocked at this point; a real value is what lets its thread end.
    mService->publish(4.0f);
    EXPECT_EQ(4, reader.join());
}

TEST_F(HandshakeTest, DeRegisterReleasesABlockedReaderWithTheCurrentValue) {
    startAndWaitEnabled();
    publishAndWait(33.0f);
    sensor()->ALSReadSensor();
    Reader reader(sensor());
    settle();
    sensor()->ALSDeRegister();
    EXPECT_EQ(33, reader.join());
    EXPECT_EQ(1, LogCapture::count("ALSDeRegister: Force signalling read", ANDROID_LOG_INFO));
}

TEST_F(HandshakeTest, ForcedWakeWithoutAReaderIsTakenByTheFirstReadAfterResume) {
    startAndWaitEnabled();
    publishAndWait(12.0f);
    sensor()->ALSReadSensor();
    sensor()->ALSDeRegister();
    // The pause reaches the service asynchronously, so wait for it before reading.
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    // Paused: the read answers at once with what it has.
    EXPECT_EQ(12, sensor()->ALSReadSensor());
    // The forced wake outlives both the pause and the read made during it. The first read after
    // the restart uses it up and returns the old 12; without it that read would block, as nothing
    // new is published.
    sensor()->ALSRun(false);
    EXPECT_EQ(12, sensor()->ALSReadSensor()) << "must not wait: a wake was forced";
}

TEST_F(HandshakeTest, AHaltLeftSetIsTakenByTheNextReaderThatWakes) {
    startAndWaitEnabled();
    sensor()->SetLooperHalt(true);  // no reader waits: it stays set
    EXPECT_TRUE(peer().looperHalt());
    // A halt that is already set does not satisfy the wait: the reader blocks until 2 is
    // published, then clears the halt on its way out.
    Reader reader(sensor());
    settle();
    EXPECT_FALSE(reader.done());
    mService->publish(2.0f);
    EXPECT_EQ(2, reader.join());
    EXPECT_FALSE(peer().looperHalt());
}

TEST_F(HandshakeTest, EachValueWakesOneOfSeveralReaders) {
    startAndWaitEnabled();
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(std::make_unique<Reader>(sensor()));
    settle();
    auto doneCount = [&] {
        int n = 0;
        for (const auto& r : readers) n += r->done() ? 1 : 0;
        return n;
    };
    EXPECT_EQ(0, doneCount());
    mService->publish(1.0f);
    EXPECT_TRUE(eventually([&] { return doneCount() == 1; }));
    // Gives a second reader time to return wrongly; without this pause the check for exactly one
    // could pass too early.
    settle();
    EXPECT_EQ(1, doneCount());
    mService->publish(2.0f);
    EXPECT_TRUE(eventually([&] { return doneCount() == 2; }));
    // Three values for three readers, so that none is left blocked when the vector is destroyed.
    mService->publish(3.0f);
    EXPECT_TRUE(eventually([&] { return doneCount() == 3; }));
}

}  // namespace
