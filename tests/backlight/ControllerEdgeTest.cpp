// Where a controller's faults hide: a ramp turned mid-flight, backlights of one step and of a
// million, darkness at 0 lux, the band's and the debounce's exact edges, the write rate at its
// bound, the user's offset, a pause in the middle of things, a write that did not happen.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ControllerHarness.h"

namespace alsbltest {
namespace {

using alsbl::ControllerSettings;
using alsbl::percentToRaw;
using alsbl::rampLengthS;

// Averages of one level each, so the decision follows the light sample by sample.
ControllerSettings raw(ControllerSettings settings = defaults()) {
    settings.shortWindowS = 0.1;
    settings.longWindowS = 0.1;
    return settings;
}

std::function<double(double)> steps(std::vector<std::pair<double, double>> fromAndLux) {
    return [fromAndLux](double t) {
        double lux = fromAndLux.front().second;
        for (const auto& [fromS, level] : fromAndLux) {
            if (t >= fromS - 1e-9) lux = level;
        }
        return lux;
    };
}

TEST(PercentToRaw, RoundsHalfUpAndNeverSwitchesOffALitLevel) {
    struct Row {
        double percent;
        int max;
        int raw;
    };
    const Row rows[] = {
            {0, 255, 0},
            {0.1, 255, 1},
            {0.1, 1, 1},
            {49.9, 1, 1},
            {50, 255, 128},
            {49.8, 255, 127},
            {100, 255, 255},
            {150, 255, 255},
            {100, 1, 1},
            {100, 1000000, 1000000},
            {12.3456, 1000000, 123456},
            {-5, 255, 0},
            {NAN, 255, 0},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(percentToRaw(row.percent, row.max), row.raw)
                << row.percent << " % of " << row.max;
    }
}

TEST(Ramp, TurnsTowardANewTargetFromWhereItIsAndReachesItWithinOneRamp) {
    ControllerSettings settings = raw();
    settings.brightenDebounceS = 0;
    settings.rampS = 1.0;
    Harness h(settings, 255, rawFor(10));
    // 1000 lux at 10 s starts a ramp to 70 %; 10000 lux half-way through turns it to 100 %.
    h.run(20, 10, steps({{0, 10}, {10, 1000}, {10.5, 10000}}));
    const std::vector<Write>& writes = h.writes();
    ASSERT_GE(writes.size(), 10u);
    for (size_t i = 1; i < writes.size(); ++i) {
        ASSERT_GE(writes[i].value, writes[i - 1].value) << "went back at " << writes[i].timeS;
    }
    const std::vector<Write> before = h.writesBetween(10, 10.5 - 1e-9);
    const std::vector<Write> after = h.writesBetween(10.5, 100);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    // Half-way to 70 % when it turned: no jump either way.
    EXPECT_NEAR(before.back().value, (rawFor(10) + rawFor(1000)) / 2, 4);
    EXPECT_LE(after.front().value - before.back().value, 4);
    // The new target a ramp's length after the turn, not after the first ramp's end.
    EXPECT_EQ(after.back().value, 255);
    EXPECT_NEAR(after.back().timeS, 11.5, 1e-6);
}

TEST(Ramp, KeepsToTheWriteRateAtItsDefaultAndAtItsBound) {
    for (const double rate : {60.0, 1000.0}) {
        ControllerSettings settings = raw();
        settings.brightenDebounceS = 0;
        settings.rampS = 2.0;
        settings.maxWritesPerS = rate;
        Harness h(settings, 1000000, 0);
        h.run(10, 10, [](double t) { return t < 5 ? 0.0 : 10000.0; });
        const std::vector<Write> writes = h.writesBetween(5, 100);
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().value, 1000000);
        for (size_t i = 1; i < writes.size(); ++i) {
            ASSERT_GE(writes[i].timeS - writes[i - 1].timeS, 1.0 / rate - 1e-9) << rate;
        }
        // Every step of a million-step backlight changes the value: the rate is what bounds it.
        EXPECT_NEAR(static_cast<double>(writes.size()), 2.0 * rate, 2) << rate;
        for (size_t i = 0; i < writes.size(); ++i) {
            size_t inSecond = 0;
            while (i + inSecond < writes.size() &&
                   writes[i + inSecond].timeS < writes[i].timeS + 1.0 - 1e-9) {
                ++inSecond;
            }
            ASSERT_LE(inSecond, static_cast<size_t>(rate)) << "at " << writes[i].timeS;
        }
    }
}

TEST(Ramp, OfZeroLengthWritesOnce) {
    ControllerSettings settings = raw();
    settings.brightenDebounceS = 0;
    settings.rampS = 0;
    Harness h(settings, 255, rawFor(10));
    h.run(20, 10, steps({{0, 10}, {10, 10000}}));
    ASSERT_EQ(h.writes().size(), 1u);
    EXPECT_EQ(h.writes()[0].value, 255);
    EXPECT_NEAR(h.writes()[0].timeS, 10, 1e-9);
}

// Lights off and on at backlights of one step and of a million.
TEST(MaxBrightness, OfOneStepAndOfAMillionFollowTheCurveOnTheirOwnScale) {
    for (const int max : {1, 1000000}) {
        Harness h(defaults(), max, 0);
        h.run(180, 10, [](double t) { return t < 60 || t >= 120 ? 300.0 : 5.0; });
        const std::vector<RampSeen> ramps = rampsOf(h.writes(), 0.1);
        if (max == 1) {
            // 5 % of one step is still lit: one write at the first settle, then nothing.
            ASSERT_EQ(h.writes().size(), 1u);
            EXPECT_EQ(h.writes()[0].value, 1);
            continue;
        }
        ASSERT_EQ(ramps.size(), 3u);
        EXPECT_EQ(ramps[1].last, rawFor(5, max));
        EXPECT_EQ(ramps[2].last, rawFor(300, max));
        // The settle and the brightening are quick; the dimming takes its share of darkenRampS.
        const double lengthsS[] = {
                0.5, rampLengthS(defaults(), rawFor(300, max), rawFor(5, max), max), 0.5};
        EXPECT_GT(lengthsS[1], 1.0);
        size_t mostWrites = 0;
        for (size_t i = 0; i < ramps.size(); ++i) {
            EXPECT_TRUE(ramps[i].monotonic);
            EXPECT_LE(ramps[i].endS - ramps[i].startS, lengthsS[i] + 1e-6) << i;
            mostWrites += static_cast<size_t>(lengthsS[i] * 60) + 1;
        }
        EXPECT_LE(h.writes().size(), mostWrites);
    }
}

TEST(Darkness, ZeroLuxIsAPointOfTheCurveAndTheBandStillHasWidth) {
    Harness h(defaults(), 255, 100);
    h.run(60, 10, [](double) { return 0.0; });
    EXPECT_EQ(h.held(), rawFor(0));
    EXPECT_EQ(rawFor(0), percentToRaw(5, 255));
    // 1 lux is past the band's floor of 1 lux; back to 0 is too.
    h.run(120, 10, steps({{0, 0}, {60, 1}}));
    EXPECT_EQ(h.held(), rawFor(1));
    EXPECT_GT(rawFor(1), rawFor(0));
    h.run(180, 10, steps({{0, 0}, {60, 1}, {120, 0}}));
    EXPECT_EQ(h.held(), rawFor(0));
}

TEST(DeadBand, MovesAtItsExactEdgesAndNotJustInside) {
    struct Row {
        double lowLightLux;
        double from;
        double to;
        bool moves;
    };
    const Row rows[] = {
            {50, 100, 110, true},
            {50, 100, 109.9, false},
            {50, 100, 80, true},
            {50, 100, 80.1, false},
            {50, 1000, 1100, true},
            {50, 1000, 800, true},
            {50, 1000, 1099, false},
            // Below 50 lux the band is the low-light one: up by 400 %, down by 80 %.
            {50, 5, 25, true},
            {50, 5, 24.9, false},
            {50, 5, 1, true},
            {50, 5, 1.1, false},
            {50, 49.9, 249.5, true},
            {50, 49.9, 249, false},
            {50, 49.9, 9.98, true},
            {50, 49.9, 10, false},
            // At 50 lux, the usual one.
            {50, 50, 55, true},
            {50, 50, 54.9, false},
            {50, 50, 40, true},
            {50, 50, 40.1, false},
            // Without the low-light rules, below 10 lux the band is at least 1 lux each way.
            {0, 5, 6, true},
            {0, 5, 5.9, false},
            {0, 5, 4, true},
            {0, 5, 4.1, false},
    };
    for (const Row& row : rows) {
        ControllerSettings settings = defaults();
        settings.lowLightLux = row.lowLightLux;
        Harness h(settings, 255, 20);
        h.run(100, 10, steps({{0, row.from}, {70, row.to}}));
        const double expected = row.moves ? row.to : row.from;
        EXPECT_NEAR(h.controller().levelLux(), expected, expected * 1e-12)
                << row.from << " -> " << row.to << " (low light below " << row.lowLightLux << ")";
    }
}

TEST(Debounce, ActsOnAChangeHeldForItsWholeLengthOnly) {
    struct Row {
        double lux;
        double heldS;
        bool moves;
    };
    const Row rows[] = {
            {200, 1.9, false},
            {200, 2.0, true},
            {50, 3.9, false},
            {50, 4.0, true},
    };
    for (const Row& row : rows) {
        Harness h(raw(), 255, 20);
        h.run(30, 10, steps({{0, 100}, {20, row.lux}, {20 + row.heldS, 100}}));
        const bool moved = !h.writesBetween(20, 100).empty();
        EXPECT_EQ(moved, row.moves) << row.lux << " lux for " << row.heldS << " s";
    }
}

// A debounce shorter than the short window acts on an average still on its way to the new
// light; the band's centre must not then follow the light the rest of the way, or the screen
// stays at that first part of the change for good.
TEST(Debounce, ShorterThanTheAveragesStillReachesTheNewLightsLevel) {
    struct Row {
        double debounceS;
        double fromLux;
        double lux;
    };
    const Row rows[] = {{0.5, 300, 5000}, {0.5, 5000, 3000}, {0.5, 300, 10},   {0.1, 300, 20000},
                        {0.1, 300, 3},    {1.0, 300, 1500},  {2.0, 300, 1500}, {4.0, 5000, 3000}};
    for (const Row& row : rows) {
        ControllerSettings settings = defaults();
        settings.brightenDebounceS = settings.darkenDebounceS = row.debounceS;
        Harness h(settings, 1000, 400);
        h.run(120, 20, steps({{0, row.fromLux}, {60, row.lux}}));
        const std::string name = std::to_string(row.fromLux) + " to " + std::to_string(row.lux) +
                                 " lux after " + std::to_string(row.debounceS) + " s of debounce";
        EXPECT_EQ(h.held(), rawFor(row.lux, 1000)) << name;
        EXPECT_EQ(rampsOf(h.writesBetween(60, 120)).size(), 1u) << name;
    }
}

// Right after a change is acted on, the averages still hold the light of before it: a second
// change then must be judged on the light alone.
TEST(Debounce, ASecondChangeJustAfterTheFirstReachesItsOwnLevel) {
    for (const double debounceS : {0.5, 2.0}) {
        ControllerSettings settings = defaults();
        settings.brightenDebounceS = settings.darkenDebounceS = debounceS;
        Harness h(settings, 1000, 400);
        const double firstDoneS = 60 + debounceS + settings.rampS;
        h.run(150, 20, steps({{0, 300}, {60, 5000}, {firstDoneS + 0.1, 3000}}));
        const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(60, 150));
        ASSERT_EQ(ramps.size(), 2u) << debounceS;
        EXPECT_EQ(ramps[0].last, rawFor(5000, 1000)) << debounceS;
        EXPECT_EQ(ramps[1].last, rawFor(3000, 1000)) << debounceS;
    }
}

