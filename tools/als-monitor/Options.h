// The command line of als-monitor.
#pragma once

#include <cstdint>
#include <string>

#include "CommandLine.h"
#include "Output.h"

namespace alsmon {

// The run's length when neither --count nor --duration is given.
constexpr double kDefaultDurationS = 6.0;

// The sensors the hosted service lists, as devices describe them (--sensors).
enum class SensorList { kLight, kTwoLights, kWakeUpLightFirst, kWakeUpLightOnly, kNoLight };

struct Options {
    std::string source = "sim";
    double rateHz = 5.0;
    uint64_t count = 0;    // 0: no limit
    double durationS = 0;  // 0: no limit
    Format format = Format::kText;
    bool onChange = false;
    bool debug = false;
    double hangupEveryS = 0;  // 0: never
    double pauseEveryS = 0;   // 0: never
    double speed = 1.0;
    uint64_t seed = 1;
    std::string iioRoot = "/sys/bus/iio/devices";
    bool waitDevice = false;  // iio: hold the level while the device is gone, find it again
    SensorList sensors = SensorList::kLight;
    std::string library;  // empty: looked for beside the program
    // A running daemon's socket: the library is pointed at it and no service is hosted here.
    std::string service;  // empty: the service is hosted in this process
};

// Parses argv[1..]: kRun with *options set, kHelp with the help text in *text, or kBad with a
// one-line *text saying what was wrong and what is accepted. Applies the default duration when
// no limit is given and no --service.
alscli::Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* text);

}  // namespace alsmon
