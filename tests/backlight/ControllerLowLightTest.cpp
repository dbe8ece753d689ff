// The controller in low light and in its ramps: the low-light debounces at their edges and
// where they give way to the usual ones, dimming that takes its share of darkenRampS while
// brightening stays quick, and the first fresh second after the screen comes back.
#include <gtest/gtest.h>

#include <string>

#include "ControllerHarness.h"
#include "Traces.h"

namespace alsbltest {
namespace {

using alsbl::ControllerSettings;
using alsbl::rampLengthS;

TEST(LowLight, DebouncesAreTheLongOnesForAChangeThatStaysInLowLight) {
    struct Row {
        const char* what;
        double lowLightLux;
        double from;
        double to;
        double heldS;
        bool moves;
    };
    const Row rows[] = {
            {"brighter, still low", 50, 5, 30, 5.9, false},
            {"brighter, still low, for the whole debounce", 50, 5, 30, 6.0, true},
            {"darker, still low", 50, 40, 5, 7.9, false},
            {"darker, still low, for the whole debounce", 50, 40, 5, 8.0, true},
            {"out of low light", 50, 5, 300, 1.9, false},
            {"out of low light, for the usual debounce", 50, 5, 300, 2.0, true},
            {"into low light from a lit room", 50, 300, 5, 3.9, false},
            {"into low light, for the usual debounce", 50, 300, 5, 4.0, true},
            {"without low-light rules", 0, 5, 30, 2.0, true},
    };
    for (const Row& row : rows) {
        ControllerSettings settings = defaults();
        // Averages of one level each, so the debounce alone decides.
        settings.shortWindowS = settings.longWindowS = 0.1;
        settings.lowLightLux = row.lowLightLux;
        Harness h(settings, 255, 20);
        h.run(60, 10, steps({{0, row.from}, {30, row.to}, {30 + row.heldS, row.from}}));
        EXPECT_EQ(!h.writesBetween(30, 1e9).empty(), row.moves) << row.what;
    }
}

TEST(RampLength, DimmingTakesItsShareOfDarkenRampAndBrighteningStaysQuick) {
    struct Row {
        double rampS;
        double darkenRampS;
        int from;
        int to;
        double lengthS;
    };
    const Row rows[] = {
            {0.5, 4, 0, 255, 0.5},  {0.5, 4, 255, 0, 4.0},   {0.5, 4, 255, 128, 4.0 * 127 / 255},
            {0.5, 4, 100, 95, 0.5}, {0.5, 4, 100, 100, 0.5}, {0.5, 0, 255, 0, 0.5},
            {0, 0, 255, 0, 0},      {0.5, 60, 255, 0, 60},   {2, 4, 255, 200, 2},
    };
    for (const Row& row : rows) {
        ControllerSettings settings;
        settings.rampS = row.rampS;
        settings.darkenRampS = row.darkenRampS;
        EXPECT_NEAR(rampLengthS(settings, row.from, row.to, 255), row.lengthS, 1e-12)
                << row.from << " -> " << row.to;
    }
}

TEST(RampLength, IsWhatADimmingOnTheScreenTakes) {
    for (const int max : {255, 1000000}) {
        Harness h(defaults(), max, 0);
        h.run(60, 10, steps({{0, 20000}, {30, 80}}));
        const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(30, 1e9));
        ASSERT_EQ(ramps.size(), 1u) << max;
        const double lengthS = rampLengthS(defaults(), max, rawFor(80, max), max);
        EXPECT_GE(lengthS, 2.0);
        EXPECT_NEAR(ramps[0].endS - ramps[0].startS, lengthS, 1.0 / 60 + 1e-6) << max;
        EXPECT_TRUE(ramps[0].monotonic);
        EXPECT_EQ(ramps[0].last, rawFor(80, max));
        // Still at most the write rate.
        const std::vector<Write> writes = h.writesBetween(30, 1e9);
        for (size_t i = 1; i < writes.size(); ++i) {
            ASSERT_GE(writes[i].timeS - writes[i - 1].timeS, 1.0 / 60 - 1e-9);
        }
    }
}

TEST(Resume, ActsOnTheFirstFreshSecondAndNotBefore) {
    Harness h(defaults(), 255, 20);
    h.run(30, 10, [](double) { return 20000.0; });
    h.screenOff();
    h.run(60, 10, [](double) { return 20000.0; });
    h.screenOn();
    // The first fresh level comes at 60.1 s; the second after it is 5 lux, then the room is
    // lit again: the screen goes by that second, and later follows the lit room.
    const Light light = steps({{0, 5}, {61.15, 300}});
    h.run(61.05, 10, light);
    EXPECT_TRUE(h.writesBetween(60, 1e9).empty()) << "before the second was whole";
    h.run(62, 10, light);
    const std::vector<Write> after = h.writesBetween(60, 1e9);
    ASSERT_FALSE(after.empty());
    EXPECT_NEAR(after.front().timeS, 61.1 + 1.0 / 60, 1e-6);
    EXPECT_EQ(after.back().value, rawFor(5));
    h.run(120, 10, light);
    EXPECT_EQ(h.held(), rawFor(300));
}

}  // namespace
}  // namespace alsbltest
