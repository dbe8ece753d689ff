// The light sources' pure parsers: numbers, traces, IIO attribute values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IioValue.h"
#include "Numbers.h"
#include "TraceParser.h"

namespace alslight {
namespace {

TEST(ParseDecimal, AcceptsPlainDecimalsOnly) {
    struct Case {
        const char* text;
        bool accepted;
        double value;
    };
    const Case cases[] = {
            {"0", true, 0},      {"412", true, 412}, {"-0.5", true, -0.5}, {"+3.25", true, 3.25},
            {".5", true, 0.5},   {"5.", true, 5},    {"1e3", true, 1000},  {"2.5E-2", true, 0.025},
            {"", false, 0},      {"-", false, 0},    {".", false, 0},      {"1e", false, 0},
            {"1e+", false, 0},   {"inf", false, 0},  {"nan", false, 0},    {"0x10", false, 0},
            {" 1", false, 0},    {"1 ", false, 0},   {"1,5", false, 0},    {"12abc", false, 0},
            {"1e999", false, 0}, {"--1", false, 0},
    };
    for (const Case& c : cases) {
        double value = -999;
        EXPECT_EQ(parseDecimal(c.text, &value), c.accepted) << '"' << c.text << '"';
        if (c.accepted) {
            EXPECT_DOUBLE_EQ(value, c.value) << c.text;
        }
    }
    // A number padded past any sane length is refused rather than converted.
    double value = 0;
    EXPECT_FALSE(parseDecimal(std::string(65, '1'), &value));
}

// Plain decimals are converted without the C library; the result must be the library's to the
// last bit in both types, at the edges of what the shortcut takes (19 digits, a 53-bit double
// mantissa, 64-bit counts) and past them.
TEST(ParseDecimal, GivesTheCLibrarysValueToTheLastBit) {
    std::vector<std::string> texts = {
            "0",
            "-0",
            "+0.000",
            "412",
            "0.010000",
            "0.000000001",
            "123.450000",
            "-73.5",
            "9007199254740992",
            "9007199254740993",
            "18446744073709551615",
            "1844674407370955161",
            "9999999999999999999",
            "99999999999999999999",
            "0.1234567890123456789",
            ".1234567890123456789",
            "1234567890123456789.",
            "0.30000000000000000001",
            "1.5e3",
    };
    // Many more of the same shapes: digits at random, the point anywhere.
    uint64_t seed = 0x9e3779b97f4a7c15;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int k = 0; k < 20000; ++k) {
        const size_t length = 1 + next() % 21;
        std::string text;
        for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + next() % 10);
        const size_t point = next() % (length + 2);
        if (point <= length) text.insert(point, ".");
        if (next() % 4 == 0) text.insert(0, "-");
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        double d = -1;
        long double ld = -1;
        ASSERT_TRUE(parseDecimal(text, &d)) << text;
        ASSERT_TRUE(parseDecimal(text, &ld)) << text;
        const double wantD = std::strtod(text.c_str(), nullptr);
        const long double wantLd = std::strtold(text.c_str(), nullptr);
        EXPECT_EQ(std::memcmp(&d, &wantD, sizeof(d)), 0) << text;
        // Only the value bits: x87's long double leaves six bytes of padding undefined.
        EXPECT_TRUE(ld == wantLd && std::signbit(ld) == std::signbit(wantLd)) << text;
    }
}

TEST(ParseUnsigned, RefusesSignsOverflowAndWords) {
    uint64_t v = 0;
    EXPECT_TRUE(parseUnsigned("18446744073709551615", UINT64_MAX, &v));
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_FALSE(parseUnsigned("18446744073709551616", UINT64_MAX, &v));
    EXPECT_TRUE(parseUnsigned("+10", 10, &v));
    EXPECT_FALSE(parseUnsigned("11", 10, &v));
    for (const char* bad : {"", "-1", "1.0", "1e3", "ten", " 1"}) {
        EXPECT_FALSE(parseUnsigned(bad, UINT64_MAX, &v)) << bad;
    }
}

