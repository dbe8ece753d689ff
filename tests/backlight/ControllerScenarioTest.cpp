// The controller on the scenarios a screen meets, each on its own clock: one row per scenario,
// with what a person watching the screen expects of it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include "ControllerHarness.h"

namespace alsbltest {
namespace {

using alsbl::ControllerSettings;

constexpr int kMax = 255;

ControllerSettings defaults() {
    ControllerSettings settings;
    std::string error;
    EXPECT_EQ(0, alsbl::BrightnessCurve::parse(alsbl::kDefaultCurve, &settings.curve, &error));
    return settings;
}

// The brightness the default curve gives `lux`, on a 0..255 backlight.
int rawFor(double lux) { return alsbl::percentToRaw(defaults().curve.percentAt(lux), kMax); }

std::string show(const std::vector<Write>& writes) {
    std::string text;
    for (size_t i = 0; i < writes.size() && i < 40; ++i) {
        text += std::to_string(writes[i].timeS).substr(0, 7) + ":" +
                std::to_string(writes[i].value) + " ";
    }
    return text + (writes.size() > 40 ? "..." : "");
}

struct Scenario {
    const char* name;
    std::function<void(Harness&)> play;
    std::function<void(const Harness&)> expect;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The first settle takes a short window of levels and one ramp.
constexpr double kSettledS = 2.0 + 0.5 + 1e-6;

const Scenario kScenarios[] = {
        {"NoiseOf30PercentAt300LuxWritesNothingAfterTheFirstSettle",
         [](Harness& h) {
             // Uniform noise of +-30 % at 5 levels a second (the default rate) for an hour.
             h.run(3600, 5, [](double t) { return 300 * noise(7, std::lround(t * 5), 0.30); });
         },
         [](const Harness& h) {
             EXPECT_FALSE(h.writesBetween(0, kSettledS).empty()) << "no first settle";
             EXPECT_TRUE(h.writesBetween(kSettledS, 1e9).empty())
                     << show(h.writesBetween(kSettledS, 1e9));
             EXPECT_NEAR(h.held(), rawFor(300), 3);
         }},
        {"LightsOffAndOnGiveOneRampEachAfterTheDebounce",
         [](Harness& h) {
             h.run(180, 10, [](double t) { return t < 60 || t >= 120 ? 300.0 : 5.0; });
         },
         [](const Harness& h) {
             const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(kSettledS, 1e9));
             ASSERT_EQ(ramps.size(), 2u) << show(h.writes());
             // Dark: after the darkening debounce, and once the long average has fallen too.
             EXPECT_GE(ramps[0].startS, 60 + 4.0);
             EXPECT_LE(ramps[0].startS, 60 + 4.0 + 3.0);
             EXPECT_EQ(ramps[0].last, rawFor(5));
             // Light: after the brightening debounce, to the level of before.
             EXPECT_GE(ramps[1].startS, 120 + 2.0);
             EXPECT_LE(ramps[1].endS, 120 + 2.0 + 0.5 + 1e-6);
             EXPECT_EQ(ramps[1].last, rawFor(300));
             for (const RampSeen& ramp : ramps) EXPECT_TRUE(ramp.monotonic);
             EXPECT_GT(ramps[0].first, ramps[0].last);
             EXPECT_LT(ramps[1].first, ramps[1].last);
         }},
        {"SlowSunsetOnlyEverDims",
         [](Harness& h) {
             // 20000 lux to 1 lux over an hour, with a little noise.
             h.run(3600, 5, [](double t) {
                 return 20000 * std::pow(1.0 / 20000, t / 3600) *
                        noise(3, std::lround(t * 5), 0.03);
             });
         },
         [](const Harness& h) {
             const std::vector<Write> writes = h.writesBetween(kSettledS, 1e9);
             ASSERT_FALSE(writes.empty());
             for (size_t i = 1; i < writes.size(); ++i) {
                 ASSERT_LE(writes[i].value, writes[i - 1].value)
                         << "brightened at " << writes[i].timeS << " s: " << show(writes);
             }
             // Dusk is followed: the last level is the dark end of the curve, give or take
             // the dead band.
             EXPECT_LE(h.held(), rawFor(2));
             // Steps of at most 20 % of the light each: few ramps for 4.3 decades.
             EXPECT_LE(rampsOf(writes).size(), 60u);
         }},
        {"FlickerOf50And500LuxEvery300MsWritesNothingBeyondTheFirstRamp",
         [](Harness& h) {
             h.run(600, 10, [](double t) {
                 return static_cast<long>(std::floor(t / 0.3 + 1e-9)) % 2 == 0 ? 50.0 : 500.0;
             });
         },
         [](const Harness& h) {
             const std::vector<RampSeen> ramps = rampsOf(h.writes());
             ASSERT_EQ(ramps.size(), 1u) << show(h.writes());
             EXPECT_TRUE(ramps[0].monotonic) << show(h.writes());
             EXPECT_LE(ramps[0].endS, kSettledS);
         }},
        {"StepIntoDaylightReachesTheTopWithinDebouncePlusRamp",
         [](Harness& h) { h.run(60, 10, [](double t) { return t < 30 ? 10.0 : 20000.0; }); },
         [](const Harness& h) {
             const std::vector<Write> after = h.writesBetween(30, 1e9);
             ASSERT_FALSE(after.empty());
             EXPECT_GE(after.front().timeS, 30 + 2.0) << "acted before the debounce";
             double topS = -1;
             for (const Write& w : after) {
                 if (w.value == kMax && topS < 0) topS = w.timeS;
             }
             EXPECT_GE(topS, 0) << show(after);
             EXPECT_LE(topS, 30 + 2.0 + 0.5 + 1e-6) << show(after);
             EXPECT_EQ(h.held(), kMax);
             EXPECT_EQ(rampsOf(after).size(), 1u) << show(after);
         }},
        {"UserKeyPressFollowedByTheSameLightKeepsTheirLevel",
         [](Harness& h) {
             const auto light = [](double t) { return 300 * noise(5, std::lround(t * 10), 0.05); };
             h.run(30, 10, light);
             h.userWrites(200);
             h.run(600, 10, light);
         },
         [](const Harness& h) {
             EXPECT_TRUE(h.writesBetween(30, 1e9).empty()) << show(h.writesBetween(30, 1e9));
             EXPECT_EQ(h.held(), 200);
         }},
};

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, BehaveAsAPersonExpects) {
    Harness h(defaults(), kMax, 20);
    GetParam().play(h);
    GetParam().expect(h);
}

// One noisy hour can be lucky; twenty seeds of it show whether noise ever crosses the band.
TEST(NoisyLight, NoSeedWritesAfterTheFirstSettle) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        Harness h(defaults(), kMax, 20);
        h.run(3600, 5, [seed](double t) { return 300 * noise(seed, std::lround(t * 5), 0.30); });
        EXPECT_TRUE(h.writesBetween(kSettledS, 1e9).empty())
                << "seed " << seed << ": " << show(h.writesBetween(kSettledS, 1e9));
    }
}

INSTANTIATE_TEST_SUITE_P(Screen, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace alsbltest
