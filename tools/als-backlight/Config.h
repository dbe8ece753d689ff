// The configuration file: the curve, the floor, the bands, the debounces and the ramps, one
// "key = value" a line, with the names and units of the command-line options (without their
// dashes), which override it. For example:
//   # /etc/als-backlight.conf
//   curve = 0:5,10:15,100:35,1000:70,10000:100
//   min-brightness = 3%
//   darken-debounce = 5
// Blank lines and lines starting with # are ignored; a key may be given once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Controller.h"

namespace alsbl {

// A configuration file is a few lines; a larger one is not one.
constexpr size_t kMaxConfigBytes = 65536;

struct ConfigFile {
    ControllerSettings settings;        // those given, over the ones the parse started from
    std::vector<std::string> keys;      // the keys given, in the file's order
    std::vector<std::string> warnings;  // one line each, e.g. of a curve point at 0 %
};

// A setting that is a number, as the file and the command line take it: the key (the option's
// name without its dashes), its range in its unit, and where it goes, times `scale` (a percent
// is kept as a fraction).
struct NumberSetting {
    const char* key;
    double low;
    double high;
    const char* unit;
    double scale;
    double ControllerSettings::*field;
};
// They all, in the order the manual page lists them.
const std::vector<NumberSetting>& numberSettings();

// The keys the file takes, in the order the manual page lists them.
const std::vector<std::string>& configKeys();

// Parses the file's text over `base` (the defaults): 0 with *config set, or -1 with a one-line
// *error naming the line (and the key, when it is one of ours), never what the line holds.
int parseConfig(const std::string& text, const ControllerSettings& base, ConfigFile* config,
                std::string* error);

}  // namespace alsbl
