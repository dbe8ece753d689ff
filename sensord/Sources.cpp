// The one place the daemon reaches for light sources, which it shares with als-monitor.
#include "Sources.h"

namespace alsd {

namespace {

alslight::SourceSettings settingsOf(const SourceOptions& options) {
    alslight::SourceSettings settings;
    settings.dayLengthS = options.simDayS;
    settings.speed = options.traceSpeed;
    settings.iioRoot = options.iioRoot;
    // A service that runs for days holds the last level through a device that comes and goes.
    settings.holdThroughLoss = true;
    return settings;
}

}  // namespace

int makeSource(const std::string& sourceName, const SourceOptions& options,
               std::unique_ptr<alslight::LightSource>* source, std::string* error) {
    if (alslight::checkSourceName(sourceName, error) != 0) return -1;
    return alslight::makeLightSource(sourceName, settingsOf(options), source, error);
}

int makeTraceSourceFrom(int fd, const std::string& name, const SourceOptions& options,
                        std::unique_ptr<alslight::LightSource>* source, std::string* error) {
    return alslight::makeTraceSourceFrom(fd, name, settingsOf(options), source, error);
}

int parseLux(const std::string& text, double* lux, std::string* error) {
    return alslight::parseConstLux(text, lux, error);
}

}  // namespace alsd
