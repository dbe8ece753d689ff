// The simulated day's curve and noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "SimulatedDay.h"

namespace alslight {
namespace {

TEST(DayCurve, RunsFromNightToDaylightAndBack) {
    EXPECT_DOUBLE_EQ(dayCurve(0.0), kNightLux);
    EXPECT_DOUBLE_EQ(dayCurve(0.05), kNightLux);
    EXPECT_DOUBLE_EQ(dayCurve(0.95), kNightLux);
    EXPECT_NEAR(dayCurve(0.5), kNoonLux, 1e-6 * kNoonLux);
    // Phases wrap: the next day starts over.
    EXPECT_DOUBLE_EQ(dayCurve(1.5), dayCurve(0.5));
    EXPECT_DOUBLE_EQ(dayCurve(-0.25), dayCurve(0.75));

    // Rises without a dip until noon and falls as it rose.
    double previous = 0;
    for (int i = 0; i <= 500; ++i) {
        const double phase = 0.5 * i / 500.0;
        const double level = dayCurve(phase);
        EXPECT_GE(level, previous) << phase;
        EXPECT_NEAR(level, dayCurve(1.0 - phase), 1e-9 * level) << phase;
        previous = level;
    }
}

TEST(DayCurve, PassesThroughIndoorAndOvercastLevels) {
    // Each band must hold at least one of 100 samples a day, or the run would jump over it.
    struct Band {
        const char* name;
        double low, high;
    };
    for (const Band& band : {Band{"indoor", 100, 500}, Band{"overcast", 1000, 5000},
                             Band{"daylight", 20000, kNoonLux}}) {
        int samples = 0;
        for (int i = 0; i < 100; ++i) {
            const double level = dayCurve(i / 100.0);
            samples += level >= band.low && level <= band.high ? 1 : 0;
        }
        EXPECT_GE(samples, 2) << band.name;
    }
}

TEST(NoiseFactor, IsSmallAndFixedBySeedAndIndex) {
    std::set<double> factors;
    for (uint64_t index = 0; index < 2000; ++index) {
        const double f = noiseFactor(1, index);
        EXPECT_GE(f, 1.0 - kNoiseFraction);
        EXPECT_LE(f, 1.0 + kNoiseFraction);
        EXPECT_DOUBLE_EQ(f, noiseFactor(1, index));
        factors.insert(f);
    }
    EXPECT_GT(factors.size(), 1990u);  // noise, not a constant
    int differing = 0;
    for (uint64_t index = 0; index < 100; ++index) {
        differing += noiseFactor(1, index) != noiseFactor(2, index) ? 1 : 0;
    }
    EXPECT_GT(differing, 95);
    // Uses both sides of the curve.
    double low = 2, high = 0;
    for (const double f : factors) low = std::min(low, f), high = std::max(high, f);
    EXPECT_LT(low, 1.0 - kNoiseFraction / 2);
    EXPECT_GT(high, 1.0 + kNoiseFraction / 2);
}

}  // namespace
}  // namespace alslight