TEST(UserLevel, IsKeptUntilForgottenAfterItsTime) {
    struct Row {
        double forgetAfterS;
        double rampBackAtS;  // < 0: never
    };
    for (const Row& row : {Row{0, -1}, Row{60, 90}}) {
        ControllerSettings settings = defaults();
        settings.forgetAfterS = row.forgetAfterS;
        Harness h(settings, 255, 20);
        const auto light = [](double t) { return 300 * noise(2, std::lround(t * 10), 0.05); };
        h.run(30, 10, light);
        h.userWrites(200);
        EXPECT_NEAR(h.controller().offsetPercent(),
                    100.0 * 200 / 255 - defaults().curve.percentAt(h.controller().levelLux()),
                    1e-9);
        h.run(300, 10, light);
        const std::vector<Write> after = h.writesBetween(30, 1e9);
        if (row.rampBackAtS < 0) {
            EXPECT_TRUE(after.empty());
            EXPECT_EQ(h.held(), 200);
            continue;
        }
        ASSERT_FALSE(after.empty());
        EXPECT_GE(after.front().timeS, row.rampBackAtS);
        // Back down to the curve: a dimming, over its share of darkenRampS.
        EXPECT_LE(after.back().timeS,
                  row.rampBackAtS + rampLengthS(settings, 200, h.held(), 255) + 1e-6);
        EXPECT_NEAR(h.held(), rawFor(300), 3);
    }
}

