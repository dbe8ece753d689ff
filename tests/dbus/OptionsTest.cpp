// The command line of als-dbus: each bound at the value it allows and one past it, the options
// that exclude each other, flags that take no value, and the daemon's socket by default.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Options.h"

namespace alsdbus {
namespace {

// Puts the program name first, as main() would get it. `args` is a copy, so the insert leaves the
// caller's list alone, and it must come before the c_str() pointers are gathered: growing the
// vector afterwards could leave them dangling. The pointers hold until the return.
alscli::Parsed parse(std::vector<std::string> args, Options* options, std::string* text) {
    args.insert(args.begin(), "als-dbus");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return parseOptions(static_cast<int>(argv.size()), argv.data(), options, text);
}

TEST(DbusOptionsTest, BoundsAreTakenAtTheirValueAndRefusedOnePast) {
    struct Case {
        std::vector<std::string> args;
        bool taken;
    };
    // Bounds come in pairs that differ by one small step: --rate takes 1000 and refuses 1000.001,
    // takes 0.001 and refuses 0.0009. A bound moved in the parser shows up as one failing row.
    const Case cases[] = {
            {{"--source", "sim", "--rate", "1000"}, true},
            {{"--source", "sim", "--rate", "1000.001"}, false},
            {{"--source", "sim", "--rate", "0.001"}, true},
            {{"--source", "sim", "--rate", "0.0009"}, false},
            {{"--source", "sim", "--day", "0.01"}, true},
            {{"--source", "sim", "--day", "0.009"}, false},
            {{"--source", "sim", "--speed", "1000000"}, true},
            {{"--source", "sim", "--speed", "1000001"}, false},
            {{"--source", "sim", "--rate", "fast"}, false},
            {{"--source", "const:5"}, true},
            {{"--source", "candle"}, false},
            {{"--service", "/run/x/sensorservice"}, true},
            {{"--service", ""}, false},
            // The daemon's sampling is the daemon's own.
            {{"--service", "/run/x/sensorservice", "--rate", "5"}, false},
            {{"--source", "sim", "--service", "/run/x/sensorservice"}, false},
            {{"--session", "--wait-name", "-v"}, true},
            {{"--session=yes"}, false},
            {{"--wait-name=1"}, false},
            {{"--library", ""}, false},
            {{"--bus", "system"}, false},
    };
    // Options and text are made anew for each case, so nothing set by one command line can make
    // the next pass.
    for (const Case& c : cases) {
        std::string all;
        for (const std::string& a : c.args) all += a + " ";
        SCOPED_TRACE(all);
        Options options;
        std::string text;
        const alscli::Parsed parsed = parse(c.args, &options, &text);
        EXPECT_EQ(c.taken ? alscli::Parsed::kRun : alscli::Parsed::kBad, parsed) << text;
        if (!c.taken) {
            EXPECT_FALSE(text.empty());
            // A refusal has to be a single line with no newline of its own in the text.
            EXPECT_EQ(std::string::npos, text.find('\n')) << text;
        }
    }
}

TEST(DbusOptionsTest, WithoutASourceItIsAClientOfTheDaemonsSocket) {
    Options options;
    std::string text;
    setenv("ALS_SENSOR_SERVICE", "", 1);
    ASSERT_EQ(alscli::Parsed::kRun, parse({}, &options, &text)) << text;
    EXPECT_EQ("/run/orel-als/sensorservice", options.service);
    EXPECT_TRUE(options.source.empty());
    EXPECT_FALSE(options.session);
    EXPECT_FALSE(options.waitName);
    // The variable is read at each parse: a second parse in the same process follows the new
    // value.
    setenv("ALS_SENSOR_SERVICE", "/tmp/elsewhere/sensorservice", 1);
    ASSERT_EQ(alscli::Parsed::kRun, parse({}, &options, &text)) << text;
    EXPECT_EQ("/tmp/elsewhere/sensorservice", options.service);
    // A hosted source has no daemon.
    ASSERT_EQ(alscli::Parsed::kRun, parse({"--source", "const:3"}, &options, &text)) << text;
    // `options` still held the /tmp/elsewhere path from the parse before, and the variable still
    // names it, so an empty service shows that --source overrides both.
    EXPECT_TRUE(options.service.empty());
    // The environment belongs to the whole process: without this, the /tmp/elsewhere path would
    // reach whichever test parses next.
    setenv("ALS_SENSOR_SERVICE", "", 1);
}

}  // namespace
}  // namespace alsdbus
