// als-monitor: a command-line client of liborel-als.so, run against a sensor service hosted
// in this process and fed from a light source, or against a running sensor daemon.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LibraryClient.h"
#include "LightSource.h"
#include "Monitor.h"
#include "Options.h"

int main(int argc, char** argv) {
    // First of all, so that a stop asked for at any later moment ends the run in order.
    if (alsclient::blockStopSignals() != 0) {
        std::fprintf(stderr, "als-monitor: cannot block SIGINT and SIGTERM\n");
        return 1;
    }
    alsmon::Options options;
    std::string error;
    const int exitStatus = alscli::exitStatusFor(alsmon::parseOptions(argc, argv, &options, &error),
                                                 "als-monitor", error);
    if (exitStatus >= 0) return exitStatus;

    if (!options.service.empty()) {
        // Read by the library at each lookup of the service; set before any thread starts.
        if (setenv("ALS_SENSOR_SERVICE", options.service.c_str(), 1) != 0) {
            std::fprintf(stderr, "als-monitor: cannot set ALS_SENSOR_SERVICE\n");
            return 1;
        }
        return alsmon::runMonitor(options, nullptr);
    }

    alslight::SourceSettings settings;
    // sim compresses its day into the run, however the run's length is given.
    settings.dayLengthS = options.durationS > 0
                                  ? options.durationS
                                  : static_cast<double>(options.count) / options.rateHz;
    settings.seed = options.seed;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    settings.holdThroughLoss = options.waitDevice;
    std::unique_ptr<alslight::LightSource> source;
    if (alslight::makeLightSource(options.source, settings, &source, &error) != 0) {
        std::fprintf(stderr, "als-monitor: %s\n", error.c_str());
        return 2;
    }

    return alsmon::runMonitor(options, std::move(source));
}