TEST(UserLevel, SetBeforeTheFirstSettleIsKeptThrough) {
    Harness h(defaults(), 255, 20);
    h.run(1, 10, [](double) { return 300.0; });
    h.userWrites(200);
    h.run(60, 10, [](double) { return 300.0; });
    EXPECT_TRUE(h.writes().empty());
    EXPECT_EQ(h.controller().target(), 200);
    // The offset is the curve's own scale: more light still brightens from the user's level.
    h.run(120, 10, steps({{0, 300}, {60, 3000}}));
    EXPECT_GT(h.held(), 200);
}

TEST(Writes, ThatDidNotHappenAreNotTakenForSomeoneElses) {
    alsbl::BrightnessController c(defaults(), 255, 20);
    for (int i = 0; i <= 20; ++i) c.addLux(i * 0.1, 300);
    std::optional<int> value;
    for (double t = 2.0; !value && t < 2.4; t += 1.0 / 60) value = c.poll(t);
    ASSERT_TRUE(value);
    // Refused: the backlight still holds 20. Reading that back is no key press.
    EXPECT_FALSE(c.observeBrightness(2.1, 20));
    EXPECT_TRUE(c.rampActive());
    // Once one is taken, that value is the known one.
    c.confirmWrite(*value);
    EXPECT_FALSE(c.observeBrightness(2.1, *value));
    EXPECT_TRUE(c.observeBrightness(2.1, 77));
    EXPECT_FALSE(c.rampActive());
}

