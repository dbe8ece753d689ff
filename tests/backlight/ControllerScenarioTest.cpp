// The controller on the scenarios a screen meets, each on its own clock: one row per scenario,
// with what a person watching the screen expects of it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <string>

#include "ControllerHarness.h"
#include "Traces.h"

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

bool has(const Harness& h, alsbl::EventKind kind) {
    for (const alsbl::ControllerEvent& event : h.events()) {
        if (event.kind == kind) return true;
    }
    return false;
}

// A backlight of 1000 steps that holds 400, as a laptop's may.
struct Screen {
    int max = kMax;
    int brightness = 20;
    const char* curve = alsbl::kDefaultCurve;
};
constexpr Screen kLaptop{1000, 400, alsbl::kDefaultCurve};

struct Scenario {
    const char* name;
    std::function<void(Harness&)> play;
    std::function<void(const Harness&)> expect;
    Screen screen = {};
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
             // Light: after the brightening debounce, to the level of before. The long
             // average leaves the low-light band (5 lux + 400 %) 0.6 s after the switch.
             EXPECT_GE(ramps[1].startS, 120 + 2.0);
             EXPECT_LE(ramps[1].endS, 120 + 0.6 + 2.0 + 0.5 + 1e-6);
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
        {"APressInARoomAndThenADimmerRoomNeverGoBlack",
         [](Harness& h) {
             // 20 % chosen at 300 lux (the curve's 51.7 %), then 50 lux from 30 s.
             const Light light = steps({{0, 300}, {30, 50}});
             h.run(10, 5, light);
             h.userWrites(200);
             h.run(120, 5, light);
         },
         [](const Harness& h) {
             for (const Write& w : h.writes()) ASSERT_GE(w.value, 1) << show(h.writes());
             // A dimmer room, a dimmer screen than the user chose in more light, but near it
             // (the curve's own level there would be 28.9 %).
             EXPECT_LT(h.held(), 200) << show(h.writesBetween(10, 1e9));
             EXPECT_GE(h.held(), 150) << show(h.writesBetween(10, 1e9));
         },
         kLaptop},
        {"ACurvePointAtZeroPercentGivesTheFloorInTheDark",
         [](Harness& h) { h.run(30, 5, [](double) { return 0.0; }); },
         [](const Harness& h) {
             EXPECT_EQ(h.held(), 1);
             EXPECT_TRUE(has(h, alsbl::EventKind::kFloorHit));
         },
         {kMax, 128, "0:0,10:20,1000:70,10000:100"}},
        {"TwoPressesInTwoLightsAreEachKeptInTheirLight",
         [](Harness& h) {
             const Light light = steps({{0, 1000}, {60, 50}, {130, 1000}, {200, 50}});
             h.run(30, 5, light);
             h.userWrites(900);
             h.run(90, 5, light);
             h.userWrites(100);
             h.run(200, 5, light);
             EXPECT_EQ(h.held(), 900) << "back in 1000 lux";
             h.run(280, 5, light);
         },
         [](const Harness& h) {
             EXPECT_EQ(h.held(), 100) << "back in 50 lux";
             EXPECT_EQ(h.controller().learnedPoints().size(), 2u);
         },
         kLaptop},
        {"ATelevisionInADarkRoomChangesTheScreenAtMostFiveTimesInTenMinutes",
         [](Harness& h) { h.run(600, 5, tvRoom()); },
         [](const Harness& h) {
             EXPECT_LE(rampsOf(h.writesBetween(5, 1e9)).size(), 5u)
                     << show(h.writesBetween(5, 1e9));
         }},
        {"ANightLampInADarkRoomIsFollowedAtEachSwitch",
         [](Harness& h) {
             h.run(600, 5, wholeLux(steps({{0, 2}, {60, 25}, {180, 2}, {300, 25}, {420, 2}})));
         },
         [](const Harness& h) {
             const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(5, 1e9));
             ASSERT_EQ(ramps.size(), 4u) << show(h.writesBetween(5, 1e9));
             const double switchS[] = {60, 180, 300, 420};
             for (size_t i = 0; i < 4; ++i) {
                 const bool on = i % 2 == 0;
                 // The low-light debounce, once the long average is past the band.
                 EXPECT_GE(ramps[i].startS, switchS[i] + (on ? 6.0 : 8.0)) << i;
                 EXPECT_LE(ramps[i].startS, switchS[i] + (on ? 10.0 : 17.0)) << i;
                 EXPECT_EQ(ramps[i].last, rawFor(on ? 25 : 2)) << i;
             }
         }},
        {"TheScreenBackOnInTheDarkFollowsTheFirstFreshSecond",
         [](Harness& h) {
             h.run(30, 5, noisy(20000, 0.05, 1, 5));
             h.screenOff();
             h.run(60, 5, noisy(5, 0.05, 2, 5));
             h.screenOn();
             h.run(90, 5, noisy(5, 0.05, 2, 5));
         },
         [](const Harness& h) {
             const std::vector<Write> after = h.writesBetween(60, 1e9);
             ASSERT_FALSE(after.empty());
             // The first fresh level comes at 60.2 s.
             const double actS = 60.2 + alsbl::kFreshAfterResumeS;
             EXPECT_GE(after.front().timeS, actS);
             EXPECT_LE(after.front().timeS, actS + 0.05);
             EXPECT_LE(after.back().timeS, actS + 0.5 + 1e-6);
             EXPECT_NEAR(after.back().value, rawFor(5), 1);
             EXPECT_EQ(rampsOf(after).size(), 1u) << show(after);
         }},
        {"TheSystemsRestoreWhileOffIsFollowedButNeverLearned",
         [](Harness& h) {
             const Light light = noisy(300, 0.05, 1, 5);
             h.run(30, 5, light);
             h.screenOff();
             h.run(45, 5, light);
             h.writesWhileOff(100);
             h.run(60, 5, light);
             h.screenOn();
             h.run(120, 5, light);
         },
         [](const Harness& h) {
             EXPECT_TRUE(has(h, alsbl::EventKind::kSystemWrite));
             EXPECT_FALSE(has(h, alsbl::EventKind::kUserWrite));
             EXPECT_FALSE(h.controller().userOffsetActive());
             EXPECT_TRUE(h.controller().learnedPoints().empty());
             EXPECT_NEAR(h.held(), rawFor(300), 3);
             const std::vector<Write> after = h.writesBetween(60, 1e9);
             ASSERT_FALSE(after.empty());
             EXPECT_LE(after.back().timeS, 60.2 + alsbl::kFreshAfterResumeS + 0.5 + 1e-6);
         }},
        {"TheSystemsDimmingJustBeforeSleepIsNeverLearned",
         [](Harness& h) {
             const Light light = noisy(300, 0.05, 1, 5);
             h.run(30, 5, light);
             h.userWrites(10);
             h.run(32, 5, light);
             h.screenOff();
             h.run(60, 5, light);
             h.screenOn();
             h.run(120, 5, light);
         },
         [](const Harness& h) {
             EXPECT_FALSE(has(h, alsbl::EventKind::kLearned));
             EXPECT_TRUE(h.controller().learnedPoints().empty());
             EXPECT_NEAR(h.held(), rawFor(300), 3);
         }},
        {"WalkingIntoACorridorDimsOverSecondsAndIntoTheSunBrightensQuickly",
         [](Harness& h) { h.run(180, 5, walk()); },
         [](const Harness& h) {
             const std::vector<RampSeen> down = rampsOf(h.writesBetween(60, 120));
             ASSERT_EQ(down.size(), 1u) << show(h.writesBetween(60, 120));
             EXPECT_EQ(down[0].first, kMax - 1);
             EXPECT_NEAR(down[0].last, rawFor(80), 2);
             EXPECT_GE(down[0].endS - down[0].startS, 2.0);
             const std::vector<RampSeen> up = rampsOf(h.writesBetween(120, 1e9));
             ASSERT_EQ(up.size(), 1u) << show(h.writesBetween(120, 1e9));
             EXPECT_EQ(up[0].last, kMax);
             EXPECT_LE(up[0].endS - 120, 2.5 + 1e-6);
         }},
};

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, BehaveAsAPersonExpects) {
    const Screen& screen = GetParam().screen;
    ControllerSettings settings = defaults();
    std::string error;
    ASSERT_EQ(0, alsbl::BrightnessCurve::parse(screen.curve, &settings.curve, &error)) << error;
    Harness h(settings, screen.max, screen.brightness);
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

// The television on other evenings: other scenes, the same calm.
TEST(TelevisionRoom, NoEveningChangesTheScreenMoreThanFiveTimesInTenMinutes) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        Harness h(defaults(), kMax, 20);
        h.run(600, 5, tvRoom(seed));
        EXPECT_LE(rampsOf(h.writesBetween(5, 1e9)).size(), 5u)
                << "seed " << seed << ": " << show(h.writesBetween(5, 1e9));
    }
}

