// als-monitor end to end: the program as a user runs it, against the library it loads and the
// sensor service it hosts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>

#include "MonitorTestSupport.h"
#include "SimulatedDay.h"

namespace alsmontest {
namespace {

// The level the library reports for a published level: whole lux, half away from zero.
int reported(double lux) { return static_cast<int>(std::floor(static_cast<float>(lux) + 0.5)); }

// The sample a reading came from, by its time: samples are due at index / rate.
uint64_t sampleIndex(const Reading& r, double rateHz) {
    // Rounds to the nearest due time, so a slightly late reading still finds its sample: at 5
    // samples a second, 0.613 s gives 3.065 and so sample 3, due at 0.6 s.
    return static_cast<uint64_t>(std::llround(r.timeS * rateHz));
}

// Runs the program with no options at all, so the numbers below pin its defaults: 5 samples a
// second, a run of 6 s, text output and seed 1.
TEST(MonitorRun, DefaultRunIsACompressedDayFollowingTheCurve) {
    const RunResult run = runMonitor({});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseTextReadings(run.lines, &readings)) << run.out;
    // Six seconds at five samples a second; a sample may coincide with a reconnect's
    // repeat, never with a gap.
    ASSERT_GE(readings.size(), 29u);
    // The 30 samples due are 0 to 29, so the bounds leave room for one missed and one extra
    // reading.
    ASSERT_LE(readings.size(), 31u);
    for (const Reading& r : readings) {
        const uint64_t index = sampleIndex(r, 5.0);
        EXPECT_NEAR(r.timeS, index / 5.0, 0.1) << "late reading";
        // Thirty samples make the whole day, so index / 30 is the phase: sample 15, due at 3.0 s,
        // is at 0.5, the middle. Both sides go through the same whole-lux rounding, which is why
        // they can be compared exactly.
        EXPECT_EQ(r.lux, reported(alslight::simulatedLux(index / 30.0, 1, index)))
                << "at " << r.timeS << " s";
    }
    EXPECT_LE(readings.front().lux, 2);  // night at both ends
    EXPECT_LE(readings.back().lux, 2);
    const auto brightest =
            std::max_element(readings.begin(), readings.end(),
                             [](const Reading& a, const Reading& b) { return a.lux < b.lux; });
    EXPECT_GT(brightest->lux, 30000);
    // Samples are 0.2 s apart, so 0.25 also admits the neighbours of sample 15, at 2.8 and 3.2 s,
    // in case one of them is the brightest.
    EXPECT_NEAR(brightest->timeS, 3.0, 0.25);  // noon in the middle

