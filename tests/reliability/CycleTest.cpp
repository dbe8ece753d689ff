// Start, first reading, stop, many times over: nothing may grow from one cycle to the next.
// ALS_CYCLES sets the number of cycles.
#include <cstdlib>
#include <iostream>

#include "ReliabilitySupport.h"
#include "TestSupport.h"

namespace {

using alstest::AlsTest;
using alstest::eventually;

// Growth is measured from this cycle on, once caches and arenas have settled.
constexpr uint64_t kSettleCycles = 1000;
// Slack for allocator noise; a leak of even a hundred bytes a cycle exceeds it.
constexpr size_t kHeapSlackBytes = 256 * 1024;
constexpr size_t kResidentSlackBytes = 4 * 1024 * 1024;

class CycleTest : public AlsTest {
protected:
    void SetUp() override {
        AlsTest::SetUp();
        // The fixture's capture keeps every line: it would grow by design.
        alsrel::RingLog::install();
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << "Last log lines:\n" << alsrel::RingLog::dump();
        alsrel::RingLog::uninstall();
        AlsTest::TearDown();
    }
};

TEST_F(CycleTest, StartReadStopCyclesLeaveThreadsDescriptorsAndMemoryFlat) {
    const uint64_t cycles = alsrel::envU64("ALS_CYCLES", alsrel::kSanitized ? 1000 : 10000);
    const uint64_t settle = std::min(kSettleCycles, cycles / 2);
    NativeLightSensor* const als = sensor();
    const alsrel::ProcessCounts baseline = alsrel::ProcessCounts::now();
    size_t heapAtSettle = 0, residentAtSettle = 0;

    for (uint64_t cycle = 1; cycle <= cycles; ++cycle) {
        // A level of its own each cycle, delivered when the sensor is enabled: the reading
        // must be this one, not a value kept from the cycle before.
        const int32_t level = static_cast<int32_t>(1 + cycle % 100000);
        mService->publish(static_cast<float>(level));
        ASSERT_EQ(0, als->ALSRun(false)) << "cycle " << cycle;
        int32_t read = als->ALSReadSensor();
        // A spurious wake-up returns early; the level, once in, is then read at once. A wrong
        // level fails here rather than leaving the next read waiting.
        if (read != level && eventually([&] { return peer().value() == level; })) {
            read = als->ALSReadSensor();
        }
        ASSERT_EQ(level, read) << "cycle " << cycle;
        ASSERT_EQ(0, als->ALSCleanup()) << "cycle " << cycle;
        ASSERT_FALSE(peer().workerActive()) << "cycle " << cycle;
        // The service's record of calls grows by design.
        mService->clearCalls();

        if (cycle == settle) {
            const alsrel::ProcessCounts now = alsrel::waitForCounts(baseline);
            ASSERT_EQ(0, now.threadsBeyond(baseline)) << "threads left behind, cycle " << cycle;
            ASSERT_EQ(baseline.descriptors, now.descriptors) << "cycle " << cycle;
            heapAtSettle = alsrel::heapInUseBytes();
            residentAtSettle = alsrel::residentBytes();
        }
    }

    const alsrel::ProcessCounts end = alsrel::waitForCounts(baseline);
    EXPECT_EQ(0, end.threadsBeyond(baseline)) << "threads left behind";
    EXPECT_EQ(baseline.descriptors, end.descriptors);
    EXPECT_EQ(0, mService->liveConnections());
    const size_t heap = alsrel::heapInUseBytes();
    const size_t resident = alsrel::residentBytes();
    EXPECT_LE(heap, heapAtSettle + kHeapSlackBytes)
            << "heap grew by " << (heap - heapAtSettle) << " bytes over " << cycles - settle
            << " cycles";
    // Sanitizer runtimes keep freed memory in quarantine and shadow, and a user-mode emulator
    // keeps memory of its own for every thread it has run: resident size says nothing there.
    // (The emulator's command line hands ALS_EMULATOR to the program it runs.)
    const bool emulated = std::getenv("ALS_EMULATOR") != nullptr;
    if (!alsrel::kSanitized && !emulated) {
        EXPECT_LE(resident, residentAtSettle + kResidentSlackBytes)
                << "resident size grew by " << (resident - residentAtSettle) << " bytes";
    }
    std::cout << cycles << " cycles; heap " << heapAtSettle << " -> " << heap << " bytes, resident "
              << residentAtSettle << " -> " << resident << " bytes after cycle " << settle
              << std::endl;
}

}  // namespace
