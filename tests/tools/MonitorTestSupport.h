// What the end-to-end tests of als-monitor share: running it, reading what it prints, and a
// temporary folder for traces and fake sysfs trees.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace alsmontest {

// The shared process fixtures, by the names these tests have always used.
using alsprocess::ChildProcess;
using alsprocess::Identity;
using alsprocess::runProgram;
using alsprocess::RunResult;

struct Reading {
    double timeS;
    int lux;
};

// The summary line on stderr.
struct Summary {
    int readings = -1;
    std::optional<int> minLux, maxLux;
    int reconnections = -1;  // -1: not in the line, as for a client of a daemon
    std::string reason;
};

// Runs als-monitor with `args` (killed after `timeoutS`).
RunResult runMonitor(const std::vector<std::string>& args, double timeoutS = 20);

// Parses text-format lines ("    0.200 s       13 lux"); false if any line is not one.
bool parseTextReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings);
bool parseCsvReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings);
bool parseJsonlReadings(const std::vector<std::string>& lines, std::vector<Reading>* readings);

// The summary line of a run's stderr, if there is exactly one.
std::optional<Summary> findSummary(const std::string& err);

// The lines of `text` that are not the library's or the platform's log lines.
std::vector<std::string> ownLines(const std::string& text);

// A log line of the library or the platform, with its priority letter (V, D, I, W, E or F).
struct LogLine {
    char priority;
    std::string line;
};
std::vector<LogLine> logLines(const std::string& text);

// Under user-mode qemu the other threads of a process stop while one starts or ends and while
// new code is translated, and such a stop counts as a sleep: a read that came back at once with
// the level it gave before may look like a read that waited, and that level like a reading. On
// an emulator (ALS_EMULATOR set, as its command line hands it to the programs it runs) the csv
// rows of `level` are left out of `out`; elsewhere `out` is returned whole.
std::string withoutEmulatorsGivenBack(const std::string& out, int level);

using alstest::TempDir;

}  // namespace alsmontest
