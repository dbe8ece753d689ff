// The command line of als-dbus.
#pragma once

#include <string>

#include "CommandLine.h"
#include "LightOptions.h"

namespace alsdbus {

// The light: a running daemon's socket by default, or a source sampled into a sensor service
// hosted here (--source, for trying it out and for tests).
struct Options : alscli::LightOptions {
    bool session = false;   // the session bus instead of the system bus
    bool waitName = false;  // queue for a name that another program owns, rather than exit
    std::string library;    // empty: looked for beside the program
    bool debug = false;
};

// Parses argv[1..]. kRun with *options set, kHelp with the help text in *text, or kBad with a
// one-line reason in *text.
alscli::Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* text);

}  // namespace alsdbus