// A trace replayed faster runs through the light's time faster: in the light's own time, the
// controller does what it did live. (The times it is given differ from the live ones in their
// last bits, so a step of a ramp that falls on a half may round the other way.)
TEST(Replay, AtAnySpeedActsAsTheLiveRun) {
    Harness live(defaults(), kMax, 20);
    live.run(900, 5, errand());
    const std::vector<RampSeen> liveRamps = rampsOf(live.writes());
    ASSERT_GT(liveRamps.size(), 20u);
    for (const double speed : {10.0, 0.5, 1000.0}) {
        Harness replayed(defaults(), kMax, 20);
        replayed.replay(900, 5, errand(), alsbl::SourceClock(speed));
        const std::vector<RampSeen> ramps = rampsOf(replayed.writes());
        ASSERT_EQ(ramps.size(), liveRamps.size()) << speed;
        for (size_t i = 0; i < ramps.size(); ++i) {
            EXPECT_NEAR(ramps[i].startS, liveRamps[i].startS, 1e-6) << speed << " ramp " << i;
            EXPECT_NEAR(ramps[i].endS, liveRamps[i].endS, 1.0 / 60 + 1e-6) << speed << " " << i;
            EXPECT_NEAR(ramps[i].first, liveRamps[i].first, 1) << speed << " ramp " << i;
            EXPECT_EQ(ramps[i].last, liveRamps[i].last) << speed << " ramp " << i;
        }
        EXPECT_EQ(replayed.held(), live.held()) << speed;
    }
}

// The learned state as the program keeps it: written, read back, and given to the next run,
// which sets the user's level in that light by itself.
TEST(LearnedState, APointSurvivesASaveAndALoad) {
    const Light office = noisy(300, 0.05, 3, 5);
    Harness first(defaults(), kMax, 20);
    first.run(30, 5, office);
    first.userWrites(200);
    first.run(60, 5, office);
    ASSERT_EQ(first.controller().learnedPoints().size(), 1u);
    const std::string saved = alsbl::formatLearnedState(first.controller().learnedPoints());

    std::vector<alsbl::LearnedPoint> loaded;
    std::string error;
    ASSERT_EQ(0, alsbl::parseLearnedState(saved, &loaded, &error)) << error;
    Harness second(defaults(), kMax, 20, loaded);
    second.run(60, 5, office);
    EXPECT_NEAR(second.held(), 200, 2) << show(second.writes());
    // Without it, the curve's own level.
    Harness fresh(defaults(), kMax, 20);
    fresh.run(60, 5, office);
    EXPECT_NEAR(fresh.held(), rawFor(300), 2);
}

INSTANTIATE_TEST_SUITE_P(Screen, Scenarios, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace alsbltest
