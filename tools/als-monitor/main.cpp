// als-monitor: a command-line client of liborel-als.so, run against a sensor service hosted
// in this process and fed from a light source, or against a running sensor daemon.
#include <string>

#include "Monitor.h"
#include "Options.h"
#include "ProgramStart.h"

int main(int argc, char** argv) {
    if (alsclient::blockStopSignalsOf("als-monitor") != 0) return 1;
    alsmon::Options options;
    std::string error;
    const int exitStatus = alscli::exitStatusFor(alsmon::parseOptions(argc, argv, &options, &error),
                                                 "als-monitor", error);
    if (exitStatus >= 0) return exitStatus;

    alslight::SourceSettings settings;
    // sim compresses its day into the run, however the run's length is given.
    settings.dayLengthS = options.durationS > 0
                                  ? options.durationS
                                  : static_cast<double>(options.count) / options.rateHz;
    settings.seed = options.seed;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    settings.holdThroughLoss = options.waitDevice;
    return alsclient::runWithLight("als-monitor", options.service, options.source, settings,
                                   [&options](std::unique_ptr<alslight::LightSource> source) {
                                       return alsmon::runMonitor(options, std::move(source));
                                   });
}
