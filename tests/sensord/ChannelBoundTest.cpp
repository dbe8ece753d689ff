// What a channel handed to another process may hold: a bounded queue of records, the rest
// dropped and counted, and the current level sent again to a reader that caught up. The
// in-process service keeps its channels grown for long bursts.
#include <sys/socket.h>
#include <unistd.h>

#include "SensordSupport.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alstest::eventually;

constexpr int kRecordBytes = 104;
// The least a bounded channel holds, as FrontEnd.h states it.
constexpr int kAtLeast = 16;

// Reads every record waiting; the light level of each, in order.
std::vector<float> drain(int channel) {
    std::vector<float> levels;
    ASensorEvent event{};
    while (recv(channel, &event, sizeof(event), MSG_DONTWAIT) == kRecordBytes) {
        levels.push_back(event.light);
    }
    return levels;
}

class ChannelBoundTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        mService->setDeliverOnEnable(false);
        mClient = std::make_unique<RawClient>(mSocket);
        mClient->greet();
        mChannel = mClient->openChannel(2);
        ASSERT_GE(mChannel, 0);
    }
    void TearDown() override {
        if (mChannel >= 0) close(mChannel);
        mClient.reset();
        FrontEndTest::TearDown();
    }
    std::unique_ptr<RawClient> mClient;
    int mChannel = -1;
};

TEST_F(ChannelBoundTest, AChannelThatIsNotReadHoldsABoundedQueueAndTheRestIsCounted) {
    for (int i = 0; i < kAtLeast; ++i) mService->publish(static_cast<float>(i));
    EXPECT_EQ(kAtLeast, waitingRecords(mChannel));
    EXPECT_EQ(0u, mService->recordsDropped()) << "the least it holds was not held";

    constexpr int kPublished = 500;
    for (int i = kAtLeast; i < kPublished; ++i) mService->publish(static_cast<float>(i));
    const int held = waitingRecords(mChannel);
    EXPECT_GE(held, kAtLeast);
    EXPECT_LE(held, kMostQueuedPerChannel / kRecordBytes) << "more than the bound holds";
    EXPECT_EQ(static_cast<uint64_t>(held), mService->recordsSent());
    EXPECT_EQ(static_cast<uint64_t>(kPublished - held), mService->recordsDropped());
    EXPECT_GT(mService->queuedBytes(), int64_t{held} * kRecordBytes)
            << "the kernel counts a record's buffer, not only its bytes";
    EXPECT_LE(mService->queuedBytes(), kMostQueuedPerChannel);

    // The oldest are kept, in order: what was dropped is the newer levels.
    const std::vector<float> levels = drain(mChannel);
    ASSERT_EQ(static_cast<size_t>(held), levels.size());
    for (int i = 0; i < held; ++i) EXPECT_EQ(static_cast<float>(i), levels[i]);
    EXPECT_EQ(0, mService->queuedBytes());
}

TEST_F(ChannelBoundTest, AReaderThatCaughtUpIsSentTheLevelItMissedOnce) {
    EXPECT_EQ(0, mService->catchUp()) << "nobody has missed anything";
    for (int i = 0; i < 200; ++i) mService->publish(static_cast<float>(i));
    EXPECT_EQ(0, mService->catchUp()) << "still full: nothing fits";
    const std::vector<float> stale = drain(mChannel);
    ASSERT_FALSE(stale.empty());
    EXPECT_NE(199.0f, stale.back());

    EXPECT_EQ(1, mService->catchUp());
    EXPECT_EQ(std::vector<float>{199.0f}, drain(mChannel));
    EXPECT_EQ(0, mService->catchUp()) << "a reader that has the current level is sent no more";
    EXPECT_TRUE(drain(mChannel).empty());
}

TEST_F(ChannelBoundTest, AReaderThatKeepsUpIsNeverSentALevelTwice) {
    for (int i = 0; i < 100; ++i) {
        mService->publish(static_cast<float>(i));
        ASSERT_EQ(std::vector<float>{static_cast<float>(i)}, drain(mChannel));
        EXPECT_EQ(0, mService->catchUp());
    }
    EXPECT_EQ(0u, mService->recordsDropped());
}

// The in-process service's channels keep room for the bursts of tests and benchmarks.
TEST(InProcessChannelTest, AServiceNotServedToOtherProcessesTakesABurstOf4096) {
    if (geteuid() != 0) GTEST_SKIP() << "the grown buffer needs SO_SNDBUFFORCE (CAP_NET_ADMIN)";
    const android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    const android::sp<android::ISensorEventConnection> connection =
            service->createSensorEventConnection(android::String16());
    ASSERT_EQ(0, connection->enableDisable(1, true, 0));
    std::vector<float> burst(4096);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<float>(i);
    ASSERT_EQ(1, service->publishBurst(burst.data(), static_cast<int>(burst.size())));
    EXPECT_EQ(0u, service->recordsDropped());
    EXPECT_EQ(4096, waitingRecords(connection->getChannelFd()));
    service->hangUpAll();
}

}  // namespace
}  // namespace sensordtest
