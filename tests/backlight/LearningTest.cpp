// What is learned of the user: which choices are kept, the curve through them, and the state
// file that keeps them across runs, written from its documented form.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Controller.h"
#include "ControllerHarness.h"
#include "Learning.h"

namespace alsbltest {
namespace {

using alsbl::LearnedCurve;
using alsbl::LearnedLevels;
using alsbl::LearnedPoint;
using alsbl::lightScale;

// The curve the tests compare against is the one named by kDefaultCurve. EXPECT is used because
// gtest's ASSERT macros return void and do not compile in a function that returns a value. After a
// failed parse the test is marked failed and goes on with the curve as it stands.
alsbl::BrightnessCurve defaultCurve() {
    alsbl::BrightnessCurve curve;
    std::string error;
    EXPECT_EQ(0, alsbl::BrightnessCurve::parse(alsbl::kDefaultCurve, &curve, &error));
    return curve;
}

// The lux at `x` on the light scale.
double luxAt(double x) { return std::pow(10.0, x) - 1; }

// Takes the lux alone, in the order points() holds them, so one vector comparison checks both
// which choices survived and that the oldest comes first. The percentages are not compared here.
std::vector<double> luxOf(const LearnedLevels& levels) {
    std::vector<double> out;
    for (const LearnedPoint& p : levels.points()) out.push_back(p.lux);
    return out;
}

TEST(LearnedLevels, ANewChoiceReplacesTheNearAndTheContradictedOnes) {
    // The rows place neighbours by their distance on the light scale, not in lux. One lux is added
    // before the logarithm, so 0.3 above 100 lux is 101 * 10^0.3 - 1, about 200.5 lux, and 0.299
    // below it is about 49.7 lux.
    const double at = lightScale(100);
    struct Row {
        const char* what;
        std::vector<LearnedPoint> added;
        std::vector<double> kept;  // lux, oldest first
    };
    // Two rules are told apart here. Choices closer than 0.3 on the light scale replace each other
    // whatever their brightness, while exactly 0.3 apart keeps both. Farther apart, the older one
    // goes only if the pair would make brightness fall as light rises: 100 lux at 30 % and then
    // 1000 lux at 20 % leaves just the 1000. Equal brightness is no contradiction.
    const Row rows[] = {
            {"apart by the spacing: both",
             {{100, 30}, {luxAt(at + 0.3), 40}},
             {100, luxAt(at + 0.3)}},
            {"just nearer: the newer", {{100, 30}, {luxAt(at + 0.299), 40}}, {luxAt(at + 0.299)}},
            {"below it, just nearer: the newer",
             {{100, 30}, {luxAt(at - 0.299), 20}},
             {luxAt(at - 0.299)}},
            {"the same light: the newer", {{100, 30}, {100, 60}}, {100}},
            {"more light for less: the newer", {{100, 30}, {1000, 20}}, {1000}},
            {"less light for more: the newer", {{1000, 30}, {100, 40}}, {100}},
            {"equal brightness in two lights: both", {{100, 30}, {1000, 30}}, {100, 1000}},
            {"in order: all", {{10, 10}, {100, 30}, {1000, 50}}, {10, 100, 1000}},
    };
    for (const Row& row : rows) {
        // Each row starts empty, and the order of the add calls is the only sign of age: these
        // points carry no time.
        LearnedLevels levels;
        for (const LearnedPoint& p : row.added) levels.add(p);
        // Exact comparison of doubles works because the expected lux comes from the same luxAt
        // expression as the added one. It also requires add to keep the lux unchanged, without
        // rounding it.
        EXPECT_EQ(luxOf(levels), row.kept) << row.what;
    }
}

TEST(LearnedLevels, KeepsSixAndDropsTheOldestForASeventh) {
    LearnedLevels levels;
    // The six lie 0.5 apart on the light scale, at about 0, 2.2, 9, 30.6, 99 and 315 lux, with
    // brightness rising from 10 to 60 %. None is near another or contradicts it, so nothing is
    // dropped before the limit is reached.
    for (int i = 0; i < 6; ++i) levels.add({luxAt(0.5 * i), 10.0 + 10 * i});
    ASSERT_EQ(levels.points().size(), alsbl::kMaxLearnedPoints);
    EXPECT_DOUBLE_EQ(levels.points().front().lux, 0);
    // 999 lux at 80 % fits the spacing and the order of the others, so only the limit can push a
    // point out. The choice at 0 lux, added first, has to be the one to go.
    levels.add({luxAt(3.0), 80});
    ASSERT_EQ(levels.points().size(), alsbl::kMaxLearnedPoints);
    EXPECT_DOUBLE_EQ(levels.points().front().lux, luxAt(0.5));
    EXPECT_DOUBLE_EQ(levels.points().back().lux, luxAt(3.0));
}

TEST(LearnedLevels, ForgetsByAgeAndLeavesLoadedOnesUntilTheyAreStamped) {
    LearnedLevels levels;
    // The third field is the time of the choice in seconds. Learned at 100 with a limit of 60, it
    // is still kept at 159.9, when its age is 59.9, and is dropped at 160: reaching the limit is
    // enough. The result tells whether anything was dropped.
    levels.add({10, 10, 100});
    levels.add({1000, 60});  // loaded: no time yet
    EXPECT_FALSE(levels.forgetOlderThan(159.9, 60));
    EXPECT_TRUE(levels.forgetOlderThan(160, 60));
    ASSERT_EQ(levels.points().size(), 1u);
    // However late it is, a point without a time has no age and stays. Stamping it at 200 starts
    // its clock there, so it goes at 260 and not at once.
    EXPECT_FALSE(levels.forgetOlderThan(1e9, 60));
    levels.stampLoaded(200);
    EXPECT_TRUE(levels.forgetOlderThan(260, 60));
    EXPECT_TRUE(levels.empty());
}

TEST(LearnedCurve, WithoutChoicesIsTheBaseCurve) {
    const alsbl::BrightnessCurve base = defaultCurve();
    const LearnedCurve curve(base, {});
    // The steps are fine in the dark and grow to about 7 % in bright light, some 155 of them up to
    // 50000 lux. The added 0.1 is needed: multiplying alone would never leave 0.
    for (double lux = 0; lux < 50000; lux = lux * 1.07 + 0.1) {
        ASSERT_NEAR(curve.percentAt(lux), base.percentAt(lux), 1e-9) << lux;
    }
}

TEST(LearnedCurve, GoesThroughAChoiceAndFadesToTheBaseADecadeAway) {
    const alsbl::BrightnessCurve base = defaultCurve();
    // Dimmer than the curve in an office: a little dimmer near it, the base curve a decade
    // below (the monotone side is the bright one, which the choice caps).
    const double office = 300;
    const LearnedCurve dimmer(base, {{office, 40}});
    // How far the choice pulls the curve at its own light, negative when it is dimmer than the
    // base. The checks below follow this shift as it fades.
    const double shift = 40 - base.percentAt(office);
    EXPECT_DOUBLE_EQ(dimmer.percentAt(office), 40);
    const double x = lightScale(office);
    // The fade is linear on the light scale: half a decade up, at about 951 lux, half of the shift
    // is left, and at a full decade, about 3009 lux, none. The point at 1.5 decades makes sure the
    // shift does not turn negative beyond that and push the curve the other way.
    EXPECT_NEAR(dimmer.percentAt(luxAt(x + 0.5)), base.percentAt(luxAt(x + 0.5)) + shift / 2, 1e-9);
    EXPECT_NEAR(dimmer.percentAt(luxAt(x + 1.0)), base.percentAt(luxAt(x + 1.0)), 1e-9);
    EXPECT_NEAR(dimmer.percentAt(luxAt(x + 1.5)), base.percentAt(luxAt(x + 1.5)), 1e-9);
    EXPECT_NEAR(dimmer.percentAt(luxAt(x - 1.0)), base.percentAt(luxAt(x - 1.0)), 1e-9);
    // Brighter than the curve in a dim room: at least the choice above it, the base curve a
    // decade below.
    const LearnedCurve brighter(base, {{20, 60}});
    EXPECT_DOUBLE_EQ(brighter.percentAt(20), 60);
    // 60 lux is less than half a decade above 20 lux, inside the fade. Fading alone could take the
    // curve below the chosen 60 % there, which would make it fall as light rises, so the choice
    // acts as a floor for the brighter side.
    EXPECT_GE(brighter.percentAt(60), 60);
    EXPECT_NEAR(brighter.percentAt(luxAt(lightScale(20) - 1.0)),
                base.percentAt(luxAt(lightScale(20) - 1.0)), 1e-9);
}

TEST(LearnedCurve, AnySetOfChoicesGivesACurveThatNeverFallsAndKeepsEachChoice) {
    const alsbl::BrightnessCurve base = defaultCurve();
    // The seed is all that varies, so a failure can be repeated from the seed in its message.
    // Eight additions are more than the levels keep, so the sets also come out of replacing and
    // dropping.
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        LearnedLevels levels;
        for (uint64_t i = 0; i < 8; ++i) {
            // Light draws with the even numbers 2 * i and brightness with the odd ones, so no draw
            // is used twice within a seed and the two do not follow each other.
            const double x = 4.5 * noise(seed, 2 * i, 1.0) / 2;
            levels.add({luxAt(x), 100 * noise(seed, 2 * i + 1, 1.0) / 2});
        }
        const LearnedCurve curve(base, levels.points());
        // The kept points are checked, not the eight added: a later choice may have removed an
        // earlier one, and the curve owes nothing to a choice that is gone.
        for (const LearnedPoint& p : levels.points()) {
            ASSERT_NEAR(curve.percentAt(p.lux), p.percent, 1e-9) << "seed " << seed;
        }
        // Starts below any percentage so that the first sample passes. The samples then run from 0
        // to nearly 100000 lux in steps of a thousandth of a decade, and 1e-9 leaves room for
        // rounding where the curve is flat.
        double last = -1;
        for (double x = 0; x < 5; x += 0.001) {
            const double percent = curve.percentAt(luxAt(x));
            ASSERT_GE(percent, last - 1e-9) << "seed " << seed << " at " << luxAt(x) << " lux";
            ASSERT_GE(percent, 0);
            ASSERT_LE(percent, 100);
            last = percent;
        }
    }
}

// The state file's form, as documented in Learning.h and the manual, not as the writer makes it.
TEST(StateFile, ReadsTheDocumentedForm) {
    // Besides plain lines, the reader has to take a comment, an empty line, leading spaces, a tab
    // or several spaces between fields, trailing spaces and a carriage return before the newline.
    const std::string text =
            "als-backlight-state 1\n"
            "# The brightness chosen by hand in each light: point LUX PERCENT, oldest first.\n"
            "\n"
            "point 50 10\n"
            "  point\t1000   90.5  \r\n";
    std::vector<LearnedPoint> points;
    std::string error;
    ASSERT_EQ(0, alsbl::parseLearnedState(text, &points, &error)) << error;
    ASSERT_EQ(points.size(), 2u);
    EXPECT_DOUBLE_EQ(points[0].lux, 50);
    EXPECT_DOUBLE_EQ(points[0].percent, 10);
    EXPECT_DOUBLE_EQ(points[1].lux, 1000);
    EXPECT_DOUBLE_EQ(points[1].percent, 90.5);
    // The file holds no times, so a point read from it has NaN as its time. That is what marks it
    // as loaded for forgetOlderThan and stampLoaded.
    EXPECT_TRUE(std::isnan(points[1].learnedAtS));
    // After a reset: the header alone.
    ASSERT_EQ(0, alsbl::parseLearnedState("als-backlight-state 1\n", &points, &error)) << error;
    // The vector still held two points from the first text, so a successful parse replaces what
    // was there and does not append.
    EXPECT_TRUE(points.empty());
}

TEST(StateFile, WritesWhatItReadsBack) {
    // The values are chosen for the digits they need: 200 of 255 steps and a third have no finite
    // decimal form, and 0 lux is the lower bound. They are not sorted by light, as the file's
    // order is that of age.
    const std::vector<LearnedPoint> kept = {
            {300.4, 100.0 * 200 / 255}, {3.25, 7.123456789}, {20000, 100}, {0, 1.0 / 3}};
    const std::string text = alsbl::formatLearnedState(kept);
    EXPECT_EQ(text.rfind("als-backlight-state 1\n", 0), 0u) << text;
    std::vector<LearnedPoint> points;
    std::string error;
    ASSERT_EQ(0, alsbl::parseLearnedState(text, &points, &error)) << error << "\n" << text;
    ASSERT_EQ(points.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) {
        // The tolerance for lux is relative, about 0.000003 at 300.4 lux. For the point at 0 lux
        // it is 0, so that one has to come back exactly.
        EXPECT_NEAR(points[i].lux, kept[i].lux, kept[i].lux * 1e-8) << i;
        EXPECT_NEAR(points[i].percent, kept[i].percent, 1e-7) << i;
        // The same step on a scale of a million.
        EXPECT_EQ(alsbl::percentToRaw(points[i].percent, 1000000),
                  alsbl::percentToRaw(kept[i].percent, 1000000))
                << i;
    }
    // Points exactly the spacing apart, as the levels keep them, are read back too.
    const double x = lightScale(100);
    LearnedLevels levels;
    levels.add({100, 30});
    // The second lux has more digits than a short text form holds. Rounding it down in the file
    // would bring the points slightly nearer than the spacing, and the reader must not refuse for
    // that what the levels themselves kept.
    levels.add({luxAt(x + alsbl::kLearnedSpacing), 40});
    ASSERT_EQ(levels.points().size(), 2u);
    ASSERT_EQ(0,
              alsbl::parseLearnedState(alsbl::formatLearnedState(levels.points()), &points, &error))
            << error;
}

std::string header() { return std::string(alsbl::kStateHeader) + "\n"; }

std::string pointsText(int count) {
    std::string text = header();
    for (int i = 0; i < count; ++i) {
        text += "point " + std::to_string(luxAt(0.5 * i)) + " " + std::to_string(10 + 10 * i) +
                "\n";
    }
    return text;
}

TEST(StateFile, RefusesWhatIsNotOneInALineThatNamesTheLineAndNotItsText) {
    struct Row {
        std::string text;
        const char* error;  // null: accepted
    };
    // Escape and bell are characters a terminal acts on, so a message that repeated the file's
    // text could change the user's terminal. The word inside is there to be searched for.
    const std::string marker = "\033]0;mark\007";
    std::string largest = header();
    while (largest.size() < alsbl::kMaxStateBytes) largest += "#";
    // The numbers follow a stricter form than strtod, which would take inf, nan and 0x10. Of the
    // pairs, 50 and 60 lux are only about 0.08 apart on the light scale, while 50 and 1000 are far
    // enough apart and fail on brightness alone, whichever of the two comes first.
    const Row rows[] = {
            {pointsText(6), nullptr},
            {pointsText(7), "line 8: more than 6 points"},
            {largest, nullptr},
            {largest + "#", "larger than 4096 bytes"},
            {"", "not a state file of als-backlight"},
            {"# nothing\n\n", "not a state file of als-backlight"},
            {"als-backlight-state 2\npoint 5 5\n", "line 1: a version of the state file"},
            {"als-backlight-state 1" + marker + "\n", "line 1: a version of the state file"},
            {"point 50 10\n", "line 1: not a state file"},
            {marker + "\n", "line 1: not a state file"},
            {header() + "point 50\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point 50 10 3\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "spot 50 10\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point 50 " + marker + "\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point inf 10\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point 50 nan\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point 0x10 10\n", "line 2: expected \"point LUX PERCENT\""},
            {header() + "point -1 10\n", "line 2: lux below 0"},
            {header() + "point 50 100.01\n", "line 2: percent outside 0 to 100"},
            {header() + "point 50 -0.01\n", "line 2: percent outside 0 to 100"},
            {header() + "point 50 10\npoint 60 20\n", "line 3: too near an earlier point"},
            {header() + "point 50 10\npoint 1000 5\n", "line 3: contradicts an earlier point"},
            {header() + "point 1000 50\npoint 50 60\n", "line 3: contradicts an earlier point"},
    };
    for (const Row& row : rows) {
        // Starts with one point so that a refused text can be seen to leave the caller's vector
        // alone, even when earlier lines of that text were good.
        std::vector<LearnedPoint> points = {{1, 1}};
        std::string error;
        const int result = alsbl::parseLearnedState(row.text, &points, &error);
        if (row.error == nullptr) {
            EXPECT_EQ(result, 0) << error;
            continue;
        }
        EXPECT_EQ(result, -1) << row.text;
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(error.find('\033'), std::string::npos) << "the file's text repeated: " << error;
        // Finds the marker's text even if its control characters had been stripped from the
        // message.
        EXPECT_EQ(error.find("mark"), std::string::npos) << error;
        ASSERT_EQ(points.size(), 1u) << "changed although refused";
    }
}

}  // namespace
}  // namespace alsbltest
