// The simulated day's curve and noise, and the output formats.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Output.h"
#include "SimulatedDay.h"

namespace alsmon {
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

TEST(FormatReading, WritesEachFormat) {
    EXPECT_EQ(formatHeader(Format::kCsv), "time_s,lux\n");
    EXPECT_EQ(formatHeader(Format::kJsonl), "");
    EXPECT_EQ(formatHeader(Format::kText), "");
    EXPECT_EQ(formatReading(Format::kCsv, 0.2, 13, false), "0.200,13\n");
    EXPECT_EQ(formatReading(Format::kCsv, 12.3456, 0, true), "12.346,0\n");  // no bar
    EXPECT_EQ(formatReading(Format::kJsonl, 1.5, 40000, false),
              "{\"time_s\":1.500,\"lux\":40000}\n");
    EXPECT_EQ(formatReading(Format::kText, 0.2, 13, false), "    0.200 s       13 lux\n");
    const std::string withBar = formatReading(Format::kText, 0.2, 13, true);
    EXPECT_EQ(withBar, "    0.200 s       13 lux  " + std::string(barLength(13), '#') + "\n");
}

TEST(BarLength, GrowsByDecadesWithinItsWidth) {
    EXPECT_EQ(barLength(0), 0);
    EXPECT_EQ(barLength(-5), 0);
    EXPECT_GE(barLength(1), 1);  // any light shows
    EXPECT_EQ(barLength(100000), kBarWidth);
    EXPECT_EQ(barLength(2147483647), kBarWidth);
    // Equal steps per decade: 10 -> 100 adds what 1000 -> 10000 adds.
    EXPECT_NEAR(barLength(100) - barLength(10), barLength(10000) - barLength(1000), 1);
    int previous = 0;
    for (int lux = 0; lux <= 200000; lux += 97) {
        EXPECT_GE(barLength(lux), previous) << lux;
        previous = barLength(lux);
    }
}

}  // namespace
}  // namespace alsmon