TEST(ParseTrace, AcceptsHeaderCommentsBlanksAndCrlf) {
    const std::string text =
            "# recorded on a desk\r\n"
            "time_ms,lux\r\n"
            "\r\n"
            "0,1.5\r\n"
            "  250 , 300 \r\n"
            "# lamp on\n"
            "1000,12000";  // no line end at the very end
    std::vector<TracePoint> points;
    TraceError error;
    ASSERT_EQ(parseTrace(text, &points, &error), 0) << error.line << ": " << error.message;
    ASSERT_EQ(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points[0].timeMs, 0);
    EXPECT_DOUBLE_EQ(points[0].lux, 1.5);
    EXPECT_DOUBLE_EQ(points[1].timeMs, 250);
    EXPECT_DOUBLE_EQ(points[1].lux, 300);
    EXPECT_DOUBLE_EQ(points[2].lux, 12000);
}

TEST(ParseTrace, ReadsItsOwnCsvInSeconds) {
    // What --format csv writes replays as a trace.
    std::vector<TracePoint> points;
    TraceError error;
    ASSERT_EQ(parseTrace("time_s,lux\n0.000,1\n0.200,13\n1.5,900\n", &points, &error), 0)
            << error.message;
    ASSERT_EQ(points.size(), 3u);
    EXPECT_DOUBLE_EQ(points[1].timeMs, 200);
    EXPECT_DOUBLE_EQ(points[1].lux, 13);
    EXPECT_DOUBLE_EQ(points[2].timeMs, 1500);
    // Faults speak in the file's own unit.
    ASSERT_EQ(parseTrace("time_s,lux\n0.5,1\n0.25,2\n", &points, &error), -1);
    EXPECT_EQ(error.line, 3);
    EXPECT_EQ(error.message, "time_s is not after the previous row's time_s");
}

// The line and the fault, and nothing of what the line holds: a trace may be read on behalf of
// someone who may not read the file. Every row below carries "s3cr3t" or digits of its own.
TEST(ParseTrace, NamesTheLineAndTheFaultButNothingTheLineHolds) {
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    const std::vector<Case> cases = {
            {"", 0, "no time_ms,lux rows"},
            {"time_ms,lux\n# s3cr3t\n", 0, "no time_ms,lux rows"},
            {"0,1\nroot:s3cr3t:20228:0:99999:7:::\n", 2, "expected two fields time_ms,lux"},
            {"0,1\n100,2,s3cr3t\n", 2, "expected two fields time_ms,lux, found more"},
            {"0,1\ns3cr3t,2\n", 2, "time_ms is not a number"},
            {"0,1\n100,s3cr3t\n", 2, "lux is not a number"},
            {"0,1\n100,\n", 2, "lux is not a number"},
            {"0,nan\n", 1, "lux is not a number"},
            {"-54321,1\n", 1, "time_ms is negative"},
            {"0,-54321\n", 1, "lux is negative"},
            {"0,1\n54321,2\n54321,3\n", 3, "time_ms is not after the previous row's time_ms"},
            {"0,1\n98765,2\n54321,3\n", 3, "time_ms is not after the previous row's time_ms"},
            // A header is a header only on top.
            {"0,1\ntime_ms,lux\n", 2, "time_ms is not a number"},
            {std::string("0,1\ns3cr3t\0002,3\n", 15), 2, "a NUL byte; the file is not text"},
    };
    for (const Case& c : cases) {
        std::vector<TracePoint> points;
        TraceError error;
        EXPECT_EQ(parseTrace(c.text, &points, &error), -1) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_EQ(error.message, c.message) << c.text;
    }
}

// A trace of kMaxTraceRows rows is taken; one row more is refused at the row past the bound,
// blank lines, comments and the header not counted.
TEST(ParseTrace, TakesAtMostTheBoundOfRows) {
    std::string text = "time_ms,lux\n# comment\n\n";
    for (size_t i = 0; i < kMaxTraceRows; ++i) text += std::to_string(i) + ",1\n";
    std::vector<TracePoint> points;
    TraceError error;
    ASSERT_EQ(parseTrace(text, &points, &error), 0) << error.line << ": " << error.message;
    EXPECT_EQ(points.size(), kMaxTraceRows);

    text += std::to_string(kMaxTraceRows) + ",1\n";
    ASSERT_EQ(parseTrace(text, &points, &error), -1);
    EXPECT_EQ(error.line, static_cast<int>(kMaxTraceRows) + 4);
    EXPECT_EQ(error.message, "more than " + std::to_string(kMaxTraceRows) + " rows");
}

