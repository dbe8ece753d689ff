// als-dbus: serves the ambient light level that liborel-als.so reads on the system bus, as the
// interface that desktops read light from, from the sensor daemon or a light source hosted here.
#include "Options.h"
#include "ProgramStart.h"
#include "SensorProxy.h"

int main(int argc, char** argv) {
    return alsclient::runProgram<alsdbus::Options>("als-dbus", argc, argv, alsdbus::parseOptions,
                                                   alscli::hostedSourceSettings,
                                                   alsdbus::runSensorProxy);
}
