// The service hanging up while levels stream in: readers go on with what was published after
// each reconnection, never with a value that was not published, and stops leave nothing.
#include <android/log.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "FaultFixture.h"

namespace {

using alsrel::FaultTest;
using alstest::eventually;
using alstest::LogCapture;
using alstest::SleepRecorder;
using Reader = alstest::AlsTest::Reader;

// Levels 3 + 7k, so that a reading that is not one of them stands out.
int32_t levelFor(int k) { return 3 + 7 * k; }
int kOf(int32_t value) { return (value - 3) % 7 == 0 && value >= 10 ? (value - 3) / 7 : -1; }

class StreamFaultTest : public FaultTest {};

TEST_F(StreamFaultTest, ReadersKeepGettingPublishedValuesAcrossHangUpsMidStream) {
    constexpr int kHangUps = 12;
    constexpr int kLevelsBetween = 150;
    constexpr int kReaders = 2;
    startAndWaitEnabled();

    std::atomic<int> publishedK{0};  // highest k handed to the service
    std::atomic<int> readK{0};       // highest k any reader has seen
    std::atomic<bool> stop{false};
    struct Seen {
        std::vector<int32_t> values;
        std::vector<int> highestPublished;  // publishedK when each read returned
    };
    Seen seen[kReaders];
    std::vector<std::thread> readers;
    // Whatever way the test leaves, the readers are stopped and joined first; a stop's end
    // releases a reader still waiting.
    std::atomic<int> finished{0};
    struct StopReaders {
        std::atomic<bool>& stop;
        std::atomic<int>& finished;
        std::vector<std::thread>& readers;
        NativeLightSensor* als;
        void now() {
            if (stop.exchange(true)) return;
            als->ALSCleanup();
            const int count = static_cast<int>(readers.size());
            if (!eventually([&] { return finished.load() == count; })) {
                ADD_FAILURE() << "a reader was not released by the stop";
                while (finished.load() != count) {
                    als->ALSDeRegister();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            for (std::thread& t : readers) t.join();
        }
        ~StopReaders() { now(); }
    };
    StopReaders stopReaders{stop, finished, readers, sensor()};
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&, i] {
            struct Finish {
                std::atomic<int>& finished;
                ~Finish() { finished.fetch_add(1); }
            } finish{finished};
            while (!stop.load()) {
                const int32_t value = sensor()->ALSReadSensor();
                seen[i].values.push_back(value);
                seen[i].highestPublished.push_back(publishedK.load());
                const int k = kOf(value);
                for (int r = readK.load(); k > r && !readK.compare_exchange_weak(r, k);) {
                }
            }
        });
    }

    // Streams without pause; hangs up every so many levels, but only once a reader has
    // seen a level published after the previous hang-up.
    int hungUp = 0;
    int hangUpAt = 0;  // k of the last level before the last hang-up
    auto stream = [&] {
        for (int round = 0; round <= kHangUps; ++round) {
            for (int j = 0; j < kLevelsBetween; ++j) {
                publishedK.store(publishedK.load() + 1);
                mService->publish(static_cast<float>(levelFor(publishedK.load())));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (readK.load() <= hangUpAt && std::chrono::steady_clock::now() < deadline) {
                publishedK.store(publishedK.load() + 1);
                mService->publish(static_cast<float>(levelFor(publishedK.load())));
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            ASSERT_GT(readK.load(), hangUpAt) << "no reading after hang-up " << round;
            if (round == kHangUps) break;
            hangUpAt = publishedK.load();
            hungUp += mService->hangUpAll();
        }
        const int last = publishedK.load();
        ASSERT_TRUE(eventually([&] { return readK.load() == last; }))
                << "the last level never reached a reader";
    };
    stream();
    stopReaders.now();
    if (HasFatalFailure()) return;
    EXPECT_EQ(kHangUps, hungUp);
    EXPECT_EQ(1 + hungUp, mService->connectionRequests()) << "one reconnection per hang-up";
    EXPECT_EQ(hungUp, LogCapture::countPrefix("ProcessNativeLightSensorWork: error Server HANGUP",
                                              ANDROID_LOG_ERROR));
    EXPECT_TRUE(SleepRecorder::waits().empty()) << "a service that is there needs no retry";
    for (int i = 0; i < kReaders; ++i) {
        int previous = 0;
        for (size_t n = 0; n < seen[i].values.size(); ++n) {
            const int32_t value = seen[i].values[n];
            if (value == 0) {
                EXPECT_EQ(0, previous) << "reader " << i << " went back to 0";
                continue;
            }
            const int k = kOf(value);
            ASSERT_GT(k, 0) << "reader " << i << " read " << value << ", never published";
            ASSERT_LE(k, seen[i].highestPublished[n])
                    << "reader " << i << " read " << value << " before it was published";
            ASSERT_GE(k, previous) << "reader " << i << " went back from level " << previous;
            previous = k;
        }
    }
}

TEST_F(StreamFaultTest, AHangUpWhilePausedIsServedOnResume) {
    startAndWaitEnabled();
    publishAndWait(5.0f);
    EXPECT_EQ(5, sensor()->ALSReadSensor());
    sensor()->ALSDeRegister();
    ASSERT_TRUE(eventually([&] { return mService->enabledConnections() == 0; }));
    mService->publish(6.0f);  // reaches nobody: the current level for the next connection
    ASSERT_EQ(1, mService->hangUpAll());
    settle();
    // Paused, the worker waits on the run state, not on the channel.
    EXPECT_EQ(1, mService->connectionRequests());
    EXPECT_EQ(5, sensor()->ALSReadSensor()) << "paused: the last value, at once";

    ASSERT_EQ(0, sensor()->ALSRun(false));
    ASSERT_TRUE(eventually([&] {
        return mService->connectionRequests() == 2 && mService->enabledConnections() == 1;
    }));
    ASSERT_TRUE(eventually([&] { return peer().value() == 6; }));
    EXPECT_EQ(6, sensor()->ALSReadSensor());
    EXPECT_EQ(1, LogCapture::countPrefix("ProcessNativeLightSensorWork: error Server HANGUP"));
    expectNothingLeft();
}

TEST_F(StreamFaultTest, StopsRightAfterHangUpsLeaveNothingBehind) {
    // A stop at every stage of the reconnection: before the hang-up is seen, during the
    // rebuild, and after the new queue is up.
    for (int round = 0; round < 60; ++round) {
        startAndWaitEnabled();
        mService->publish(static_cast<float>(round));
        mService->hangUpAll();
        if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        ASSERT_EQ(0, sensor()->ALSCleanup()) << "round " << round;
        ASSERT_FALSE(peer().workerActive()) << "round " << round;
        ASSERT_TRUE(eventually([&] { return mService->liveConnections() == 0; }))
                << "round " << round;
    }
    expectNothingLeft();
}

}  // namespace
