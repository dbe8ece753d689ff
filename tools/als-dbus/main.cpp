// als-dbus: serves the ambient light level that liborel-als.so reads on the system bus, as the
// interface that desktops read light from, from the sensor daemon or a light source hosted here.
#include <string>

#include "Options.h"
#include "ProgramStart.h"
#include "SensorProxy.h"

int main(int argc, char** argv) {
    if (alsclient::blockStopSignalsOf("als-dbus") != 0) return 1;
    alsdbus::Options options;
    std::string text;
    const int exitStatus = alscli::exitStatusFor(alsdbus::parseOptions(argc, argv, &options, &text),
                                                 "als-dbus", text);
    if (exitStatus >= 0) return exitStatus;

    alslight::SourceSettings settings;
    settings.dayLengthS = options.dayS;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    // A long-running service rides out a sensor that goes away for a while.
    settings.holdThroughLoss = true;
    return alsclient::runWithLight("als-dbus", options.service, options.source, settings,
                                   [&options](std::unique_ptr<alslight::LightSource> source) {
                                       return alsdbus::runSensorProxy(options, std::move(source));
                                   });
}
