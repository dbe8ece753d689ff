// The curve: what --curve accepts and refuses, and the brightness it gives between its points
// on the log10(1 + lux) scale.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "Curve.h"

namespace alsbltest {
namespace {

using alsbl::BrightnessCurve;

// Builds a text that is valid but for its length: lux climbs by 10 and percent by 3, so point 33
// is 320:96. The remainder keeps percent within 100, but it wraps at the 35th point (102 becomes
// 1), and a longer text would then also be refused for falling.
std::string points(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += (i ? "," : "") + std::to_string(i * 10) + ":" + std::to_string(i * 3 % 101);
    }
    return text;
}

TEST(CurveParse, AcceptsRisingPointsAndRefusesTheRestWithTheFaultyPointNamed) {
    struct Row {
        std::string text;
        const char* error;  // null: accepted
    };
    // Points are numbered from 1, and an empty piece counts as a point, which is why a trailing
    // comma is blamed on point 2. Equal percents are accepted while equal lux is refused, since
    // two points at one lux leave no width to interpolate over.
    const Row rows[] = {
            {alsbl::kDefaultCurve, nullptr},
            {"0:5,10000:100", nullptr},
            {" 0 : 5 , 10:5 ", nullptr},  // blanks around numbers; a flat stretch
            {"0.5:0,1e4:100", nullptr},
            {points(32), nullptr},
            {points(33), "at most 32 points"},
            {"0:5", "at least 2 points"},
            {"", "point 1 is not LUX:PERCENT"},
            {"0:5,", "point 2 is not LUX:PERCENT"},
            {"0:5,,10:6", "point 2 is not LUX:PERCENT"},
            {"0-5,10:6", "point 1 is not LUX:PERCENT"},
            {"0:5,10:abc", "point 2 is not LUX:PERCENT"},
            {"0:5,inf:100", "point 2 is not LUX:PERCENT"},
            {"0:5,10:nan", "point 2 is not LUX:PERCENT"},
            {"-1:5,10:6", "point 1: lux below 0"},
            {"0:5,10:100.5", "point 2: percent outside 0 to 100"},
            {"0:-1,10:6", "point 1: percent outside 0 to 100"},
            {"0:5,10:15,10:20", "point 3: lux not above the point before"},
            {"0:5,100:15,10:20", "point 3: lux not above the point before"},
            {"0:5,10:15,100:14", "point 3: percent below the point before"},
    };
    for (const Row& row : rows) {
        BrightnessCurve curve;
        std::string error;
        const int result = BrightnessCurve::parse(row.text, &curve, &error);
        if (row.error == nullptr) {
            EXPECT_EQ(result, 0) << row.text << ": " << error;
            continue;
        }
        EXPECT_EQ(result, -1) << row.text;
        // rfind from position 0 matches only at the start, so the message may go on after the
        // expected words.
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << row.text << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

TEST(CurveParse, KeepsTheCurveItHadWhenATextIsRefused) {
    BrightnessCurve curve;
    std::string error;
    ASSERT_EQ(0, BrightnessCurve::parse("0:5,10:50", &curve, &error));
    // The fault lies in the second point, after a good first one. A parse that filled the curve as
    // it went would leave fewer points, or 4 percent at 10 lux instead of 50.
    ASSERT_EQ(-1, BrightnessCurve::parse("0:5,10:4", &curve, &error));
    EXPECT_EQ(curve.points().size(), 2u);
    EXPECT_DOUBLE_EQ(curve.percentAt(10), 50);
}

TEST(CurveValue, InterpolatesOnLogOfOnePlusLuxAndHoldsBeyondTheEnds) {
    BrightnessCurve curve;
    std::string error;
    ASSERT_EQ(0, BrightnessCurve::parse(alsbl::kDefaultCurve, &curve, &error));
    struct Row {
        double lux;
        double percent;
    };
    // The expected values tell the log scale from a linear one: at 1 lux the log scale gives about
    // 7.9 percent, where a straight line from 0:5 to 10:15 would give 6.
    const Row rows[] = {
            {0, 5},
            {-3, 5},  // no such light, held at the first point
            // 1 lux: a third of the way to 10 lux on log10(1 + lux), log10(2) / log10(11).
            {1, 5 + 10 * std::log10(2.0) / std::log10(11.0)},
            {10, 15},
            {100, 35},
            // log10(301) is 0.4765 of the way from log10(101) to log10(1001).
            {300, 35 + 35 * (std::log10(301.0) - std::log10(101.0)) /
                                  (std::log10(1001.0) - std::log10(101.0))},
            {1000, 70},
            {10000, 100},
            {40000, 100},
            {1e30, 100},
    };
    for (const Row& row : rows) EXPECT_NEAR(curve.percentAt(row.lux), row.percent, 1e-9) << row.lux;
}

TEST(CurveValue, StartingAboveZeroLuxHoldsItsFirstLevelDownToDarkness) {
    BrightnessCurve curve;
    std::string error;
    ASSERT_EQ(0, BrightnessCurve::parse("5:10,100:50", &curve, &error));
    EXPECT_DOUBLE_EQ(curve.percentAt(0), 10);
    EXPECT_DOUBLE_EQ(curve.percentAt(5), 10);
    EXPECT_GT(curve.percentAt(6), 10);
}

// The curve mixes flat stretches with steep ones, and the scan runs past its last point at 70 lux.
// The comparison has no tolerance, so even a rounding dip on a flat stretch fails.
TEST(CurveValue, NeverFallsAsTheLightRises) {
    BrightnessCurve curve;
    std::string error;
    ASSERT_EQ(0, BrightnessCurve::parse("0:1,1:1,2:30,50:30,60:99,70:100", &curve, &error));
    double last = -1;
    for (double lux = 0; lux < 100; lux += 0.01) {
        const double percent = curve.percentAt(lux);
        ASSERT_GE(percent, last) << lux;
        last = percent;
    }
}

}  // namespace
}  // namespace alsbltest
