// The output formats of als-monitor.
#include <gtest/gtest.h>

#include <string>

#include "Output.h"

namespace alsmon {
namespace {

// Only CSV has a header, so the other two formats must return an empty string and not a blank
// line.
TEST(FormatReading, WritesEachFormat) {
    EXPECT_EQ(formatHeader(Format::kCsv), "time_s,lux\n");
    EXPECT_EQ(formatHeader(Format::kJsonl), "");
    EXPECT_EQ(formatHeader(Format::kText), "");
    EXPECT_EQ(formatReading(Format::kCsv, 0.2, 13, false), "0.200,13\n");
    // 12.3456 shows that times are rounded to three decimals, not cut: 12.346.
    EXPECT_EQ(formatReading(Format::kCsv, 12.3456, 0, true), "12.346,0\n");  // no bar
    EXPECT_EQ(formatReading(Format::kJsonl, 1.5, 40000, false),
              "{\"time_s\":1.500,\"lux\":40000}\n");
    EXPECT_EQ(formatReading(Format::kText, 0.2, 13, false), "    0.200 s       13 lux\n");
    const std::string withBar = formatReading(Format::kText, 0.2, 13, true);
    // The expected bar is built from barLength itself, so this pins the layout and the two spaces
    // before the bar; the length is tested below.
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
    // The range runs past 100000, where the bar is already full, so a drop beyond the limit would
    // fail too.
    for (int lux = 0; lux <= 200000; lux += 97) {
        EXPECT_GE(barLength(lux), previous) << lux;
        previous = barLength(lux);
    }
}

}  // namespace
}  // namespace alsmon
