// als-backlight: sets a Linux backlight's brightness from the ambient light level that
// liborel-als.so reads, from a light source hosted here or from the sensor daemon.
#include "Backlighter.h"
#include "Options.h"
#include "ProgramStart.h"

int main(int argc, char** argv) {
    return alsclient::runProgram<alsbl::Options>("als-backlight", argc, argv, alsbl::parseOptions,
                                                 alscli::hostedSourceSettings, alsbl::runBacklight);
}
