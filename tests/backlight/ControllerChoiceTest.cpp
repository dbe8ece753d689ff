// The controller and the user's choices: the floor under them, when a write is the user's and
// when the system's, what is learned of it and when it is forgotten, and the events that say so.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ControllerHarness.h"
#include "Traces.h"

namespace alsbltest {
namespace {

using alsbl::ControllerSettings;
using alsbl::EventKind;

size_t count(const Harness& h, EventKind kind) {
    size_t n = 0;
    for (const alsbl::ControllerEvent& event : h.events()) n += event.kind == kind;
    return n;
}

TEST(Floor, LiftsTheCurvesDimPointsAndSaysSoOncePerStretch) {
    ControllerSettings settings = defaults();
    settings.minBrightness = {alsbl::MinBrightness::Unit::kPercent, 20};
    Harness h(settings, 1000, 400);
    // 15 % at 10 lux and 5 % in the dark: both lifted to 20 %; 35 % at 100 lux is above it.
    h.run(200, 5, steps({{0, 10}, {60, 0}, {120, 100}}));
    EXPECT_EQ(h.controller().floor(), 200);
    EXPECT_EQ(h.held(), rawFor(100, 1000));
    for (const Write& w : h.writes()) EXPECT_GE(w.value, 200) << w.timeS;
    // Once as the floor was first met, not again at 0 lux, where it still holds.
    EXPECT_EQ(count(h, EventKind::kFloorHit), 1u);
    h.run(300, 5, steps({{0, 10}, {60, 0}, {120, 100}, {200, 0}}));
    EXPECT_EQ(h.held(), 200);
    EXPECT_EQ(count(h, EventKind::kFloorHit), 2u);
}

TEST(Floor, FollowsTheBacklightsScaleWhenItComesBackOnAnother) {
    ControllerSettings settings = defaults();
    settings.minBrightness = {alsbl::MinBrightness::Unit::kPercent, 20};
    Harness h(settings, 1000, 400);
    h.run(30, 5, [](double) { return 0.0; });
    EXPECT_EQ(h.held(), 200);
    h.controller().resync(30, 100, 50);
    h.run(60, 5, [](double) { return 0.0; });
    EXPECT_EQ(h.held(), 20);
}

TEST(Floor, LeavesAUsersWriteBelowItAndLearnsTheFloorInstead) {
    Harness h(defaults(), 255, 20);
    const Light light = steps({{0, 300}, {60, 200}, {120, 300}});
    h.run(30, 5, light);
    h.userWrites(0);
    h.run(59, 5, light);
    // Their hand stands under the same light.
    EXPECT_EQ(h.held(), 0);
    EXPECT_TRUE(h.writesBetween(30, 1e9).empty());
    ASSERT_EQ(h.controller().learnedPoints().size(), 1u);
    EXPECT_DOUBLE_EQ(h.controller().learnedPoints()[0].percent, 100.0 / 255);
    EXPECT_EQ(count(h, EventKind::kFloorHit), 1u);
    // The next light is followed from the floor, never from off.
    h.run(180, 5, light);
    EXPECT_GE(h.held(), 1);
    for (const Write& w : h.writesBetween(30, 1e9)) EXPECT_GE(w.value, 1) << w.timeS;
}

// A write around the screen going off or on is the system's: the edges of powerGuardS.
TEST(PowerGuard, AWriteJustInsideItIsTheSystemsAndJustOutsideTheUsers) {
    struct Row {
        const char* what;
        double writeS;  // the screen goes off at 40 s and on at 80 s
        bool learned;
    };
    const Row rows[] = {
            {"5 s before the screen goes off", 35.0, true},
            {"4.9 s before", 35.1, false},
            {"while off", 60.0, false},
            {"4.9 s after it is back", 84.9, false},
            {"5 s after", 85.0, true},
    };
    for (const Row& row : rows) {
        Harness h(defaults(), 255, 20);
        const Light light = noisy(300, 0.05, 4, 5);
        if (row.writeS < 40) {
            h.run(row.writeS, 5, light);
            h.userWrites(200);
        }
        h.run(40, 5, light);
        h.screenOff();
        if (row.writeS > 40 && row.writeS < 80) {
            h.run(row.writeS, 5, light);
            h.writesWhileOff(200);
        }
        h.run(80, 5, light);
        h.screenOn();
        if (row.writeS >= 80) {
            h.run(row.writeS, 5, light);
            h.userWrites(200);
        }
        h.run(120, 5, light);
        EXPECT_EQ(h.controller().learnedPoints().size(), row.learned ? 1u : 0u) << row.what;
        EXPECT_EQ(count(h, EventKind::kLearned), row.learned ? 1u : 0u) << row.what;
        EXPECT_EQ(count(h, EventKind::kSystemWrite), row.learned || row.writeS < 40 ? 0u : 1u)
                << row.what;
        // The user's level stands; the system's is followed back to the light's.
        if (row.learned) {
            EXPECT_EQ(h.held(), 200) << row.what;
        } else {
            EXPECT_NEAR(h.held(), rawFor(300), 3) << row.what;
        }
    }
}

// As the program calls them today: a pause at the last time seen, and a resume whose time is
// that of the read of the backlight that follows it.
TEST(PowerGuard, HoldsForAPauseAndAResumeWithoutTimes) {
    Harness h(defaults(), 255, 20);
    const Light light = noisy(300, 0.05, 4, 5);
    h.run(40, 5, light);
    h.controller().pause();
    h.run(300, 5, light);
    h.controller().resume();
    EXPECT_FALSE(h.controller().observeBrightness(300, 100)) << "the restore taken for the user's";
    h.run(360, 5, light);
    EXPECT_TRUE(h.controller().learnedPoints().empty());
    EXPECT_NEAR(h.held(), rawFor(300), 3);
    const std::vector<EventKind> kinds = h.eventKinds();
    const std::vector<EventKind> expected = {EventKind::kPause, EventKind::kResume,
                                             EventKind::kSystemWrite};
    EXPECT_EQ(kinds, expected);
}

TEST(Learning, TheCurveFollowsAChoiceAtOnceAndLearnsItOnceItHas) {
    Harness h(defaults(), 255, 20);
    const Light light = noisy(300, 0.05, 6, 5);
    h.run(30, 5, light);
    h.userWrites(200);
    EXPECT_EQ(h.controller().target(), 200);
    EXPECT_TRUE(h.controller().learnedPoints().empty()) << "learned within the guard";
    h.run(35, 5, light);
    ASSERT_EQ(h.controller().learnedPoints().size(), 1u);
    EXPECT_NEAR(h.controller().learnedPoints()[0].lux, h.controller().levelLux(), 1e-9);
    EXPECT_DOUBLE_EQ(h.controller().learnedPoints()[0].percent, 100.0 * 200 / 255);
    ASSERT_FALSE(h.events().empty());
    EXPECT_EQ(h.events().back().kind, EventKind::kLearned);
    EXPECT_NEAR(h.events().back().timeS, 35, 1e-9);
    // A second press in the same light replaces the first.
    h.userWrites(150);
    h.run(60, 5, light);
    ASSERT_EQ(h.controller().learnedPoints().size(), 1u);
    EXPECT_DOUBLE_EQ(h.controller().learnedPoints()[0].percent, 100.0 * 150 / 255);
    EXPECT_EQ(h.held(), 150);
}

TEST(Learning, NeverTakesTheControllersOwnRampsForAChoice) {
    Harness h(defaults(), 255, 20);
    // Every step read back before the next, as the program reads before each write.
    for (double t = 0; t < 300; t += 0.1) {
        h.run(t, 10, walk());
        h.controller().observeBrightness(t, h.held());
    }
    EXPECT_FALSE(h.controller().userOffsetActive());
    EXPECT_TRUE(h.controller().learnedPoints().empty());
    EXPECT_EQ(count(h, EventKind::kUserWrite), 0u);
}

TEST(Learning, ForgetGoesBackToTheCurveByARamp) {
    Harness h(defaults(), 255, 20);
    const Light light = noisy(300, 0.05, 7, 5);
    h.run(30, 5, light);
    h.userWrites(220);
    h.run(60, 5, light);
    ASSERT_EQ(h.controller().learnedPoints().size(), 1u);
    h.controller().forgetLearned(60);
    EXPECT_TRUE(h.controller().learnedPoints().empty());
    EXPECT_FALSE(h.controller().userOffsetActive());
    h.run(70, 5, light);
    EXPECT_NEAR(h.held(), rawFor(300), 3);
    EXPECT_EQ(rampsOf(h.writesBetween(60, 1e9)).size(), 1u);
    EXPECT_EQ(count(h, EventKind::kForgotten), 1u);
    // Nothing to forget: no event, no write.
    h.controller().forgetLearned(70);
    h.run(80, 5, light);
    EXPECT_EQ(count(h, EventKind::kForgotten), 1u);
    EXPECT_TRUE(h.writesBetween(70, 1e9).empty());
}

TEST(Learning, LoadedPointsAreKeptAndForgottenAfterTheirTimeCountedFromTheStart) {
    const Light light = noisy(300, 0.05, 8, 5);
    for (const double forgetAfterS : {0.0, 100.0}) {
        ControllerSettings settings = defaults();
        settings.forgetAfterS = forgetAfterS;
        Harness h(settings, 255, 20, {{300, 100.0 * 200 / 255}});
        EXPECT_TRUE(h.controller().userOffsetActive());
        h.run(99, 5, light);
        EXPECT_EQ(h.held(), 200) << forgetAfterS;
        h.run(200, 5, light);
        if (forgetAfterS == 0) {
            EXPECT_EQ(h.held(), 200);
            EXPECT_EQ(h.controller().learnedPoints().size(), 1u);
            continue;
        }
        EXPECT_NEAR(h.held(), rawFor(300), 3);
        EXPECT_TRUE(h.controller().learnedPoints().empty());
        const std::vector<Write> back = h.writesBetween(99, 1e9);
        ASSERT_FALSE(back.empty());
        EXPECT_GE(back.front().timeS, 100);
        EXPECT_LE(back.front().timeS, 100.1);
    }
}

TEST(Events, AreKeptUpToTheirBoundAndTheOldestGoFirst) {
    for (const size_t writes : {alsbl::kMaxEvents, alsbl::kMaxEvents + 1}) {
        alsbl::BrightnessController c(defaults(), 255, 20);
        for (size_t i = 0; i < writes; ++i)
            c.observeBrightness(static_cast<double>(i), 100 + i % 2);
        const std::vector<alsbl::ControllerEvent> events = c.takeEvents();
        ASSERT_EQ(events.size(), alsbl::kMaxEvents) << writes;
        EXPECT_EQ(events.front().timeS, static_cast<double>(writes - alsbl::kMaxEvents)) << writes;
        EXPECT_EQ(events.front().kind, EventKind::kUserWrite);
        EXPECT_EQ(events.back().brightness, static_cast<int>(100 + (writes - 1) % 2));
        EXPECT_TRUE(c.takeEvents().empty());
    }
}

TEST(Events, HaveTheNamesTheRowsCarry) {
    const std::pair<EventKind, const char*> names[] = {
            {EventKind::kUserWrite, "user-write"}, {EventKind::kSystemWrite, "system-write"},
            {EventKind::kLearned, "learned"},      {EventKind::kForgotten, "forgotten"},
            {EventKind::kPause, "pause"},          {EventKind::kResume, "resume"},
            {EventKind::kFloorHit, "floor"},
    };
    for (const auto& [kind, name] : names) EXPECT_STREQ(alsbl::eventName(kind), name);
    EXPECT_EQ(alsbl::eventNames({}), "");
    EXPECT_EQ(alsbl::eventNames({{1, EventKind::kUserWrite, 300, 40, 102},
                                 {6, EventKind::kLearned, 300, 40, 0}}),
              "user-write;learned");
}

}  // namespace
}  // namespace alsbltest
