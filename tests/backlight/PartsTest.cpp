// The program's pure parts: how a fault is reported and retried, the rows it prints, and its
// command line. Which reads are levels is the rule of every program (FreshReadsTest.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "FaultGate.h"
#include "Options.h"
#include "Output.h"

namespace alsbltest {
namespace {

TEST(FaultGate, SaysAFaultOnceRetriesAtItsRateAndSaysItsEndOnce) {
    // At most one try every 2 seconds while a fault lasts. The times are handed in by the caller,
    // so the test needs no waiting.
    alsbl::FaultGate gate(2.0);
    EXPECT_TRUE(gate.mayTry(0));
    EXPECT_TRUE(gate.failed(0));  // the one line
    // The failure at 0 allows the next try at 2.0 exactly and not before.
    EXPECT_FALSE(gate.mayTry(1.999));
    EXPECT_TRUE(gate.mayTry(2.0));
    EXPECT_FALSE(gate.failed(2.0));  // still the same fault: no line
    // The second failure, at 2.0, started the wait again, so the next try is due at 4.0.
    EXPECT_FALSE(gate.mayTry(3.5));
    EXPECT_TRUE(gate.succeeded());  // the line for its end
    EXPECT_FALSE(gate.succeeded());
    // The same time was refused above. Success ended the wait along with the fault, so a write may
    // follow at once.
    EXPECT_TRUE(gate.mayTry(3.5));
    EXPECT_TRUE(gate.failed(10));  // a new fault is a new line
}

TEST(FaultGate, AnHourOfRefusedWritesAtSixtyAskedASecondTriesEveryTwoSeconds) {
    alsbl::FaultGate gate;
    int tries = 0, lines = 0;
    // 216000 questions, one for each step of an hour. The time is worked out from the step and not
    // summed up, so rounding does not build up over the run.
    for (int step = 0; step < 3600 * 60; ++step) {
        const double t = step / 60.0;
        if (!gate.mayTry(t)) continue;
        ++tries;
        if (gate.failed(t)) ++lines;
    }
    // failed is called about 1800 times here, and only the first call asks for a line, since no
    // success comes between.
    EXPECT_EQ(lines, 1);
    // At one try every two seconds an hour gives 1800. The margin allows for the try at 0 and for
    // a step that lands just before its time.
    EXPECT_NEAR(tries, 3600 / alsbl::kRetryEveryS, 2);
}

// The CSV is what scripts/plot-backlight reads: its header and its fields are the contract, as
// the script's EXTENDED columns give them.
TEST(Output, RowsInEachFormat) {
    // In order: time, lux, smoothed lux, target, written, long lux, the band's two ends and the
    // events. The digits show the rounding: 12.3456 becomes 12.346 and 298.74 becomes 298.7.
    const alsbl::Row row{
            12.3456, 301, 298.74, 132, 120, 310.26, 248.2, 341.3, "user-write;learned"};
    EXPECT_EQ(alsbl::formatHeader(alsbl::Format::kCsv),
              "time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events\n");
    EXPECT_EQ(alsbl::formatRow(alsbl::Format::kCsv, row),
              "12.346,301,298.7,132,120,310.3,248.2,341.3,user-write;learned\n");
    // Only the CSV has a header. The other formats give an empty string, so a caller can print the
    // result without asking which format it is.
    EXPECT_EQ(alsbl::formatHeader(alsbl::Format::kJsonl), "");
    // Each line is a complete JSON object. The events, one string joined by semicolons in the row,
    // become a list here.
    EXPECT_EQ(alsbl::formatRow(alsbl::Format::kJsonl, row),
              "{\"time_s\":12.346,\"lux\":301,\"smoothed_lux\":298.7,\"target\":132,"
              "\"written\":120,\"long_lux\":310.3,\"band_low\":248.2,\"band_high\":341.3,"
              "\"events\":[\"user-write\",\"learned\"]}\n");
    EXPECT_EQ(alsbl::formatHeader(alsbl::Format::kText), "");
    // The text form pads its numbers into columns and leaves out the long lux and the band.
    EXPECT_EQ(alsbl::formatRow(alsbl::Format::kText, row),
              "   12.346 s      301 lux  smoothed     298.7 lux  target     132  written     120"
              "  user-write;learned\n");
    // No events: an empty last field, an empty list, nothing after the text.
    alsbl::Row plain = row;
    plain.events.clear();
    EXPECT_EQ(alsbl::formatRow(alsbl::Format::kCsv, plain),
              "12.346,301,298.7,132,120,310.3,248.2,341.3,\n");
    const std::string json = alsbl::formatRow(alsbl::Format::kJsonl, plain);
    // The tail compared is 13 characters, the newline included. Splitting an empty string must
    // give an empty list, not a list with one empty name.
    EXPECT_EQ(json.substr(json.size() - 13), "\"events\":[]}\n");
    EXPECT_EQ(alsbl::formatRow(alsbl::Format::kText, plain).find("120  "), std::string::npos);
    // The widest values still make one line, with every event a run can give at once.
    std::string all;
    // Every name ends in a semicolon, and the row adds "floor" after the last, so the list is one
    // longer than kMaxEvents.
    for (int i = 0; i < static_cast<int>(alsbl::kMaxEvents); ++i) all += "system-write;";
    const alsbl::Row wide{9999999.999, 2147483647, 1e12, 2147483647,   2147483647,
                          1e12,        1e12,       1e12, all + "floor"};
    for (const auto format : {alsbl::Format::kCsv, alsbl::Format::kJsonl, alsbl::Format::kText}) {
        const std::string line = alsbl::formatRow(format, wide);
        // The first newline has to be the last character, which fails both for a line cut short
        // and for one broken in two. An empty line would slip through, as npos equals size() - 1
        // there, but the search for an event's name catches that.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        EXPECT_NE(line.find("system-write"), std::string::npos) << line;
    }
}

// The folder is set to one that does not exist instead of being unset, since without the variable
// the program would look under HOME. A missing file of the user's is no error, so the defaults
// remain.
alscli::Parsed parse(std::vector<std::string> args, alsbl::Options* options, std::string* text) {
    // No configuration file of this machine's user: the defaults alone (OptionsFilesTest.cpp
    // has the file's own tests).
    setenv("XDG_CONFIG_HOME", "/nonexistent/als-backlight-test", 1);
    args.insert(args.begin(), "als-backlight");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    return alsbl::parseOptions(static_cast<int>(argv.size()), argv.data(), options, text);
}

TEST(Options, DefaultsAreTheDocumentedOnes) {
    // The variable takes the place of the built-in path of the service. It is unset right after
    // the parse, and the second parse at the end shows the built-in path.
    setenv("ALS_SENSOR_SERVICE", "/tmp/als-test/sensorservice", 1);
    alsbl::Options options;
    std::string text;
    ASSERT_EQ(parse({}, &options, &text), alscli::Parsed::kRun) << text;
    unsetenv("ALS_SENSOR_SERVICE");
    EXPECT_EQ(options.source, "");
    EXPECT_EQ(options.service, "/tmp/als-test/sensorservice");
    const alsbl::ControllerSettings& c = options.controller;
    // The thresholds are held as fractions, though the command line takes them in percent: 0.10 is
    // a rise of 10 %, and the 4.0 for low light one of 400 %.
    EXPECT_DOUBLE_EQ(c.brightenThreshold, 0.10);
    EXPECT_DOUBLE_EQ(c.darkenThreshold, 0.20);
    EXPECT_DOUBLE_EQ(c.brightenDebounceS, 2);
    EXPECT_DOUBLE_EQ(c.darkenDebounceS, 4);
    EXPECT_DOUBLE_EQ(c.rampS, 0.5);
    EXPECT_DOUBLE_EQ(c.maxWritesPerS, 60);
    EXPECT_DOUBLE_EQ(c.forgetAfterS, 0);
    EXPECT_EQ(c.curve.points().size(), 5u);
    // A unit of its own marks that no minimum was asked for, apart from any number of steps or
    // percent.
    EXPECT_EQ(c.minBrightness.unit, alsbl::MinBrightness::Unit::kDefault);
    EXPECT_DOUBLE_EQ(c.lowLightLux, 50);
    EXPECT_DOUBLE_EQ(c.lowLightBrightenThreshold, 4.0);
    EXPECT_DOUBLE_EQ(c.lowLightDarkenThreshold, 0.8);
    EXPECT_DOUBLE_EQ(c.lowLightBrightenDebounceS, 6);
    EXPECT_DOUBLE_EQ(c.lowLightDarkenDebounceS, 8);
    EXPECT_DOUBLE_EQ(c.darkenRampS, 4);
    EXPECT_EQ(options.sysfsRoot, "/sys");
    EXPECT_EQ(options.backlight, "");
    EXPECT_EQ(options.format, alsbl::Format::kText);
    EXPECT_FALSE(options.dryRun);
    EXPECT_FALSE(options.quiet);
    EXPECT_FALSE(options.logind);
    EXPECT_FALSE(options.forget);
    EXPECT_EQ(options.configPath, "");
    EXPECT_TRUE(options.warnings.empty());
    EXPECT_DOUBLE_EQ(options.lightSpeed(), 1);

    ASSERT_EQ(parse({}, &options, &text), alscli::Parsed::kRun) << text;
    EXPECT_EQ(options.service, "/run/orel-als/sensorservice");
}

TEST(Options, TakesEachValueAtItsBoundsAndRefusesPastThemInOneLine) {
    // The arguments without the program's name, and whether they are to be accepted.
    struct Row {
        std::vector<std::string> args;
        bool accepted;
    };
    // Most options have a row at a bound and one just past it. A minimum is in steps up to
    // 1000000000, or in percent up to 100 with the sign. Others test what does not go together:
    // --service refuses the options of a simulated or read source, and --quiet refuses a format. A
    // curve may not fall, and a backlight is a plain name, never a path.
    const Row rows[] = {
            {{"--source", "const:300", "--rate", "1000"}, true},
            {{"--source", "const:300", "--rate", "1000.1"}, false},
            {{"--source", "const:300", "--rate", "0"}, false},
            {{"--brighten-threshold", "0.1"}, true},
            {{"--brighten-threshold", "1000"}, true},
            {{"--brighten-threshold", "1000.5"}, false},
            {{"--brighten-threshold", "0"}, false},
            {{"--darken-threshold", "99"}, true},
            {{"--darken-threshold", "99.5"}, false},
            {{"--brighten-debounce", "0"}, true},
            {{"--brighten-debounce", "3600"}, true},
            {{"--brighten-debounce", "3600.1"}, false},
            {{"--darken-debounce", "-1"}, false},
            {{"--ramp", "0"}, true},
            {{"--ramp", "60"}, true},
            {{"--ramp", "60.5"}, false},
            {{"--max-write-rate", "1"}, true},
            {{"--max-write-rate", "1000"}, true},
            {{"--max-write-rate", "1001"}, false},
            {{"--max-write-rate", "0.5"}, false},
            {{"--forget-after", "604800"}, true},
            {{"--forget-after", "604801"}, false},
            {{"--forget-after", "soon"}, false},
            {{"--min-brightness", "1"}, true},
            {{"--min-brightness", "1000000000"}, true},
            {{"--min-brightness", "1000000001"}, false},
            {{"--min-brightness", "0"}, false},
            {{"--min-brightness", "100%"}, true},
            {{"--min-brightness", "100.5%"}, false},
            {{"--min-brightness", "0%"}, false},
            {{"--low-light", "0"}, true},
            {{"--low-light", "100000"}, true},
            {{"--low-light", "100001"}, false},
            {{"--low-light", "-1"}, false},
            {{"--low-light-brighten-threshold", "1000"}, true},
            {{"--low-light-brighten-threshold", "1000.5"}, false},
            {{"--low-light-darken-threshold", "99"}, true},
            {{"--low-light-darken-threshold", "99.5"}, false},
            {{"--low-light-brighten-debounce", "3600"}, true},
            {{"--low-light-brighten-debounce", "3600.1"}, false},
            {{"--low-light-darken-debounce", "3600"}, true},
            {{"--low-light-darken-debounce", "3600.1"}, false},
            {{"--darken-ramp", "0"}, true},
            {{"--darken-ramp", "60"}, true},
            {{"--darken-ramp", "60.5"}, false},
            {{"--quiet"}, true},
            {{"--quiet", "--format", "csv"}, false},
            {{"--forget"}, true},
            {{"--logind"}, true},
            {{"--config", ""}, false},
            // A trace is sampled at --rate per second of its own time: 1000 a wall second at most.
            {{"--source", "trace:day.csv", "--rate", "100", "--speed", "10"}, true},
            {{"--source", "trace:day.csv", "--rate", "100", "--speed", "10.01"}, false},
            {{"--source", "trace:day.csv", "--rate", "1000"}, true},
            {{"--source", "const:300", "--rate", "1000", "--speed", "10"}, true},
            {{"--curve", "0:5,10:3"}, false},
            {{"--curve", "0:5,10:30"}, true},
            {{"--format", "csv"}, true},
            {{"--format", "xml"}, false},
            {{"--backlight", "intel_backlight"}, true},
            {{"--backlight", "../x"}, false},
            {{"--backlight", ".."}, false},
            {{"--source", "nosuch"}, false},
            {{"--source", "sim", "--service", "/run/x"}, false},
            {{"--service", "/run/x", "--rate", "5"}, false},
            {{"--service", "/run/x", "--day", "5"}, false},
            {{"--service", "/run/x", "--speed", "5"}, false},
            {{"--service", "/run/x", "--iio-root", "/tmp"}, false},
            {{"--service", ""}, false},
            {{"--sysfs-root", ""}, false},
            {{"--library", ""}, false},
            {{"stray"}, false},
            {{"--nosuch"}, false},
    };
    for (const Row& row : rows) {
        // Fresh options for each row, so no row depends on what an earlier one set.
        alsbl::Options options;
        std::string text;
        const alscli::Parsed parsed = parse(row.args, &options, &text);
        // The arguments joined into one string, so that a failure names its row.
        std::string shown;
        for (const std::string& arg : row.args) shown += arg + " ";
        EXPECT_EQ(parsed, row.accepted ? alscli::Parsed::kRun : alscli::Parsed::kBad)
                << shown << ": " << text;
        if (!row.accepted) {
            EXPECT_FALSE(text.empty()) << shown;
            // A refusal gives exactly one line and leaves the line's end to the caller.
            EXPECT_EQ(text.find('\n'), std::string::npos) << shown << ": " << text;
        }
    }
}

TEST(Options, GivesTheControllerWhatWasAsked) {
    alsbl::Options options;
    std::string text;
    // Every number differs from its default, so an option that was parsed but not passed on would
    // show. The thresholds go in as 15 and 300 and are expected as 0.15 and 3.0.
    ASSERT_EQ(parse({"--source",
                     "trace:day.csv",
                     "--curve",
                     "0:1,100:60",
                     "--brighten-threshold",
                     "15",
                     "--darken-threshold",
                     "30",
                     "--brighten-debounce",
                     "1",
                     "--darken-debounce",
                     "3",
                     "--ramp",
                     "0.25",
                     "--max-write-rate",
                     "30",
                     "--forget-after",
                     "600",
                     "--min-brightness",
                     "3%",
                     "--low-light",
                     "20",
                     "--low-light-brighten-threshold",
                     "300",
                     "--low-light-darken-threshold",
                     "70",
                     "--low-light-brighten-debounce",
                     "5",
                     "--low-light-darken-debounce",
                     "9",
                     "--darken-ramp",
                     "6",
                     "--speed",
                     "4",
                     "--forget",
                     "--logind",
                     "--dry-run",
                     "--format",
                     "jsonl"},
                    &options, &text),
              alscli::Parsed::kRun)
            << text;
    const alsbl::ControllerSettings& c = options.controller;
    EXPECT_DOUBLE_EQ(c.brightenThreshold, 0.15);
    EXPECT_DOUBLE_EQ(c.darkenThreshold, 0.30);
    EXPECT_DOUBLE_EQ(c.brightenDebounceS, 1);
    EXPECT_DOUBLE_EQ(c.darkenDebounceS, 3);
    EXPECT_DOUBLE_EQ(c.rampS, 0.25);
    EXPECT_DOUBLE_EQ(c.maxWritesPerS, 30);
    EXPECT_DOUBLE_EQ(c.forgetAfterS, 600);
    EXPECT_DOUBLE_EQ(c.curve.percentAt(100), 60);
    EXPECT_EQ(c.minBrightness.unit, alsbl::MinBrightness::Unit::kPercent);
    // The minimum stays in percent, 3 and not 0.03, unlike the thresholds. Its unit tells the
    // controller how to read it.
    EXPECT_DOUBLE_EQ(c.minBrightness.value, 3);
    EXPECT_DOUBLE_EQ(c.lowLightLux, 20);
    EXPECT_DOUBLE_EQ(c.lowLightBrightenThreshold, 3.0);
    EXPECT_DOUBLE_EQ(c.lowLightDarkenThreshold, 0.7);
    EXPECT_DOUBLE_EQ(c.lowLightBrightenDebounceS, 5);
    EXPECT_DOUBLE_EQ(c.lowLightDarkenDebounceS, 9);
    EXPECT_DOUBLE_EQ(c.darkenRampS, 6);
    // The speed counts because the source is a trace, which runs on its own time.
    EXPECT_DOUBLE_EQ(options.lightSpeed(), 4);
    EXPECT_TRUE(options.forget);
    EXPECT_TRUE(options.logind);
    EXPECT_TRUE(options.dryRun);
    EXPECT_EQ(options.format, alsbl::Format::kJsonl);
    // With a source given there is no service to read from, so the default path seen in the test
    // of the defaults is not filled in.
    EXPECT_EQ(options.service, "");
}

}  // namespace
}  // namespace alsbltest