TEST(Pause, ForgetsWhatWasPendingAndTheLevelsBeforeIt) {
    // Darkness began 3 s before the screen went off; the room is lit again when it comes back.
    Harness h(defaults(), 255, 20);
    h.run(33, 10, steps({{0, 300}, {30, 5}}));
    h.controller().pause();
    h.run(60, 10, [](double) { return 5.0; });
    EXPECT_EQ(h.controller().nextDueS(), INFINITY);
    h.controller().resume();
    h.run(120, 10, [](double) { return 300.0; });
    EXPECT_TRUE(h.writesBetween(2.5 + 1e-6, 1e9).empty())
            << "acted on a level from before the pause";
}

TEST(Pause, ActsOnFreshLevelsAloneAfterTheResume) {
    // Dark when the screen comes back: the first fresh second is acted on at once, without
    // the debounce, by a quick ramp, and the level acted on is a fresh one.
    Harness h(defaults(), 255, 20);
    h.run(30, 10, [](double) { return 300.0; });
    h.controller().pause();
    h.run(60 - 1e-6, 10, [](double) { return 300.0; });
    h.controller().resume();
    h.run(120, 10, [](double) { return 5.0; });
    const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(30, 1e9));
    ASSERT_EQ(ramps.size(), 1u);
    EXPECT_GE(ramps[0].startS, 60 + alsbl::kFreshAfterResumeS);
    EXPECT_LE(ramps[0].startS, 60 + alsbl::kFreshAfterResumeS + 0.1);
    EXPECT_LE(ramps[0].endS, 60 + alsbl::kFreshAfterResumeS + 0.5 + 1e-6);
    EXPECT_EQ(ramps[0].last, rawFor(5));
    EXPECT_DOUBLE_EQ(h.controller().levelLux(), 5);
}

TEST(Pause, FinishesAnInterruptedRampOnlyWhenFreshLevelsSayItIsStillRight) {
    struct Row {
        double luxAfter;
        int endsAt;
        double notBeforeS;
    };
    const Row rows[] = {
            // Still 1000 lux: the ramp is finished once the first fresh second says so.
            {1000, rawFor(1000), 40},
            // Dark again: no step toward the old target; down at the first fresh second.
            {10, rawFor(10), 40 + alsbl::kFreshAfterResumeS},
    };
    for (const Row& row : rows) {
        Harness h(defaults(), 255, rawFor(10));
        // The low-light band (up to 50 lux from 10) is left at 20.4 s, the debounce ends at
        // 22.4 s: mid-ramp at 22.65 s.
        h.run(22.65, 10, steps({{0, 10}, {20, 1000}}));
        ASSERT_TRUE(h.controller().rampActive());
        const int reached = h.held();
        h.controller().pause();
        h.run(40 - 1e-6, 10, [](double) { return 1000.0; });
        h.controller().resume();
        h.run(80, 10, [&](double) { return row.luxAfter; });
        const std::vector<Write> after = h.writesBetween(40 - 1e-6, 1e9);
        ASSERT_FALSE(after.empty()) << row.luxAfter;
        EXPECT_GE(after.front().timeS, row.notBeforeS) << row.luxAfter;
        EXPECT_EQ(after.back().value, row.endsAt) << row.luxAfter;
        if (row.endsAt < reached) {
            for (const Write& w : after) EXPECT_LE(w.value, reached) << "toward the old target";
        }
    }
}

TEST(Resync, RampsFromWhatTheReturnedBacklightHoldsOnItsNewScale) {
    Harness h(defaults(), 255, 20);
    h.run(30, 10, [](double) { return 300.0; });
    ASSERT_EQ(h.held(), rawFor(300));
    h.controller().resync(30, 1000, 1000);
    h.run(40, 10, [](double) { return 300.0; });
    const std::vector<RampSeen> ramps = rampsOf(h.writesBetween(30, 1e9));
    ASSERT_EQ(ramps.size(), 1u);
    EXPECT_LT(ramps[0].first, 1000);
    EXPECT_EQ(ramps[0].last, rawFor(300, 1000));
    EXPECT_TRUE(ramps[0].monotonic);
    EXPECT_EQ(h.controller().offsetPercent(), 0);
}

}  // namespace
}  // namespace alsbltest