    const std::optional<Summary> summary = findSummary(run.err);
    ASSERT_TRUE(summary) << run.err;
    // The summary on standard error is checked against the readings parsed from standard output,
    // so a reading counted but not printed, or printed but not counted, shows here.
    EXPECT_EQ(summary->readings, static_cast<int>(readings.size()));
    EXPECT_EQ(summary->minLux, 1);
    EXPECT_EQ(summary->maxLux, brightest->lux);
    EXPECT_EQ(summary->reconnections, 0);
}

// A hundred samples a second keeps this short: seven readings need less than a tenth of a second.
// No duration is given, and the reason in the summary must name the count, so an end for another
// cause does not pass.
TEST(MonitorRun, CountStopsAfterExactlyThatManyReadings) {
    for (const char* count : {"1", "7"}) {
        const RunResult run = runMonitor({"--count", count, "--rate", "100"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<Reading> readings;
        ASSERT_TRUE(parseTextReadings(run.lines, &readings)) << run.out;
        EXPECT_EQ(readings.size(), std::stoul(count));
        const std::optional<Summary> summary = findSummary(run.err);
        ASSERT_TRUE(summary) << run.err;
        EXPECT_EQ(summary->readings, std::stoi(count));
        EXPECT_NE(summary->reason.find("count"), std::string::npos) << summary->reason;
    }
}

// Whether `levels` appear in `expected` in order: the library keeps one level at a time, so
// a reader that falls behind may miss one, never reorder or invent one.
bool inOrderWithin(const std::vector<int>& levels, const std::vector<int>& expected) {
    // One forward pass over `expected`: `next` does not move back, which is what makes the order
    // count. With 1, 2, 3 expected, the levels 1, 3 pass with 2 skipped, while 3, 1 fail because
    // nothing is left after the 3.
    size_t next = 0;
    for (const int level : levels) {
        while (next < expected.size() && expected[next] != level) ++next;
        if (next == expected.size()) return false;
        // Steps past the match, so that one expected level cannot account for two readings: 5, 5
        // against a single 5 fails.
        ++next;
    }
    return true;
}

TEST(MonitorRun, MachineFormatsParseBackToTheSeedsDay) {
    // 20 readings at 100 samples a second: a day of 0.2 s, sample i at phase i / 20.
    auto expectedDay = [](uint64_t seed) {
        std::vector<int> levels;
        // Forty levels are two days, twice the 20 readings asked for, so a reader that skipped
        // some samples still finds its later levels in the list.
        for (uint64_t i = 0; i < 40; ++i) {
            levels.push_back(reported(alslight::simulatedLux(i / 20.0, seed, i)));
        }
        return levels;
    };
    const std::vector<int> seven = expectedDay(7), eight = expectedDay(8);
    // Guards the test itself: if the first day of seed 7 also fitted seed 8, the comparisons below
    // could not tell whether --seed had any effect.
    ASSERT_FALSE(inOrderWithin(std::vector<int>(seven.begin(), seven.begin() + 20), eight));

    struct Case {
        const char* format;
        bool (*parse)(const std::vector<std::string>&, std::vector<Reading>*);
        const char* seed;
        const std::vector<int>* day;
    };
    // Each format is read by its own parser against the same day, and csv runs again with the
    // other seed. The cases point at `seven` and `eight`, which outlive the loop.
    for (const Case& c :
         {Case{"text", parseTextReadings, "7", &seven}, Case{"csv", parseCsvReadings, "7", &seven},
          Case{"jsonl", parseJsonlReadings, "7", &seven},
          Case{"csv", parseCsvReadings, "8", &eight}}) {
        const std::string what = std::string(c.format) + ", seed " + c.seed;
        const RunResult run = runMonitor(
                {"--format", c.format, "--count", "20", "--rate", "100", "--seed", c.seed});
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        std::vector<Reading> readings;
        ASSERT_TRUE(c.parse(run.lines, &readings)) << what << ":\n" << run.out;
        ASSERT_EQ(readings.size(), 20u) << what;
        std::vector<int> levels;
        for (size_t i = 0; i < readings.size(); ++i) {
            // Equal times are accepted; what must not happen is a time that goes backwards.
            if (i > 0) {
                EXPECT_GE(readings[i].timeS, readings[i - 1].timeS) << what;
            }
            levels.push_back(readings[i].lux);
        }
        // Checks order rather than equality, because a reading may be missed. The count above is
        // still exactly 20, since the program counts what it has read and not what was published.
        EXPECT_TRUE(inOrderWithin(levels, *c.day)) << what << ":\n" << run.out;
    }
}

TEST(MonitorRun, OnChangePublishesOnlyNewWholeLuxLevels) {
    // About 50 samples fall due in the half second, all of the same level, so a single reading
    // shows that the repeats were held back. 41.7 is reported as 42, the floor of 42.2.
    const RunResult steady = runMonitor(
            {"--source", "const:41.7", "--on-change", "--rate", "100", "--duration", "0.5"});
    EXPECT_EQ(steady.status, 0) << steady.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseTextReadings(steady.lines, &readings)) << steady.out;
    ASSERT_EQ(readings.size(), 1u) << steady.out;
    EXPECT_EQ(readings[0].lux, 42);

    // A trace whose level stays within one whole lux for a while, then moves.
    TempDir dir;
    // In whole lux the rows are 10, 10, 10, 11 and 11, as 9.6 rounds up to 10. The raw level
    // changes at every row, but the reported level changes once after the first, which gives the
    // 10, 11 expected below.
    const std::string trace = dir.write("t.csv", "0,10.1\n100,10.3\n200,9.6\n300,11\n400,11.2\n");
    // No count or duration is given: the end of the trace ends the run. `readings` is used again
    // afterwards, which works because the parser empties it first.
    const RunResult moving = runMonitor(
            {"--source", "trace:" + trace, "--on-change", "--rate", "100", "--format", "csv"});
    EXPECT_EQ(moving.status, 0) << moving.err;
    ASSERT_TRUE(parseCsvReadings(moving.lines, &readings)) << moving.out;
    std::vector<int> levels;
    for (const Reading& r : readings) levels.push_back(r.lux);
    EXPECT_EQ(levels, (std::vector<int>{10, 11})) << moving.out;
}

// Priority and text must be found in the same line; an error line and a separate line holding the
// text do not add up to a match.
bool hasLogLine(const std::vector<LogLine>& lines, char priority, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.priority == priority && l.line.find(text) != std::string::npos;
    });
}

