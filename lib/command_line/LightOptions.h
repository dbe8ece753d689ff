// The options of a program that reads the library's light level: where the light comes from
// (a source sampled into a service hosted in the program, or the sensor daemon), and the
// library to load. Shared by als-backlight and als-dbus.
#pragma once

#include <string>

#include "CommandLine.h"
#include "LightSource.h"

namespace alscli {

struct LightOptions {
    // A source sampled into a sensor service hosted here, or, without one, a running daemon's
    // socket.
    std::string source;   // empty: a client of the daemon at `service`
    std::string service;  // set whenever `source` is empty, by resolveService()
    double rateHz = 5.0;
    double dayS = 60.0;  // sim: the length of its day
    double speed = 1.0;  // trace
    std::string iioRoot = "/sys/bus/iio/devices";
};

// A range check whose message CLI11 prefixes with the option's name.
CLI::Validator within(double low, double high, const std::string& unit);

// Declares --source, --service, --rate, --day, --speed and --iio-root, the last four for a
// hosted source only.
void addLightOptions(CLI::App& app, LightOptions* light);

// Declares --library.
void addLibraryOption(CLI::App& app, std::string* library);

// Parses argv[1..] as parseCommandLine does; on kRun, a client of the daemon given no
// --service reads the socket of $ALS_SENSOR_SERVICE, else the default one.
Parsed parseLightCommandLine(CLI::App& app, int argc, const char* const* argv, std::string* text,
                             LightOptions* light);

// The settings of the source a long-running program hosts: its day, its speed, its IIO tree,
// and a sensor that goes away for a while ridden out.
alslight::SourceSettings hostedSourceSettings(const LightOptions& light);

}  // namespace alscli
