// The seams that let tests observe waits and make thread creation and allocations fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "seams/memory.h"
#include "seams/sleep.h"
#include "seams/thread.h"

namespace {

// Checks the platform seams by installing a hook, failure count or check and watching what the
// calls then return. Sleeps go to a recorder that appends each length to the vector passed as its
// cookie, so lengths can be compared without waiting. Armed failures count down per call, and a
// give-up check belongs to the thread that set it. Hooks and checks point at locals of the test,
// so they are unset before those locals go.
void record(uint64_t us, void* cookie) {
    static_cast<std::vector<uint64_t>*>(cookie)->push_back(us);
}

TEST(Seams, WaitsGoToTheHookInMicrosecondsAndReturnAtOnce) {
    std::vector<uint64_t> waits;
    platform_set_sleep_hook(record, &waits);
    const auto start = std::chrono::steady_clock::now();
    platform_usleep(250000);
    platform_sleep(2);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    platform_set_sleep_hook(nullptr, nullptr);
    // Both calls report in one unit: 2 seconds arrive as 2000000.
    EXPECT_EQ((std::vector<uint64_t>{250000, 2000000}), waits);
    EXPECT_LT(elapsed, std::chrono::milliseconds(200));
}

TEST(Seams, ArmedThreadCreationFailuresAreSpentOneByOne) {
    platform_fail_thread_creation(2, EAGAIN);
    pthread_t thread;
    auto entry = [](void*) -> void* { return nullptr; };
    // The error comes back as the return value, as with pthread_create; the third call finds the
    // count used up and starts a real thread.
    EXPECT_EQ(EAGAIN, platform_thread_create(&thread, nullptr, entry, nullptr));
    EXPECT_EQ(EAGAIN, platform_thread_create(&thread, nullptr, entry, nullptr));
    ASSERT_EQ(0, platform_thread_create(&thread, nullptr, entry, nullptr));
    pthread_join(thread, nullptr);
}

TEST(Seams, ArmedAllocationFailuresAreSpentOneByOne) {
    platform_fail_allocations(2);
    EXPECT_EQ(nullptr, platform_malloc(16));
    // A request for zero bytes uses up an armed failure too.
    EXPECT_EQ(nullptr, platform_malloc(0));
    void* block = platform_malloc(16);
    EXPECT_NE(nullptr, block);
    free(block);
}

// The waits a thread's owner may give up: the thread's own check is asked before the wait,
// after it, and whenever a recheck comes during a real wait.
int answerOf(void* answer) { return static_cast<std::atomic<int>*>(answer)->load(); }

TEST(Seams, AWaitThatMayBeGivenUpAsksTheThreadsOwnCheck) {
    std::vector<uint64_t> waits;
    platform_set_sleep_hook(record, &waits);
    EXPECT_EQ(0, platform_usleep_unless_given_up(250000)) << "no check: the whole wait";
    std::atomic<int> giveUp{1};
    platform_set_give_up_check(answerOf, &giveUp);
    EXPECT_EQ(1, platform_giving_up());
    EXPECT_EQ(-ECANCELED, platform_usleep_unless_given_up(250000));
    giveUp.store(0);
    EXPECT_EQ(0, platform_usleep_unless_given_up(250000));
    // Another thread has no check of its own.
    giveUp.store(1);
    std::thread([] { EXPECT_EQ(0, platform_giving_up()); }).join();
    platform_set_give_up_check(nullptr, nullptr);
    EXPECT_EQ(0, platform_giving_up());
    platform_set_sleep_hook(nullptr, nullptr);
    // Three waits were asked for, but the one refused with -ECANCELED never reached the hook, so
    // two are recorded.
    EXPECT_EQ((std::vector<uint64_t>{250000, 250000}), waits) << "a wait given up before it began";
}

TEST(Seams, ARecheckEndsARealWaitOnceItsCheckSaysGiveUp) {
    std::atomic<int> giveUp{0};
    std::atomic<bool> started{false};
    // Starts at 1, which is neither 0 nor -ECANCELED, so 1 means the wait has not returned.
    std::atomic<int> result{1};
    std::thread waiter([&] {
        platform_set_give_up_check(answerOf, &giveUp);
        started.store(true);
        result.store(platform_usleep_unless_given_up(60000000));  // a minute
        platform_set_give_up_check(nullptr, nullptr);
    });
    while (!started.load()) std::this_thread::yield();
    // A recheck while the answer stands changes nothing.
    platform_recheck_waits();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, result.load());
    const auto start = std::chrono::steady_clock::now();
    // The answer must change before the recheck, or the waiter could ask, still read 0 and sleep
    // on.
    giveUp.store(1);
    platform_recheck_waits();
    waiter.join();
    EXPECT_EQ(-ECANCELED, result.load());
    // Far below the minute asked for, so the recheck and not the timeout ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
