// als-monitor's command line, parsed in-process.
#include <gtest/gtest.h>

#include <string>

#include "Options.h"

namespace alsmon {
namespace {

TEST(ParseOptions, DefaultsToAShortCompressedDay) {
    const char* argv[] = {"als-monitor"};
    Options options;
    std::string error;
    ASSERT_EQ(parseOptions(1, argv, &options, &error), 0) << error;
    EXPECT_EQ(options.source, "sim");
    EXPECT_DOUBLE_EQ(options.rateHz, 5);
    EXPECT_DOUBLE_EQ(options.durationS, kDefaultDurationS);
    EXPECT_EQ(options.count, 0u);
    EXPECT_EQ(options.format, Format::kText);
}

TEST(ParseOptions, CountAloneLeavesTheDurationOpen) {
    const char* argv[] = {"als-monitor", "--count=12", "--rate", "50", "--format=jsonl"};
    Options options;
    std::string error;
    ASSERT_EQ(parseOptions(5, argv, &options, &error), 0) << error;
    EXPECT_EQ(options.count, 12u);
    EXPECT_DOUBLE_EQ(options.durationS, 0);
    EXPECT_DOUBLE_EQ(options.rateHz, 50);
    EXPECT_EQ(options.format, Format::kJsonl);
}

TEST(ParseOptions, AClientOfADaemonReadsUntilStoppedAndMayPause) {
    const char* argv[] = {"als-monitor", "--service", "/run/s", "--pause-every", "2"};
    Options options;
    std::string error;
    ASSERT_EQ(parseOptions(5, argv, &options, &error), 0) << error;
    EXPECT_EQ(options.service, "/run/s");
    EXPECT_DOUBLE_EQ(options.pauseEveryS, 2);
    EXPECT_DOUBLE_EQ(options.durationS, 0);
    EXPECT_EQ(options.count, 0u);
}

}  // namespace
}  // namespace alsmon
