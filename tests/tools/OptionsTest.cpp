// als-monitor's command line, parsed in-process: what each command line gives, and what each
// refused one says, with its exit status.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Options.h"

namespace alsmon {
namespace {

using alscli::Parsed;

// What one parse gives: the outcome, the options it filled in, and the text, which is the reason
// after a refusal and the help after a request for it.
struct Result {
    Parsed parsed;
    Options options;
    std::string text;
};

Result parse(const std::vector<std::string>& args) {
    // The program's name takes the first place, as in a real argv. The other entries point into
    // the strings of `args`, which outlive the call.
    std::vector<const char*> argv{"als-monitor"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    // A fresh Result for each call keeps options set by one row from showing up in the next.
    Result r;
    r.parsed = parseOptions(static_cast<int>(argv.size()), argv.data(), &r.options, &r.text);
    return r;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    // The separator goes in front of an argument once `out` holds something, so {"--rate", "20"}
    // gives "--rate 20" with no blank at either end.
    for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
    return out;
}

// Every field, so that a row that sets one field also shows that it set no other.
void expectSameOptions(const Options& want, const Options& got, const std::string& what) {
    // These are EXPECT checks, so one run reports each field that differs. A field added to
    // Options needs a line here too, or a row that changes it by mistake would still pass.
    EXPECT_EQ(want.source, got.source) << what;
    EXPECT_DOUBLE_EQ(want.rateHz, got.rateHz) << what;
    EXPECT_EQ(want.count, got.count) << what;
    EXPECT_DOUBLE_EQ(want.durationS, got.durationS) << what;
    EXPECT_EQ(want.format, got.format) << what;
    EXPECT_EQ(want.onChange, got.onChange) << what;
    EXPECT_EQ(want.debug, got.debug) << what;
    EXPECT_DOUBLE_EQ(want.hangupEveryS, got.hangupEveryS) << what;
    EXPECT_DOUBLE_EQ(want.pauseEveryS, got.pauseEveryS) << what;
    EXPECT_DOUBLE_EQ(want.speed, got.speed) << what;
    EXPECT_EQ(want.seed, got.seed) << what;
    EXPECT_EQ(want.iioRoot, got.iioRoot) << what;
    EXPECT_EQ(want.waitDevice, got.waitDevice) << what;
    EXPECT_EQ(want.sensors, got.sensors) << what;
    EXPECT_EQ(want.library, got.library) << what;
    EXPECT_EQ(want.service, got.service) << what;
}

TEST(ParseOptions, AcceptedCommandLinesGiveTheirOptionsAndNothingElse) {
    struct Case {
        std::vector<std::string> args;
        // What the row changes from a run with no options, whose duration is the default.
        std::function<void(Options*)> expect;
    };
    const std::vector<Case> cases = {
            {{}, [](Options*) {}},
            // A count alone leaves the duration open; values inline or as the next argument.
            {{"--count=12", "--rate", "50", "--format=jsonl"},
             [](Options* o) {
                 // 0 stands for no time limit. It has to be set here because the expected options
                 // start from the default duration, which applies when neither a count nor a
                 // duration is given.
                 o->count = 12;
                 o->durationS = 0;
                 o->rateHz = 50;
                 o->format = Format::kJsonl;
             }},
            {{"--duration", "2.5"}, [](Options* o) { o->durationS = 2.5; }},
            {{"--count", "3", "--duration", "1"},
             [](Options* o) {
                 // With both limits given, the count does not clear the duration.
                 o->count = 3;
                 o->durationS = 1;
             }},
            // Each range at its bounds.
            {{"--rate", "1000"}, [](Options* o) { o->rateHz = 1000; }},
            {{"--rate", "0.001"}, [](Options* o) { o->rateHz = 0.001; }},
            {{"--count", "1"},
             [](Options* o) {
                 // The lower bound is itself accepted, while the table of refused lines has 0. The
                 // row after this one does the same at the top, with 1000000000 accepted here and
                 // 1000000001 refused there.
                 o->count = 1;
                 o->durationS = 0;
             }},
            {{"--count", "1000000000"},
             [](Options* o) {
                 o->count = 1000000000;
                 o->durationS = 0;
             }},
            {{"--duration", "1e7"}, [](Options* o) { o->durationS = 1e7; }},
            {{"--duration", "0.001"}, [](Options* o) { o->durationS = 0.001; }},
            {{"--hangup-every", "0.01"}, [](Options* o) { o->hangupEveryS = 0.01; }},
            {{"--hangup-every", "10000000"}, [](Options* o) { o->hangupEveryS = 1e7; }},
            {{"--pause-every", "0.01"}, [](Options* o) { o->pauseEveryS = 0.01; }},
            {{"--pause-every", "1e7"}, [](Options* o) { o->pauseEveryS = 1e7; }},
            {{"--speed", "1000000"}, [](Options* o) { o->speed = 1e6; }},
            {{"--speed", "0.000001"}, [](Options* o) { o->speed = 1e-6; }},
            {{"--seed", "0"}, [](Options* o) { o->seed = 0; }},
            {{"--seed", "18446744073709551615"}, [](Options* o) { o->seed = UINT64_MAX; }},
            // Whole numbers are decimal, whatever their leading zeros.
            {{"--count", "010"},
             [](Options* o) {
                 // Read as octal, "010" would be 8, so this row tells the two readings apart.
                 o->count = 10;
                 o->durationS = 0;
             }},
            {{"--seed=007"}, [](Options* o) { o->seed = 7; }},
            // Given twice, the last one counts.
            {{"--rate", "10", "--rate=20"}, [](Options* o) { o->rateHz = 20; }},
            {{"--format", "csv", "--format", "text"},
             [](Options* o) { o->format = Format::kText; }},
            {{"-v"}, [](Options* o) { o->debug = true; }},
            {{"--debug", "--on-change"}, [](Options* o) { o->debug = o->onChange = true; }},
            {{"--source", "trace:/nonexistent/day.csv", "--speed", "10"},
             [](Options* o) {
                 // The folder is not meant to exist: parsing accepts a trace by the form of its
                 // name, without needing the file.
                 o->source = "trace:/nonexistent/day.csv";
                 o->speed = 10;
             }},
            {{"--source=iio:opt3001", "--wait-device", "--iio-root", "/tmp/fake"},
             [](Options* o) {
                 // --wait-device is accepted for iio with a device name, and in the next row
                 // without one. The refused rows show it failing with sim and const.
                 o->source = "iio:opt3001";
                 o->waitDevice = true;
                 o->iioRoot = "/tmp/fake";
             }},
            {{"--source", "iio", "--wait-device"},
             [](Options* o) {
                 o->source = "iio";
                 o->waitDevice = true;
             }},
            {{"--source", "const:0"}, [](Options* o) { o->source = "const:0"; }},
            {{"--sensors", "light"}, [](Options*) {}},
            {{"--sensors", "two-lights"}, [](Options* o) { o->sensors = SensorList::kTwoLights; }},
            {{"--sensors", "wake-up-light-first"},
             [](Options* o) { o->sensors = SensorList::kWakeUpLightFirst; }},
            {{"--sensors=wake-up-light-only"},
             [](Options* o) { o->sensors = SensorList::kWakeUpLightOnly; }},
            {{"--sensors", "no-light", "--hangup-every", "1"},
             [](Options* o) {
                 // A list without a light sensor is still a valid run, and can be combined with
                 // --hangup-every.
                 o->sensors = SensorList::kNoLight;
                 o->hangupEveryS = 1;
             }},
            {{"--library", "build/liborel-als.so"},
             [](Options* o) { o->library = "build/liborel-als.so"; }},
            // A client of a daemon reads until stopped, and may pause, count and print.
            {{"--service", "/run/s", "--pause-every", "2", "--format", "csv", "-v"},
             [](Options* o) {
                 // With --service and neither limit given, the expected duration is 0 instead of
                 // the default.
                 o->service = "/run/s";
                 o->pauseEveryS = 2;
                 o->durationS = 0, o->format = Format::kCsv;
                 o->debug = true;
             }},
            {{"--service=/run/s", "--count", "3"},
             [](Options* o) {
                 o->service = "/run/s";
                 o->count = 3;
                 o->durationS = 0;
             }},
            {{"--service", "/run/s", "--duration", "4", "--library", "x.so"},
             [](Options* o) {
                 // A duration that is given still counts for a client. --library is accepted here
                 // too, unlike the source and sampling options in the refused table.
                 o->service = "/run/s";
                 o->durationS = 4;
                 o->library = "x.so";
             }},
    };
    for (const Case& c : cases) {
        const std::string what = "als-monitor " + joined(c.args);
        const Result r = parse(c.args);
        // A refused row ends the test at once, since its options would mean nothing to compare.
        // The refusal text is printed to show why.
        ASSERT_EQ(r.parsed, Parsed::kRun) << what << ": " << r.text;
        Options want;
        // The default is filled in before the row's function runs, so that the function can
        // override it. For "--count 1" the duration goes from kDefaultDurationS to 0, while for
        // "-v" it stays.
        want.durationS = kDefaultDurationS;
        c.expect(&want);
        expectSameOptions(want, r.options, what);
    }
}

// Checks a refusal at two stages: the text that parsing returns, then what exitStatusFor prints
// for it and the status it gives.
TEST(ParseOptions, RefusedCommandLinesExitWithStatus2AndOneLineSayingWhy) {
    struct Case {
        std::vector<std::string> args;
        std::string says;  // a part of the line that a user needs
    };
    // The % marks where the refused value goes, so that one template serves the rows of an option.
    // The wording is compared as it stands, so a changed message in the parser needs the same
    // change here.
    const std::string rate =
            "--rate: \"%\" is not accepted; expected samples per second, "
            "above 0 and at most 1000 (e.g. --rate 20)";
    // `text` is taken by value, so the template itself is not altered and can be used again. A
    // template must contain a %, or replace would throw. with(rate, "0") starts with: --rate: "0"
    // is not accepted.
    auto with = [](std::string text, const std::string& value) {
        return text.replace(text.find('%'), 1, value);
    };
    const std::string count =
            "--count: \"%\" is not accepted; expected a whole number of "
            "readings from 1 to 1000000000";
    // The bound is spelled 1e+07 in the message, the same 10000000 that the accepted rows write as
    // 1e7. Just above it, 10000000.5 is refused.
    const std::string duration =
            "--duration: \"%\" is not accepted; expected seconds, above 0 "
            "and at most 1e+07 (e.g. --duration 2.5)";
    // The lower bound belongs to the range here: 0.01 is accepted and 0.0099 refused. For --rate
    // and --duration the bound is 0, which is refused itself.
    const std::string hangup =
            "--hangup-every: \"%\" is not accepted; expected seconds, at "
            "least 0.01 and at most 1e+07";
    const std::string pause =
            "--pause-every: \"%\" is not accepted; expected seconds, at least "
            "0.01 and at most 1e+07";
    const std::string speed =
            "--speed: \"%\" is not accepted; expected a factor above 0 and at "
            "most 1000000";
    // The upper bound is the largest 64-bit unsigned value. The rows try one more than that, which
    // would not fit, and -1, which must be refused instead of wrapping round to the maximum.
    const std::string seed =
            "--seed: \"%\" is not accepted; expected a whole number from 0 to "
            "18446744073709551615";
    // Begins with a blank because a row puts the name of the refused option in front. When several
    // such options are given, as --rate and --seed are below, that name is the first on the
    // command line.
    const std::string daemonsSource =
            " cannot go with --service: the daemon's light source and its sampling are set on "
            "als-sensord, or with als-sensorctl source SOURCE";
    // Some rows hold the whole message and others a short part of it, because the text is searched
    // for `says` and not compared with it.
    const std::vector<Case> cases = {
            // Each range one past its bounds, and what is no number.
            {{"--rate", "0"}, with(rate, "0")},
            {{"--rate", "1000.001"}, with(rate, "1000.001")},
            {{"--rate=-5"}, with(rate, "-5")},
            {{"--rate", "fast"}, with(rate, "fast")},
            {{"--rate", "0x10"}, with(rate, "0x10")},
            {{"--rate", " 5"}, with(rate, " 5")},
            {{"--rate", "nan"}, with(rate, "nan")},
            {{"--count", "0"}, with(count, "0")},
            {{"--count", "1000000001"}, with(count, "1000000001")},
            {{"--count", "2.5"}, with(count, "2.5")},
            {{"--count", "-3"}, with(count, "-3")},
            {{"--count", "0x10"}, with(count, "0x10")},
            {{"--duration", "0"}, with(duration, "0")},
            {{"--duration", "10000000.5"}, with(duration, "10000000.5")},
            {{"--duration=inf"}, with(duration, "inf")},
            {{"--hangup-every", "0.0099"}, with(hangup, "0.0099")},
            {{"--hangup-every", "10000001"}, with(hangup, "10000001")},
            {{"--pause-every", "0.0099"}, with(pause, "0.0099")},
            {{"--pause-every", "10000001"}, with(pause, "10000001")},
            {{"--pause-every", "x"}, with(pause, "x")},
            {{"--speed", "0"}, with(speed, "0")},
            {{"--speed", "1000000.1"}, with(speed, "1000000.1")},
            {{"--seed", "18446744073709551616"}, with(seed, "18446744073709551616")},
            {{"--seed", "-1"}, with(seed, "-1")},
            {{"--format", "xml"}, "--format: \"xml\" is not accepted; expected text, csv or jsonl"},
            {{"--format", "CSV"}, "--format: \"CSV\" is not accepted"},
            {{"--sensors", "none"},
             "--sensors: \"none\" is not accepted; expected light, two-lights, "
             "wake-up-light-first, wake-up-light-only or no-light"},
            // The source's own words, its option named once.
            {{"--source", "sun"}, "--source: unknown source \"sun\"; accepted: sim, trace:FILE"},
            {{"--source", "trace"}, "--source trace needs FILE, as in trace:FILE"},
            {{"--source", "trace:"}, "--source trace needs FILE"},
            {{"--source", "sim:3"}, "--source sim takes no argument"},
            {{"--source", "const:dark"}, "--source const:LUX: \"dark\" is not a level"},
            {{"--source", "const:-4"}, "\"-4\" is not a level"},
            {{"--source", "iio:"}, "--source iio: empty DEVICE"},
            // Flags take no value.
            {{"--debug=yes"}, "--debug takes no value (found \"yes\")"},
            {{"--on-change=0"}, "--on-change takes no value (found \"0\")"},
            {{"--wait-device=1", "--source", "iio"}, "--wait-device takes no value"},
            {{"--wait-device"},
             "--wait-device is for --source iio[:DEVICE] only (found --source "
             "\"sim\")"},
            {{"--source", "const:5", "--wait-device"}, "(found --source \"const:5\")"},
            // Text that may not be empty.
            {{"--service", ""},
             "--service: expected the daemon's socket, found nothing (e.g. --service "
             "/run/orel-als/sensorservice)"},
            {{"--iio-root="}, "--iio-root"},
            {{"--iio-root", ""}, "--iio-root: expected a folder, found nothing"},
            {{"--library", ""}, "--library: expected the path of liborel-als.so, found nothing"},
            // CLI11's own words for what no check of ours sees.
            {{"--rate"}, "--rate: 1 required HZ missing"},
            {{"--service"}, "--service: 1 required PATH missing"},
            {{"--colour"}, "not expected: --colour"},
            {{"extra"}, "not expected: extra"},
            // A client of a daemon steers neither a source nor a service of its own; the first
            // such option given is the one named.
            {{"--service", "/tmp/s", "--source", "const:5"}, "--source" + daemonsSource},
            {{"--source=sim", "--service=/tmp/s"}, "--source" + daemonsSource},
            {{"--service", "/tmp/s", "--rate", "10", "--seed", "3"}, "--rate" + daemonsSource},
            {{"--service", "/tmp/s", "--on-change"}, "--on-change" + daemonsSource},
            {{"--service", "/tmp/s", "--seed", "3"}, "--seed" + daemonsSource},
            {{"--service", "/tmp/s", "--speed", "2"}, "--speed" + daemonsSource},
            {{"--service", "/tmp/s", "--iio-root", "/tmp"}, "--iio-root" + daemonsSource},
            {{"--service", "/tmp/s", "--wait-device"}, "--wait-device" + daemonsSource},
            {{"--service", "/tmp/s", "--hangup-every", "1"},
             "--hangup-every cannot go with --service: als-sensorctl hangup drops the daemon's "
             "connections"},
            {{"--sensors", "no-light", "--service", "/tmp/s"},
             "--sensors cannot go with --service: the daemon's service lists its own sensors"},
    };
    for (const Case& c : cases) {
        const std::string what = "als-monitor " + joined(c.args);
        const Result r = parse(c.args);
        // Stops the test here if a line is accepted, because the checks below need a refusal text.
        ASSERT_EQ(r.parsed, Parsed::kBad) << what;
        EXPECT_NE(r.text.find(c.says), std::string::npos) << what << " says: " << r.text;
        // Capturing must start before exitStatusFor is called, since that call does the printing.
        // GetCapturedStderr then ends the capture, which lets the next row begin its own.
        testing::internal::CaptureStderr();
        const int status = alscli::exitStatusFor(r.parsed, "als-monitor", r.text);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 2) << what;
        // The whole of stderr is compared, so a usage text or a second message after the refusal
        // would fail the row. The program's name comes from the argument passed above, not from
        // `text`.
        EXPECT_EQ(err, "als-monitor: " + r.text + "\n") << what;
    }
}

TEST(ParseOptions, ARefusalStaysOnePrintableLineWhateverWasTyped) {
    // Holds an escape byte and a newline: the first could act on a terminal, the second would
    // split the message in two.
    const std::string escape = "\x1b[2J\nline";
    const std::string longName(5000, 'x');
    // The typed text is tried as a value, as an option name and, for the long one, as a stray
    // argument. The first list spells out its type so that the type of the whole can be deduced;
    // the others follow it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--source", escape},
                                                 {"--format", escape},
                                                 {"--" + escape},
                                                 {"--source", longName},
                                                 {"--" + longName},
                                                 {longName}}) {
        const Result r = parse(args);
        ASSERT_EQ(r.parsed, Parsed::kBad);
        // The long name has 5000 characters, so a message that repeated it in full would break
        // this limit. It must be shortened to fit.
        EXPECT_LE(r.text.size(), 600u);
        for (const char c : r.text) {
            // Accepts 0x20 to 0x7e, so the escape byte 0x1b and the newline 0x0a both fail. Bytes
            // from 0x80 up fail whether char is signed or not: they are negative in one case and
            // too large in the other. The byte is printed as a number to keep the report readable.
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c) << " in " << r.text;
        }
    }
}

TEST(ParseOptions, HelpIsAskedForWithEitherName) {
    for (const char* help : {"-h", "--help"}) {
        // A valid option comes first, to show that asking for help wins over a command line that
        // would otherwise run.
        const Result r = parse({"--rate", "20", help});
        ASSERT_EQ(r.parsed, Parsed::kHelp) << help;
        // rfind with position 0 can match at the start alone, so this checks how the text begins
        // without tying the test to the rest of the help.
        EXPECT_EQ(r.text.rfind("Runs the ambient light sensor library", 0), 0u) << r.text;
        testing::internal::CaptureStdout();
        EXPECT_EQ(alscli::exitStatusFor(r.parsed, "als-monitor", r.text), 0);
        // Help goes to stdout exactly as parsed and with status 0. A refusal differs in all three:
        // stderr, the program's name in front, and status 2.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.text);
    }
}

}  // namespace
}  // namespace alsmon