TEST(ParseTrace, LongGarbageStaysOneShortLine) {
    std::vector<TracePoint> points;
    TraceError error;
    const std::string garbage = std::string(5000, 'x') + "\x1b[2J,1\n";
    ASSERT_EQ(parseTrace(garbage, &points, &error), -1);
    EXPECT_LT(error.message.size(), 100u);
    EXPECT_EQ(error.message.find('\x1b'), std::string::npos);
}

TEST(TraceLevelAt, HoldsEachRowUntilTheNext) {
    const std::vector<TracePoint> points = {{100, 5}, {200, 50}, {400, 500}};
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 0), 5);  // before the first row: the first row
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 100), 5);
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 199.9), 5);
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 200), 50);
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 399), 50);
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 400), 500);
    EXPECT_DOUBLE_EQ(traceLevelAt(points, 1e9), 500);
}

TEST(ParseIioValue, ReadsWhatSysfsPrintsAndRefusesTheRest) {
    struct Case {
        std::string data;
        bool accepted;
        long double value;
        const char* fault;
    };
    const std::vector<Case> cases = {
            {"412\n", true, 412, ""},
            {"0.010000\n", true, 0.01L, ""},
            // 64-bit counts, which a double would round: every digit stays.
            {"9223372036854775807\n", true, 9223372036854775807.0L, ""},
            {"18446744073709551615\n", true, 18446744073709551615.0L, ""},
            {"0.000000001\n", true, 0.000000001L, ""},
            {"-20\n", true, -20, ""},
            {"  7 \n\n", true, 7, ""},
            {"", false, 0, "empty"},
            {"\n", false, 0, "empty"},
            {"abc\n", false, 0, "not a number"},
            {"1 2\n", false, 0, "not a number"},
            {std::string("12\0003\n", 5), false, 0, "not a number"},
            {"0x1f\n", false, 0, "not a number"},
            {"1e99999\n", false, 0, "not a number"},
            {std::string(kIioMaxValueBytes + 1, '1'), false, 0, "too long"},
    };
    for (const Case& c : cases) {
        long double value = 0;
        std::string fault;
        const int result = parseIioValue(c.data.data(), c.data.size(), &value, &fault);
        EXPECT_EQ(result, c.accepted ? 0 : -1) << c.data;
        if (c.accepted) {
            EXPECT_EQ(value, c.value) << c.data;
        } else {
            EXPECT_NE(fault.find(c.fault), std::string::npos) << c.data << " gave: " << fault;
            // What the attribute holds never shows.
            EXPECT_EQ(fault.find("abc"), std::string::npos) << fault;
            EXPECT_EQ(fault.find("0x1f"), std::string::npos) << fault;
        }
    }
}

TEST(IioLux, AddsTheOffsetBeforeScalingAndRoundsOnce) {
    struct Case {
        const char* raw;
        const char* offset;
        const char* scale;
        double lux;  // the exact result, rounded to the nearest double
    };
    const Case cases[] = {
            {"100", "-20", "0.25", 20},
            {"100", "0", "0.25", 25},
            {"0", "4", "1.5", 6},
            // Nanolux in a 64-bit count: worked out in doubles, these land a double or more off.
            {"3644179798624182825", "0", "0.000000001", 3644179798.624182825},
            {"19293657730830558", "0", "0.000000001", 19293657.730830558},
            {"9223372036854775807", "0", "0.000000001", 9223372036.854775807},
            {"1e300", "0", "1e300", HUGE_VAL},
    };
    for (const Case& c : cases) {
        long double raw = 0, offset = 0, scale = 0;
        std::string fault;
        ASSERT_EQ(0, parseIioValue(c.raw, std::strlen(c.raw), &raw, &fault)) << fault;
        ASSERT_EQ(0, parseIioValue(c.offset, std::strlen(c.offset), &offset, &fault)) << fault;
        ASSERT_EQ(0, parseIioValue(c.scale, std::strlen(c.scale), &scale, &fault)) << fault;
        EXPECT_EQ(iioLux(raw, offset, scale), c.lux)
                << c.raw << " + " << c.offset << " x " << c.scale;
    }
}

}  // namespace
}  // namespace alslight
