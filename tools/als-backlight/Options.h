// The command line of als-backlight.
#pragma once

#include <string>

#include "CommandLine.h"
#include "Controller.h"
#include "Output.h"

namespace alsbl {

struct Options {
    // The light: a source sampled into a sensor service hosted here, or, without --source, a
    // running daemon's socket.
    std::string source;   // empty: a client of the daemon at `service`
    std::string service;  // set whenever `source` is empty
    double rateHz = 5.0;
    double dayS = 60.0;  // sim: the length of its day
    double speed = 1.0;  // trace
    std::string iioRoot = "/sys/bus/iio/devices";
    double durationS = 0;  // 0: until stopped (or the source ends)

    std::string backlight;  // a name under SYSFS/class/backlight; empty: the first one found
    std::string sysfsRoot = "/sys";

    ControllerSettings controller;
    bool dryRun = false;
    Format format = Format::kText;
    std::string library;  // empty: looked for beside the program
    bool debug = false;
};

// Parses argv[1..]. kRun with *options set, kHelp with the help text in *text, or kBad with a
// one-line reason in *text.
alscli::Parsed parseOptions(int argc, char** argv, Options* options, std::string* text);

}  // namespace alsbl
