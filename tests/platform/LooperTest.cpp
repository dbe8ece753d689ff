// The looper calls over libutils' Looper, as the worker relies on them.
#include <android/looper.h>
#include <gtest/gtest.h>
#include <utils/Looper.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "TestSupport.h"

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

// Someone else may have given the thread its looper; the calls still serve it.
TEST(Looper, ALooperPreparedThroughLibutilsIsServedAsItIs) {
    onFreshThread([] {
        const android::sp<android::Looper> theirs =
                android::Looper::prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ALooper* looper = ALooper_forThread();
        EXPECT_EQ(reinterpret_cast<ALooper*>(theirs.get()), looper);
        EXPECT_EQ(looper, ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS));
        ALooper_acquire(looper);
        ALooper_wake(looper);
        EXPECT_EQ(ALOOPER_POLL_WAKE, ALooper_pollOnce(-1, nullptr, nullptr, nullptr));
        EXPECT_EQ(ALOOPER_POLL_TIMEOUT, ALooper_pollOnce(0, nullptr, nullptr, nullptr));
        ALooper_release(looper);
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

// Everything a case sets up is ready before the first poll, so what the polls answer is
// fixed; only the place of the wake among the answers may vary.
struct SamePollCase {
    const char* name;
    bool descriptor;           // a descriptor with data waits
    bool callback;             // ... registered with a callback instead of an identifier
    std::vector<int> results;  // of polls without waiting, up to the first timeout, in any order
};

void PrintTo(const SamePollCase& c, std::ostream* os) { *os << c.name; }

class LooperWakeTest : public LooperFdTest, public ::testing::WithParamInterface<SamePollCase> {};

int drainOneByte(int fd, int, void*) {
    char byte;
    return read(fd, &byte, 1) == 1 ? 1 : 0;
}

void drainAll(int fd) {
    char byte;
    while (recv(fd, &byte, 1, MSG_DONTWAIT) > 0) {
    }
}

TEST_P(LooperWakeTest, OneWakeEndsExactlyOnePollWhateverElseThatPollFinds) {
    const int fd = mFds[0];
    const int peer = mFds[1];
    const SamePollCase c = GetParam();
    onFreshThread([fd, peer, c] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        if (c.descriptor) {
            ALooper_addFd(looper, fd, c.callback ? ALOOPER_POLL_CALLBACK : 7, ALOOPER_EVENT_INPUT,
                          c.callback ? drainOneByte : nullptr, nullptr);
            ASSERT_EQ(1, write(peer, "x", 1));
        }
        ALooper_wake(looper);
        std::vector<int> results;
        for (int i = 0; i < 5; ++i) {
            const int result = ALooper_pollOnce(0, nullptr, nullptr, nullptr);
            results.push_back(result);
            if (result == ALOOPER_POLL_TIMEOUT) break;
            if (result >= 0) drainOneByte(fd, 0, nullptr);
        }
        // The wake may be answered before or after the rest; it must be answered once.
        std::vector<int> expected = c.results;
        std::sort(expected.begin(), expected.end());
        std::sort(results.begin(), results.end());
        EXPECT_EQ(expected, results);
        if (c.descriptor) ALooper_removeFd(looper, fd);
    });
}

INSTANTIATE_TEST_SUITE_P(
        Table, LooperWakeTest,
        ::testing::Values(
                SamePollCase{"Alone", false, false, {ALOOPER_POLL_WAKE, ALOOPER_POLL_TIMEOUT}},
                SamePollCase{"WithAnIdentifiedDescriptor",
                             true,
                             false,
                             {7, ALOOPER_POLL_WAKE, ALOOPER_POLL_TIMEOUT}},
                SamePollCase{"WithACallback",
                             true,
                             true,
                             {ALOOPER_POLL_CALLBACK, ALOOPER_POLL_WAKE, ALOOPER_POLL_TIMEOUT}}),
        [](const ::testing::TestParamInfo<SamePollCase>& param) { return param.param.name; });

// The worker's pattern: the queue's descriptor and a wake from a client thread land close
// together. Every wake must end one poll, and none may end two.
TEST_F(LooperFdTest, EveryWakeFromAnotherThreadEndsExactlyOnePoll) {
    const int fd = mFds[0];
    const int peer = mFds[1];
    onFreshThread([fd, peer] {
        ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
        ALooper_addFd(looper, fd, 7, ALOOPER_EVENT_INPUT, nullptr, nullptr);
        constexpr int kWakes = 200;
        std::atomic<int> wakes{0};
        std::atomic<bool> done{false};
        int swallowedAt = -1;
        std::thread waker([&] {
            for (int i = 0; i < kWakes; ++i) {
                EXPECT_EQ(1, write(peer, "x", 1));
                ALooper_wake(looper);
                if (!alstest::eventually([&] { return wakes.load() > i; })) {
                    swallowedAt = i;
                    break;
                }
            }
            done = true;
            // A byte always ends the poll, so the poller sees `done` even after a lost wake.
            EXPECT_EQ(1, write(peer, "x", 1));
        });
        int others = 0;
        while (!done.load()) {
            const int result = ALooper_pollOnce(-1, nullptr, nullptr, nullptr);
            if (result == 7) {
                drainAll(fd);
            } else if (result == ALOOPER_POLL_WAKE) {
                ++wakes;
            } else {
                ++others;
            }
        }
        waker.join();
        int extra = 0;
        for (int result;
             (result = ALooper_pollOnce(0, nullptr, nullptr, nullptr)) != ALOOPER_POLL_TIMEOUT;) {
            if (result == ALOOPER_POLL_WAKE) ++extra;
            if (result == 7) drainAll(fd);
        }
        EXPECT_EQ(-1, swallowedAt) << "no poll ended for that wake";
        EXPECT_EQ(kWakes, wakes.load());
        EXPECT_EQ(0, extra) << "a wake ended a second poll";
        EXPECT_EQ(0, others);
        ALooper_removeFd(looper, fd);
    });
}

// A client's threads may take signals (an interval timer, say); an interrupted wait is not a
// wake.
std::atomic<int> sSignalsTaken{0};

void takeSignal(int) { ++sSignalsTaken; }

// Whether thread `tid` of this process sleeps in the kernel, as it does inside the poll's wait.
bool sleepsInTheKernel(pid_t tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE* file = fopen(path, "r");
    if (file == nullptr) return false;
    char line[512] = {};
    const bool ok = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    // The state follows the command name, which is in parentheses and may hold spaces.
    const char* end = ok ? strrchr(line, ')') : nullptr;
    return end != nullptr && end[1] == ' ' && end[2] == 'S';
}

// A poller on its own thread, and signals sent to it with no SA_RESTART, so that every one
// that lands in the wait interrupts it.
class LooperSignalTest : public LooperFdTest {
protected:
    void SetUp() override {
        LooperFdTest::SetUp();
        struct sigaction action {};
        action.sa_handler = takeSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGALRM, &action, &mOldAction));
    }
    void TearDown() override {
        if (mPoller.joinable()) {
            ALooper_wake(mLooper.load());
            mPoller.join();
        }
        if (mLooper.load() != nullptr) ALooper_release(mLooper.load());
        sigaction(SIGALRM, &mOldAction, nullptr);
        LooperFdTest::TearDown();
    }

    // Starts a thread that prepares a looper with the descriptor under 7 and polls it once.
    void startPoll(int timeoutMillis) {
        const int fd = mFds[0];
        mPoller = std::thread([this, fd, timeoutMillis] {
            ALooper* looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
            ALooper_addFd(looper, fd, 7, ALOOPER_EVENT_INPUT, nullptr, nullptr);
            mTid = static_cast<pid_t>(syscall(SYS_gettid));
            // Kept past the thread's end, so that a late wake still has its target.
            ALooper_acquire(looper);
            mLooper = looper;
            mResult = ALooper_pollOnce(timeoutMillis, nullptr, nullptr, nullptr);
            mReturned = true;
            ALooper_removeFd(looper, fd);
        });
        ASSERT_TRUE(alstest::eventually([&] { return mLooper.load() != nullptr; }));
    }

    // Sends up to `count` signals, each once the poller sleeps and after the one before it was
    // taken; stops early when the poll returns. Returns how many were taken.
    int signalWhilePolling(int count) {
        const int before = sSignalsTaken.load();
        for (int i = 0; i < count && !mReturned.load(); ++i) {
            alstest::eventually([&] { return mReturned.load() || sleepsInTheKernel(mTid); });
            if (mReturned.load()) break;
            pthread_kill(mPoller.native_handle(), SIGALRM);
            alstest::eventually(
                    [&] { return mReturned.load() || sSignalsTaken.load() - before > i; });
        }
        return sSignalsTaken.load() - before;
    }

    int join() {
        mPoller.join();
        return mResult.load();
    }

    std::thread mPoller;
    std::atomic<pid_t> mTid{0};
    std::atomic<ALooper*> mLooper{nullptr};
    std::atomic<int> mResult{0};
    std::atomic<bool> mReturned{false};

