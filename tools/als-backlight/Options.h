// The command line of als-backlight.
#pragma once

#include <string>

#include "CommandLine.h"
#include "Controller.h"
#include "LightOptions.h"
#include "Output.h"

namespace alsbl {

// The light: a source sampled into a sensor service hosted here, or, without --source, a
// running daemon's socket.
struct Options : alscli::LightOptions {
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
