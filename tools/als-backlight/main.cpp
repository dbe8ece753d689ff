// als-backlight: sets a Linux backlight's brightness from the ambient light level that
// liborel-als.so reads, from a light source hosted here or from the sensor daemon.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Backlighter.h"
#include "LibraryClient.h"
#include "LightSource.h"
#include "Options.h"

int main(int argc, char** argv) {
    // First of all, so that a stop asked for at any later moment ends the run in order.
    if (alsclient::blockStopSignals() != 0) {
        std::fprintf(stderr, "als-backlight: cannot block SIGINT and SIGTERM\n");
        return 1;
    }
    alsbl::Options options;
    std::string text;
    const int exitStatus = alscli::exitStatusFor(alsbl::parseOptions(argc, argv, &options, &text),
                                                 "als-backlight", text);
    if (exitStatus >= 0) return exitStatus;

    if (options.source.empty()) {
        // Read by the library at each lookup of the service; set before any thread starts.
        if (setenv("ALS_SENSOR_SERVICE", options.service.c_str(), 1) != 0) {
            std::fprintf(stderr, "als-backlight: cannot set ALS_SENSOR_SERVICE\n");
            return 1;
        }
        return alsbl::runBacklight(options, nullptr);
    }

    alslight::SourceSettings settings;
    settings.dayLengthS = options.dayS;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    // A long-running program rides out a sensor that goes away for a while.
    settings.holdThroughLoss = true;
    std::unique_ptr<alslight::LightSource> source;
    std::string error;
    if (alslight::makeLightSource(options.source, settings, &source, &error) != 0) {
        std::fprintf(stderr, "als-backlight: %s\n", error.c_str());
        return 2;
    }
    return alsbl::runBacklight(options, std::move(source));
}
