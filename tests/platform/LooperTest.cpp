// The looper calls over libutils' Looper, as the worker relies on them.
#include <android/looper.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

// Each test runs on a thread of its own, so that its looper starts fresh.
template <typename Body>
void onFreshThread(Body body) {
    std::thread t(body);
    t.join();
}

TEST(Looper, AThreadHasNoLooperUntilPrepared) {
    onFreshThread([] {
        EXPECT_EQ(nullptr, ALooper_forThread());
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ASSERT_NE(nullptr, looper);
        EXPECT_EQ(looper, ALooper_forThread());
        EXPECT_EQ(looper, ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS));
    });
}

TEST(Looper, AWakeGivenBeforeThePollEndsTheNextPoll) {
    onFreshThread([] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ALooper_wake(looper);
        EXPECT_EQ(ALOOPER_POLL_WAKE, ALooper_pollOnce(-1, nullptr, nullptr, nullptr));
        EXPECT_EQ(ALOOPER_POLL_TIMEOUT, ALooper_pollOnce(0, nullptr, nullptr, nullptr))
                << "one wake ends one poll";
    });
}

TEST(Looper, AWakeFromAnotherThreadEndsAPollWithoutLimit) {
    onFreshThread([] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        std::thread waker([looper] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ALooper_wake(looper);
        });
        EXPECT_EQ(ALOOPER_POLL_WAKE, ALooper_pollOnce(-1, nullptr, nullptr, nullptr));
        waker.join();
    });
}

class LooperFdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mFds));
    }
    void TearDown() override {
        if (mFds[0] >= 0) close(mFds[0]);
        if (mFds[1] >= 0) close(mFds[1]);
    }
    int mFds[2] = {-1, -1};
};

TEST_F(LooperFdTest, AReadyDescriptorWithoutCallbackReturnsItsIdentAndBits) {
    const int fd = mFds[0];
    const int peer = mFds[1];
    onFreshThread([fd, peer] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ASSERT_EQ(1, ALooper_addFd(looper, fd, 7, ALOOPER_EVENT_INPUT, nullptr, nullptr));
        EXPECT_EQ(ALOOPER_POLL_TIMEOUT, ALooper_pollOnce(0, nullptr, nullptr, nullptr));
        ASSERT_EQ(1, write(peer, "x", 1));
        int outFd = -1, events = 0;
        EXPECT_EQ(7, ALooper_pollOnce(-1, &outFd, &events, nullptr));
        EXPECT_EQ(fd, outFd);
        EXPECT_EQ(ALOOPER_EVENT_INPUT, events);
        EXPECT_EQ(1, ALooper_removeFd(looper, fd));
        EXPECT_EQ(ALOOPER_POLL_TIMEOUT, ALooper_pollOnce(0, nullptr, nullptr, nullptr))
                << "a removed descriptor is no longer reported";
    });
}

TEST_F(LooperFdTest, APeerThatClosesIsReportedWithTheHangUpBit) {
    const int fd = mFds[0];
    close(mFds[1]);
    mFds[1] = -1;
    onFreshThread([fd] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ALooper_addFd(looper, fd, 1, ALOOPER_EVENT_INPUT, nullptr, nullptr);
        int events = 0;
        EXPECT_EQ(1, ALooper_pollOnce(-1, nullptr, &events, nullptr));
        EXPECT_EQ(ALOOPER_EVENT_INPUT | ALOOPER_EVENT_HANGUP, events);
        ALooper_removeFd(looper, fd);
    });
}

}  // namespace
