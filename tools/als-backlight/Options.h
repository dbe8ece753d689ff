// The command line of als-backlight, over its configuration file.
#pragma once

#include <string>
#include <vector>

#include "CommandLine.h"
#include "Controller.h"
#include "LightOptions.h"
#include "Output.h"

namespace alsbl {

// A trace is sampled at --rate per second of its own time, so --rate x --speed samples a second
// of the wall clock; more than the hosted service is made for is refused.
constexpr double kMaxWallSamplesPerS = 1000.0;
// Where a client of the daemon, which knows no rate of it, takes the last level to hold until
// the next (see Backlighter.cpp): the daemon's default rate.
constexpr double kHeldLevelsPerS = 5.0;

// The light: a source sampled into a sensor service hosted here, or, without --source, a
// running daemon's socket.
struct Options : alscli::LightOptions {
    double durationS = 0;  // 0: until stopped (or the source ends)

    std::string backlight;  // a name under SYSFS/class/backlight; empty: chosen (DeviceChoice.h)
    std::string sysfsRoot = "/sys";

    // The defaults, under the configuration file, under the command line.
    ControllerSettings controller;
    // The configuration file read (--config, or the user's own when there is one); empty: none.
    std::string configPath;
    // Lines to say at the start: a curve point at 0 %, of either.
    std::vector<std::string> warnings;

    // The folder of the learned state ("state" in it): $STATE_DIRECTORY, else
    // $XDG_STATE_HOME/als-backlight, else ~/.local/state/als-backlight; empty: none known.
    std::string stateFolder;
    bool forget = false;  // the learned points dropped at the start, and the state emptied

    bool logind = false;  // brightness written through logind's SetBrightness
    bool dryRun = false;
    bool quiet = false;  // no rows: only the changes made and the faults
    Format format = Format::kText;
    std::string library;  // empty: looked for beside the program
    bool debug = false;

    // Seconds of the light per wall second: --speed for a trace, else 1.
    double lightSpeed() const;
};

// Parses argv[1..], and the configuration file under it. kRun with *options set, kHelp with the
// help text in *text, or kBad with a one-line reason in *text.
alscli::Parsed parseOptions(int argc, char** argv, Options* options, std::string* text);

// The places the environment gives, each empty when it gives none (relative paths are none, as
// the XDG base directories have it).
std::string stateFolderFrom(const char* stateDirectory, const char* xdgStateHome, const char* home);
std::string userConfigFrom(const char* xdgConfigHome, const char* home);

}  // namespace alsbl