TEST(MonitorRun, LibraryLogShowsWarningsAndErrorsAndEverythingWithDebug) {
    struct Case {
        std::vector<std::string> args;
        bool everything;  // every priority, and the library's debug lines on
    };
    for (const Case& c : {Case{{}, false}, Case{{"-v"}, true}, Case{{"--debug"}, true}}) {
        // Each hang-up makes the worker log an error before it reconnects.
        std::vector<std::string> args = {"--source",   "const:7", "--rate",         "50",
                                         "--duration", "1",       "--hangup-every", "0.2"};
        // The case's own options go after the common ones, so the three runs differ in nothing but
        // the logging asked for.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::string what = c.args.empty() ? "no option" : c.args[0];
        const RunResult run = runMonitor(args);
        EXPECT_EQ(run.status, 0) << what << ": " << run.err;
        const std::optional<Summary> summary = findSummary(run.err);
        ASSERT_TRUE(summary) << what << ": " << run.err;
        // Without at least one reconnection there would be no error for the log to show, and the
        // check for the error line below would fail for the wrong reason.
        ASSERT_GE(summary->reconnections, 1) << what << ": " << run.err;

        const std::vector<LogLine> lines = logLines(run.err);
        // Expected in all three cases: an error is shown whether or not debug output was asked
        // for.
        EXPECT_TRUE(hasLogLine(lines, 'E', "error Server HANGUP")) << what << ": " << run.err;
        // Always written at each start, at info priority.
        EXPECT_EQ(hasLogLine(lines, 'I', "new SensorManager()"), c.everything)
                << what << ": " << run.err;
        // Comparing with `c.everything` checks both directions: the debug text must be there with
        // -v or --debug, and must be absent without them.
        EXPECT_EQ(run.err.find("ALS Value (NATIVE)") != std::string::npos, c.everything)
                << what << ": " << run.err;
        if (!c.everything) {
            for (const LogLine& l : lines) {
                // Goes beyond the two known texts: without the option no log line at verbose,
                // debug or info priority may get through, whatever it says.
                EXPECT_EQ(std::string("VDI").find(l.priority), std::string::npos)
                        << "below warning: " << l.line;
            }
        }
    }
}

TEST(MonitorRun, StopSignalMidRunGivesTheSummaryAndSuccess) {
    for (const int signal : {SIGTERM, SIGINT}) {
        alsprocess::ChildProcess child;
        // The duration of 60 s is far longer than the waits below, so a run that ends in time was
        // ended by the signal.
        ASSERT_TRUE(child.start(ALS_MONITOR_PATH, {"--duration", "60", "--rate", "50"}));
        // In text format each line is one reading, so five lines seen here are what allows the
        // summary to be held to at least five readings further down.
        ASSERT_TRUE(child.waitForLines(5, 10)) << child.err();
        child.sendSignal(signal);
        const int status = child.wait(5);
        ASSERT_FALSE(child.timedOut()) << "still running after the signal";
        EXPECT_EQ(status, 0) << child.err();
        std::vector<Reading> readings;
        ASSERT_TRUE(parseTextReadings(child.outLines(), &readings)) << child.out();
        const std::optional<Summary> summary = findSummary(child.err());
        ASSERT_TRUE(summary) << child.err();
        // The summary must agree with everything printed, including readings written between the
        // fifth line and the moment the signal took effect.
        EXPECT_EQ(summary->readings, static_cast<int>(readings.size()));
        EXPECT_GE(summary->readings, 5);
        EXPECT_NE(summary->reason.find(signal == SIGTERM ? "SIGTERM" : "SIGINT"), std::string::npos)
                << summary->reason;
    }
}

