// als-monitor: a command-line client of liborel-als.so, run against a sensor service hosted
// in this process and fed from a light source, or against a running sensor daemon.
#include "Monitor.h"
#include "Options.h"
#include "ProgramStart.h"

namespace {

alslight::SourceSettings sourceSettings(const alsmon::Options& options) {
    alslight::SourceSettings settings;
    // sim compresses its day into the run, however the run's length is given.
    settings.dayLengthS = options.durationS > 0
                                  ? options.durationS
                                  : static_cast<double>(options.count) / options.rateHz;
    settings.seed = options.seed;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    settings.holdThroughLoss = options.waitDevice;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    return alsclient::runProgram<alsmon::Options>("als-monitor", argc, argv, alsmon::parseOptions,
                                                  sourceSettings, alsmon::runMonitor);
}
