// A client that keeps SIGALRM for a signal-handling thread of its own: blocked in every other
// thread of its own while an interval timer runs. It starts sensing before it sets up its
// signals, as a client may, so the library's thread cannot rely on inheriting that mask.
#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <thread>

#include "TestSupport.h"

namespace {

using alstest::eventually;

std::atomic<int> sHandled{0};

sigset_t alarmSet() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    return alarm;
}

class SignalTest : public alstest::AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        const sigset_t alarm = alarmSet();
        ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &alarm, &mSavedMask));
        struct sigaction action = {};
        action.sa_handler = [](int) { sHandled.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted call returns EINTR
        ASSERT_EQ(0, sigaction(SIGALRM, &action, &mSaved));
    }
    void TearDown() override {
        setTimer(0);
        sigaction(SIGALRM, &mSaved, nullptr);
        pthread_sigmask(SIG_SETMASK, &mSavedMask, nullptr);
        AlsTest::TearDown();
    }
    static void setTimer(long intervalUs) {
        itimerval timer = {};
        timer.it_interval.tv_usec = intervalUs;
        timer.it_value.tv_usec = intervalUs;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }

private:
    struct sigaction mSaved = {};
    sigset_t mSavedMask = {};
};

// The library's thread runs none of the client's signal handlers, and a signal is no reading:
// a blocked read stays blocked until a level is published.
TEST_F(SignalTest, TimerSignalsNeitherReachTheWorkerNorReleaseABlockedRead) {
    startAndWaitEnabled();
    publishAndWait(30.0f);
    ASSERT_EQ(30, sensor()->ALSReadSensor());
    // From here every thread of the client's own blocks it, and one takes it with sigwait.
    const sigset_t alarm = alarmSet();
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &alarm, nullptr));

    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::thread signals([&] {
        const timespec tick{0, 10 * 1000 * 1000};
        while (!stop.load()) {
            if (sigtimedwait(&alarm, nullptr, &tick) == SIGALRM) taken.fetch_add(1);
        }
    });
    std::atomic<int> returns{0};
    std::atomic<int> last{0};
    std::thread reader([&] {
        do {
            last.store(sensor()->ALSReadSensor());
            returns.fetch_add(1);
        } while (last.load() != 31);
    });

    setTimer(10 * 1000);
    const bool ticked = eventually([&] { return taken.load() + sHandled.load() >= 100; },
                                   std::chrono::seconds(30));
    setTimer(0);
    const int earlyReturns = returns.load();
    while (last.load() != 31) {
        mService->publish(31.0f);
        eventually([&] { return last.load() == 31; }, std::chrono::milliseconds(20));
    }
    reader.join();
    stop.store(true);
    signals.join();

    ASSERT_TRUE(ticked) << "the timer's signals never came";
    EXPECT_EQ(0, sHandled.load()) << "a handler ran on a thread that did not block the signal";
    EXPECT_EQ(0, earlyReturns) << "reads returned with no new reading";
}

}  // namespace
