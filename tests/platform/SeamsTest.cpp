// The seams that let tests observe waits and make thread creation and allocations fail.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/memory.h"
#include "platform/sleep.h"
#include "platform/thread.h"

namespace {

// The cookie is the vector that the test passed along with the hook; waits are appended in call
// order.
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
    // The hook has to go before the test returns, since its cookie points to a local vector.
    platform_set_sleep_hook(nullptr, nullptr);
    EXPECT_EQ((std::vector<uint64_t>{250000, 2000000}), waits);
    // The two waits ask for 2.25 s together, so staying under 200 ms shows that neither really
    // slept.
    EXPECT_LT(elapsed, std::chrono::milliseconds(200));
}

// Two failures are armed, so the third call starts a real thread, which must be joined. The error
// comes back as the result, as with pthread_create.
TEST(Seams, ArmedThreadCreationFailuresAreSpentOneByOne) {
    platform_fail_thread_creation(2, EAGAIN);
    pthread_t thread;
    auto entry = [](void*) -> void* { return nullptr; };
    EXPECT_EQ(EAGAIN, platform_thread_create(&thread, nullptr, entry, nullptr));
    EXPECT_EQ(EAGAIN, platform_thread_create(&thread, nullptr, entry, nullptr));
    ASSERT_EQ(0, platform_thread_create(&thread, nullptr, entry, nullptr));
    pthread_join(thread, nullptr);
}

TEST(Seams, ArmedAllocationFailuresAreSpentOneByOne) {
    platform_fail_allocations(2);
    EXPECT_EQ(nullptr, platform_malloc(16));
    // A request for zero bytes uses up a failure too, so the third call gets memory.
    EXPECT_EQ(nullptr, platform_malloc(0));
    void* block = platform_malloc(16);
    EXPECT_NE(nullptr, block);
    free(block);
}

}  // namespace