TEST(MonitorRun, StopSignalWhilePausedStillEnds) {
    // Paused from 0.2 s to 0.3 s and so on: the reader is parked or released at any moment.
    alsprocess::ChildProcess child;
    ASSERT_TRUE(child.start(ALS_MONITOR_PATH, {"--source", "const:5", "--duration", "60", "--rate",
                                               "200", "--pause-every", "0.2"}));
    ASSERT_TRUE(child.waitForLines(3, 10)) << child.err();
    // Three lines are out about 0.01 s into the run at 200 samples a second, so 0.23 s more puts
    // the signal near 0.24 s, inside the first pause. On a slow machine it may land elsewhere, and
    // the same checks still hold.
    usleep(230000);
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(5), 0) << child.err();
    EXPECT_FALSE(child.timedOut());
    EXPECT_TRUE(findSummary(child.err())) << child.err();
}

TEST(MonitorRun, ReadingsGoOnAcrossHangUps) {
    const RunResult run = runMonitor({"--source", "const:300", "--rate", "50", "--duration", "1.5",
                                      "--hangup-every", "0.25", "--format", "csv"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseCsvReadings(run.lines, &readings)) << run.out;
    const std::optional<Summary> summary = findSummary(run.err);
    ASSERT_TRUE(summary) << run.err;
    // Hang-ups at 0.25, 0.5, ... 1.25 s, each followed by a new connection.
    EXPECT_GE(summary->reconnections, 4);
    // Five hang-ups are due before the end, the next one falling on the end itself at 1.5 s. The
    // lower bound allows for one that is not counted in time.
    EXPECT_LE(summary->reconnections, 5);
    // 75 samples are due in 1.5 s at 50 a second, so 60 leaves 15 to be lost around the hang-ups,
    // about three for each of the five.
    ASSERT_GE(readings.size(), 60u);
    // The last hang-up comes at 1.25 s, so a reading after 1.4 s shows that the last reconnection
    // brought readings back too.
    EXPECT_GT(readings.back().timeS, 1.4);
    for (size_t i = 1; i < readings.size(); ++i) {
        // 0.1 s is five sample periods at this rate: a reconnection may cost a few samples but not
        // a longer silence.
        EXPECT_LT(readings[i].timeS - readings[i - 1].timeS, 0.1)
                << "a gap after " << readings[i - 1].timeS << " s";
        EXPECT_EQ(readings[i].lux, 300);
    }
}

TEST(MonitorRun, PausesStopReadingsAndResumesBringThemBack) {
    // Paused at 0.4-0.6, 0.8-1.0 and 1.2-1.4 s.
    const RunResult run = runMonitor({"--source", "const:120", "--rate", "50", "--duration", "1.6",
                                      "--pause-every", "0.4", "--format", "csv"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<Reading> readings;
    ASSERT_TRUE(parseCsvReadings(run.lines, &readings)) << run.out;
    for (const double pausedFrom : {0.4, 0.8, 1.2}) {
        int during = 0, after = 0;
        for (const Reading& r : readings) {
            // The windows stay clear of the switching moments, where a reading may still be on its
            // way. For the pause at 0.4 s nothing may come between 0.43 and 0.58 s, and readings
            // are counted again between 0.62 and 0.78 s, after the resume at 0.6 s and before the
            // next pause at 0.8 s.
            during += r.timeS > pausedFrom + 0.03 && r.timeS < pausedFrom + 0.18 ? 1 : 0;
            after += r.timeS > pausedFrom + 0.22 && r.timeS < pausedFrom + 0.38 ? 1 : 0;
        }
        EXPECT_EQ(during, 0) << "readings while paused at " << pausedFrom << " s";
        // The window of 0.16 s holds about eight samples at 50 a second; five are enough to show
        // that sensing is back.
        EXPECT_GE(after, 5) << "no readings after the resume at " << pausedFrom + 0.2 << " s";
    }
    for (const Reading& r : readings) EXPECT_EQ(r.lux, 120);
}

TEST(MonitorRun, ReplaysATraceAtItsSpeed) {
    TempDir dir;
    const std::string trace = dir.write(
            "day.csv", "time_ms,lux\n# a lamp goes on and off\n1000,5\n1200,800\n1400,3\n");
    struct Case {
        const char* speed;
        double rateHz;
        std::vector<int> levels;  // one per sample until the trace's end
    };
    // The first row, at 1000 ms, is the start of the replay. At speed 1 a sample comes every 50 ms
    // of the trace: four at 5, four at 800, then the 3 at 400 ms. At speed 2 each sample moves 100
    // ms through the trace, which leaves two, two and one.
    for (const Case& c :
         {Case{"1", 20, {5, 5, 5, 5, 800, 800, 800, 800, 3}}, Case{"2", 20, {5, 5, 800, 800, 3}}}) {
        const RunResult run = runMonitor({"--source", "trace:" + trace, "--speed", c.speed,
                                          "--rate", "20", "--format", "jsonl"});
        EXPECT_EQ(run.status, 0) << run.err;
        std::vector<Reading> readings;
        ASSERT_TRUE(parseJsonlReadings(run.lines, &readings)) << run.out;
        std::vector<int> levels;
        for (const Reading& r : readings) {
            levels.push_back(r.lux);
            EXPECT_NEAR(r.timeS, sampleIndex(r, c.rateHz) / c.rateHz, 0.03);
        }
        // Compared exactly, unlike the simulated day: at 20 samples a second the reader is
        // expected to keep up with each one.
        EXPECT_EQ(levels, c.levels) << "speed " << c.speed;
        const std::optional<Summary> summary = findSummary(run.err);
        ASSERT_TRUE(summary) << run.err;
        EXPECT_NE(summary->reason.find("end of the source"), std::string::npos);
    }
}

// Errors found before anything starts: one line saying what is wrong, status 2.
void expectUsageError(const RunResult& run, const std::string& message, const std::string& what) {
    EXPECT_FALSE(run.timedOut) << what;
    // Status 2 sets a usage error apart from a failure at run time, which gives 1, as for the
    // library that cannot be loaded.
    EXPECT_EQ(run.status, 2) << what << ": " << run.err;
    EXPECT_EQ(run.out, "") << what;
    const std::vector<std::string> lines = ownLines(run.err);
    // Lines written by the library's log are already left out, so this counts the program's own.
    // It has to be an ASSERT because lines[0] is read next; it leaves this helper, and the calling
    // test goes on with its next case.
    ASSERT_EQ(lines.size(), 1u) << what << ": " << run.err;
    EXPECT_EQ(lines[0].rfind("als-monitor: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(message), std::string::npos) << what << " gave: " << lines[0];
    // Nothing was started: the library never made its sensor manager.
    EXPECT_EQ(run.err.find("SensorManager"), std::string::npos) << what;
}

TEST(MonitorErrors, BadOptionsSayWhatIsWrongAndWhatIsAccepted) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Each message is a piece to be found in the error line, so the short ones leave the rest of
    // the wording free. Values such as -3 and -1 must be taken as the option's value, not as
    // another option, for the message to quote them.
    const std::vector<Case> cases = {
            {{"--rate", "0"}, "--rate: \"0\" is not accepted; expected samples per second"},
            {{"--rate", "fast"}, "--rate: \"fast\""},
            {{"--rate", "1001"}, "at most 1000"},
            {{"--rate"}, "--rate: 1 required HZ missing"},
            {{"--count", "0"}, "--count: \"0\" is not accepted; expected a whole number"},
            {{"--count", "2.5"}, "--count: \"2.5\""},
            {{"--count", "-3"}, "--count: \"-3\""},
            {{"--duration", "-1"}, "--duration: \"-1\" is not accepted; expected seconds"},
            {{"--duration=inf"}, "--duration: \"inf\""},
            {{"--format", "xml"}, "expected text, csv or jsonl"},
            {{"--source", "sun"}, "unknown source \"sun\"; accepted: sim, trace:FILE"},
            {{"--source", "trace"}, "--source trace needs FILE"},
            {{"--source", "trace:"}, "--source trace needs FILE"},
            {{"--source", "sim:3"}, "--source sim takes no argument"},
            {{"--source", "const:dark"}, "\"dark\" is not a level; LUX is a number >= 0"},
            {{"--source", "const:-4"}, "\"-4\" is not a level"},
            {{"--source", "iio:"}, "--source iio: empty DEVICE"},
            {{"--hangup-every", "0"},
             "--hangup-every: \"0\" is not accepted; expected seconds, at least 0.01"},
            {{"--pause-every", "x"}, "--pause-every: \"x\""},
            {{"--speed", "0"}, "--speed: \"0\" is not accepted"},
            {{"--seed", "-1"}, "--seed: \"-1\" is not accepted"},
            {{"--debug=yes"}, "--debug takes no value"},
            {{"--wait-device"}, "--wait-device is for --source iio[:DEVICE] only"},
            {{"--wait-device=1", "--source", "iio"}, "--wait-device takes no value"},
            {{"--colour"}, "not expected: --colour"},
            {{"extra"}, "not expected: extra"},
            // A client of a daemon steers neither a source nor a service of its own.
            {{"--service", "/tmp/s", "--source", "const:5"},
             "--source cannot go with --service: the daemon's light source"},
            {{"--source=sim", "--service=/tmp/s"}, "--source cannot go with --service"},
            {{"--service", "/tmp/s", "--rate", "10"}, "--rate cannot go with --service"},
            {{"--service", "/tmp/s", "--on-change"}, "--on-change cannot go with --service"},
            {{"--service", "/tmp/s", "--seed", "3"}, "--seed cannot go with --service"},
            {{"--service", "/tmp/s", "--speed", "2"}, "--speed cannot go with --service"},
            {{"--service", "/tmp/s", "--iio-root", "/tmp"}, "--iio-root cannot go with --service"},
            {{"--service", "/tmp/s", "--wait-device"}, "--wait-device cannot go with --service"},
            {{"--service", "/tmp/s", "--hangup-every", "1"},
             "--hangup-every cannot go with --service: als-sensorctl hangup"},
            {{"--service", ""}, "--service: expected the daemon's socket, found nothing"},
            {{"--service"}, "--service: 1 required PATH missing"},
    };
    for (const Case& c : cases) {
        // The arguments joined by spaces name the case in a failure, as the table has no names of
        // its own.
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        expectUsageError(runMonitor(c.args, 10), c.message, what);
    }
}

TEST(MonitorErrors, MalformedTraceNamesTheLineAndStartsNothing) {
    TempDir dir;
    struct Case {
        const char* content;
        const char* message;
    };
    const Case cases[] = {
            {"time_ms,lux\n0,5\n100,lots\n", " line 3: lux is not a number"},
            {"0,5\n100\n", " line 2: expected two fields time_ms,lux"},
            {"0,5\n50,6\n40,7\n", " line 3: time_ms is not after the previous row's time_ms"},
            {"# only a comment\n", ": no time_ms,lux rows"},
    };
    for (const Case& c : cases) {
        // One file name serves all the cases; the trace's path is part of the expected message, so
        // the error must say which file is at fault.
        const std::string path = dir.write("bad.csv", c.content);
        expectUsageError(runMonitor({"--source", "trace:" + path}, 10), "trace " + path + c.message,
                         c.content);
    }
    expectUsageError(runMonitor({"--source", "trace:" + dir.path() + "/missing.csv"}, 10),
                     "missing.csv: cannot open: No such file or directory", "missing file");
    // A folder does exist, so it has to be refused for its kind and not because nothing was found
    // at the path.
    expectUsageError(runMonitor({"--source", "trace:" + dir.path()}, 10), "not a regular file",
                     "a folder");
}

TEST(MonitorErrors, HelpExplainsEveryOption) {
    // Help that was asked for is a success and goes to standard output, whereas the usage errors
    // above leave standard output empty.
    const RunResult run = runMonitor({"--help"}, 10);
    EXPECT_EQ(run.status, 0);
    for (const char* option :
         {"--source",       "--rate",        "--on-change", "--count",      "--duration",
          "--format",       "--seed",        "--speed",     "--iio-root",   "--wait-device",
          "--hangup-every", "--pause-every", "--sensors",   "-v,--debug",   "--library",
          "--help",         "Examples:",     "trace:FILE",  "iio[:DEVICE]", "const:LUX"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    // A client of a daemon, and what it leaves to the daemon's control client.
    for (const char* text : {"--service PATH", "ALS_SENSOR_SERVICE=PATH", "als-sensorctl"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    }
}

TEST(MonitorErrors, AMissingLibraryIsARuntimeFailure) {
    // The count of 1 makes the run end soon if a library were loaded after all, so the test would
    // fail on the status and not hang.
    const RunResult run =
            runMonitor({"--library", "/nonexistent/liborel-als.so", "--count", "1"}, 10);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("cannot load liborel-als"), std::string::npos) << run.err;
    // The path that was tried must be in the message as well as the library's name, so the user
    // can see which setting led there.
    EXPECT_NE(run.err.find("/nonexistent/liborel-als.so"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace alsmontest
