// A fault test's frame: debug lines on, the process's threads and descriptors counted at the
// start, and two closing checks: nothing is left behind, and sensing works again.
#pragma once

#include <chrono>
#include <thread>

#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace alsrel {

class FaultTest : public alstest::AlsTest {
protected:
    static constexpr uint64_t kLookupWaitUs = 250000;
    static constexpr uint64_t kAttemptWaitUs = 2000000;

    void SetUp() override {
        AlsTest::SetUp();
        alstest::setDebugProperty("1");
        mBaseline = ProcessCounts::now();
    }

    bool workerEnded() { return !peer().workerActive(); }

    // Stops sensing: no worker, thread, descriptor or connection may be left.
    void expectNothingLeft() {
        EXPECT_EQ(0, sensor()->ALSCleanup());
        EXPECT_FALSE(peer().workerActive());
        EXPECT_FALSE(peer().threadRunning());
        const ProcessCounts after = waitForCounts(mBaseline);
        EXPECT_EQ(0, after.threadsBeyond(mBaseline)) << "threads left behind";
        EXPECT_EQ(mBaseline.descriptors, after.descriptors) << "descriptors left open";
        EXPECT_TRUE(alstest::eventually([&] { return mService->liveConnections() == 0; }))
                << mService->liveConnections() << " connections left";
    }

    // Once the fault is over, a fresh start reads `lux` from the service.
    void expectWorksAgain(int32_t lux) {
        ASSERT_EQ(0, sensor()->ALSRun(false));
        ASSERT_TRUE(alstest::eventually([&] { return mService->enabledConnections() == 1; }))
                << "the light sensor was never enabled again";
        ASSERT_GT(mService->publish(static_cast<float>(lux)), 0);
        ASSERT_TRUE(alstest::eventually([&] { return peer().value() == lux; }));
        EXPECT_EQ(lux, sensor()->ALSReadSensor());
    }

    // Long enough for a reader that would wrongly return to have done so.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    ProcessCounts mBaseline;
};

}  // namespace alsrel
