// als-dbus: serves the ambient light level that liborel-als.so reads on the system bus, as the
// interface that desktops read light from, from the sensor daemon or a light source hosted here.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LibraryClient.h"
#include "LightSource.h"
#include "Options.h"
#include "SensorProxy.h"

int main(int argc, char** argv) {
    // First of all, so that a stop asked for at any later moment ends the run in order.
    if (alsclient::blockStopSignals() != 0) {
        std::fprintf(stderr, "als-dbus: cannot block SIGINT and SIGTERM\n");
        return 1;
    }
    alsdbus::Options options;
    std::string text;
    const int exitStatus = alscli::exitStatusFor(alsdbus::parseOptions(argc, argv, &options, &text),
                                                 "als-dbus", text);
    if (exitStatus >= 0) return exitStatus;

    if (options.source.empty()) {
        // Read by the library at each lookup of the service; set before any thread starts.
        if (setenv("ALS_SENSOR_SERVICE", options.service.c_str(), 1) != 0) {
            std::fprintf(stderr, "als-dbus: cannot set ALS_SENSOR_SERVICE\n");
            return 1;
        }
        return alsdbus::runSensorProxy(options, nullptr);
    }

    alslight::SourceSettings settings;
    settings.dayLengthS = options.dayS;
    settings.speed = options.speed;
    settings.iioRoot = options.iioRoot;
    // A long-running service rides out a sensor that goes away for a while.
    settings.holdThroughLoss = true;
    std::unique_ptr<alslight::LightSource> source;
    std::string error;
    if (alslight::makeLightSource(options.source, settings, &source, &error) != 0) {
        std::fprintf(stderr, "als-dbus: %s\n", error.c_str());
        return 2;
    }
    return alsdbus::runSensorProxy(options, std::move(source));
}
