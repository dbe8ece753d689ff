// als-backlight: sets a Linux backlight's brightness from the ambient light level that
// liborel-als.so reads, from a light source hosted here or from the sensor daemon.
#include <string>

#include "Backlighter.h"
#include "Options.h"
#include "ProgramStart.h"

int main(int argc, char** argv) {
    if (alsclient::blockStopSignalsOf("als-backlight") != 0) return 1;
    alsbl::Options options;
    std::string text;
    const int exitStatus = alscli::exitStatusFor(alsbl::parseOptions(argc, argv, &options, &text),
                                                 "als-backlight", text);
    if (exitStatus >= 0) return exitStatus;

    alslight::SourceSettings settings;
    settings.dayLengthS = options.dayS;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    // A long-running program rides out a sensor that goes away for a while.
    settings.holdThroughLoss = true;
    return alsclient::runWithLight("als-backlight", options.service, options.source, settings,
                                   [&options](std::unique_ptr<alslight::LightSource> source) {
                                       return alsbl::runBacklight(options, std::move(source));
                                   });
}
