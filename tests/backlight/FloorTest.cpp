// The floor: what a floor's text may say, the step it gives on each scale, and the warning for a
// curve point at 0 %.
#include <gtest/gtest.h>

#include <string>

#include "Floor.h"

namespace alsbltest {
namespace {

using alsbl::MinBrightness;
using Unit = alsbl::MinBrightness::Unit;

// Each text is parsed into a fresh floor. An accepted text must give its unit and number, a
// refused one must give an error and leave the floor's unit as it was.
TEST(MinBrightnessParse, TakesStepsOrAPercentAtTheirBoundsAndRefusesOffAndPast) {
    struct Row {
        const char* text;
        bool accepted;
        // The unit and value of a refused row are fillers that the loop does not read.
        Unit unit;
        double value;
    };
    // The bounds are tried from both sides: 1000000000 steps pass and one more is refused, 100%
    // passes and 100.1% is refused. A fraction is taken only with a percent sign, so 0.1% passes
    // and 1.5 does not. The last row carries an escape and a bell character for the check on the
    // error text.
    const Row rows[] = {
            {"1", true, Unit::kRaw, 1},
            {"0", false, Unit::kDefault, 0},
            {"1000000000", true, Unit::kRaw, 1e9},
            {"1000000001", false, Unit::kDefault, 0},
            {" 12 ", true, Unit::kRaw, 12},
            {"100%", true, Unit::kPercent, 100},
            {"100.1%", false, Unit::kDefault, 0},
            {"0.1%", true, Unit::kPercent, 0.1},
            {"5 %", true, Unit::kPercent, 5},
            {"0%", false, Unit::kDefault, 0},
            {"-1", false, Unit::kDefault, 0},
            {"-5%", false, Unit::kDefault, 0},
            {"1.5", false, Unit::kDefault, 0},
            {"5%%", false, Unit::kDefault, 0},
            {"%", false, Unit::kDefault, 0},
            {"nan%", false, Unit::kDefault, 0},
            {"", false, Unit::kDefault, 0},
            {"bright\033]0;x\007", false, Unit::kDefault, 0},
    };
    for (const Row& row : rows) {
        // Declared inside the loop, so that a value accepted in one row cannot hide a change made
        // by a later refusal.
        MinBrightness floor;
        std::string error;
        const int result = alsbl::parseMinBrightness(row.text, &floor, &error);
        if (!row.accepted) {
            EXPECT_EQ(result, -1) << row.text;
            EXPECT_FALSE(error.empty());
            EXPECT_EQ(error.find('\n'), std::string::npos) << error;
            // A terminal would act on an escape character in the message instead of showing it.
            EXPECT_EQ(error.find('\033'), std::string::npos) << "the text is repeated: " << error;
            EXPECT_EQ(floor.unit, Unit::kDefault) << "changed although refused: " << row.text;
            continue;
        }
        EXPECT_EQ(result, 0) << row.text << ": " << error;
        EXPECT_EQ(floor.unit, row.unit) << row.text;
        EXPECT_DOUBLE_EQ(floor.value, row.value) << row.text;
    }
}

// With no floor set, the result is the device's minimum or 1, whichever is greater, and then at
// most the maximum: a minimum of 300 on a scale of 255 gives 255.
TEST(FloorRaw, IsOneStepAboveOffOrTheDevicesMinimumAndWithinTheScale) {
    struct Row {
        MinBrightness floor;
        int max;
        int deviceMinimum;
        int raw;
    };
    // 5 % of 255 is 12.75 and gives 13; 0.1 % of 255 is 0.255, which rounds to 0 and is raised to
    // 1; 50 % of 1 is 0.5 and rounds up to 1. Five steps on a scale of 3 are cut to 3.
    const Row rows[] = {
            {{}, 255, 0, 1},
            {{}, 1, 0, 1},
            {{}, 255, 10, 10},
            {{}, 255, 300, 255},
            {{Unit::kRaw, 5}, 255, 0, 5},
            {{Unit::kRaw, 5}, 3, 0, 3},
            // An explicit floor is the user's, below the device's own minimum too.
            {{Unit::kRaw, 2}, 255, 10, 2},
            {{Unit::kRaw, 1e9}, 1000000, 0, 1000000},
            // A percent rounds half up, as the curve's levels do, and is at least one step.
            {{Unit::kPercent, 5}, 255, 0, 13},
            {{Unit::kPercent, 5}, 1000, 0, 50},
            {{Unit::kPercent, 0.1}, 255, 0, 1},
            {{Unit::kPercent, 100}, 255, 0, 255},
            {{Unit::kPercent, 50}, 1, 0, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(alsbl::floorRaw(row.floor, row.max, row.deviceMinimum), row.raw)
                << static_cast<int>(row.floor.unit) << " " << row.floor.value << " of " << row.max
                << ", device minimum " << row.deviceMinimum;
    }
}

TEST(ZeroPointWarning, NamesEachPointAtZeroPercentAndNothingElse) {
    struct Row {
        const char* curve;
        const char* warning;  // empty: none
    };
    // Points are numbered from 1 in the text. A point at 0.1 % draws no warning, as only 0 %
    // itself counts.
    const Row rows[] = {
            {alsbl::kDefaultCurve, ""},
            {"0:0.1,100:50", ""},
            {"0:0,10:20,1000:70,10000:100",
             "point 1 of the curve is at 0 %, which is off: the floor (the lowest lit brightness) "
             "is set there instead"},
            {"0:0,5:0,100:50", "points 1, 2 of the curve are at 0 %"},
    };
    for (const Row& row : rows) {
        alsbl::BrightnessCurve curve;
        std::string error;
        // An ASSERT, because a warning drawn from a curve that did not parse would say nothing
        // about the row.
        ASSERT_EQ(0, alsbl::BrightnessCurve::parse(row.curve, &curve, &error)) << error;
        const std::string warning = alsbl::zeroPointWarning(curve);
        // The empty case needs its own comparison: every text begins with the empty one, so the
        // prefix check below would pass whatever the warning said.
        if (*row.warning == '\0') {
            EXPECT_EQ(warning, "") << row.curve;
        } else {
            // Searching backwards from position 0 can match only at the start, so the row gives
            // the beginning of the warning and the rest may vary.
            EXPECT_EQ(warning.rfind(row.warning, 0), 0u) << row.curve << ": " << warning;
        }
    }
}

}  // namespace
}  // namespace alsbltest