private:
    struct sigaction mOldAction {};
};

struct EndCase {
    const char* name;
    bool byWake;  // otherwise by data on the descriptor
    int result;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class LooperSignalEndTest : public LooperSignalTest,
                            public ::testing::WithParamInterface<EndCase> {};

TEST_P(LooperSignalEndTest, AWaitWithoutLimitLastsThroughSignalsUntilItsRealEnd) {
    startPoll(-1);
    EXPECT_EQ(100, signalWhilePolling(100));
    EXPECT_FALSE(mReturned.load()) << "a signal ended the poll with " << mResult.load();
    if (GetParam().byWake) {
        ALooper_wake(mLooper.load());
    } else {
        ASSERT_EQ(1, write(mFds[1], "x", 1));
    }
    EXPECT_EQ(GetParam().result, join());
}

INSTANTIATE_TEST_SUITE_P(Table, LooperSignalEndTest,
                         ::testing::Values(EndCase{"ByAWake", true, ALOOPER_POLL_WAKE},
                                           EndCase{"ByTheDescriptor", false, 7}),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                             return param.param.name;
                         });

TEST_F(LooperSignalTest, AFiniteWaitThroughSignalsStillEndsAsATimeout) {
    startPoll(300);
    signalWhilePolling(100000);
    EXPECT_EQ(ALOOPER_POLL_TIMEOUT, join());
}

}  // namespace
