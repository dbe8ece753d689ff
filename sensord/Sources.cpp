// The one place the daemon reaches for light sources, which it shares with als-monitor.
#include "Sources.h"

namespace alsd {

namespace {

// A service that runs for days holds the last level through a device that comes and goes.
alslight::SourceSettings settingsOf(const SourceOptions& options) {
    return alslight::longRunningSettings(options.simDayS, options.traceSpeed, options.iioRoot);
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

int readTrace(int fd, const std::string& name, std::string* text, std::string* error) {
    return alslight::readTraceFile(fd, name, text, error);
}

int makeTraceSourceFromText(const std::string& text, const std::string& name,
                            const SourceOptions& options,
                            std::unique_ptr<alslight::LightSource>* source, std::string* error) {
    return alslight::makeTraceSourceFromText(text, name, settingsOf(options), source, error);
}

int parseLux(const std::string& text, double* lux, std::string* error) {
    return alslight::parseConstLux(text, lux, error);
}

}  // namespace alsd
