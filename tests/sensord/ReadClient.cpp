// A client process of the library for the daemon's tests: starts sensing and prints every
// reading on a line of its own until it is killed. The service is found as any client finds
// it, through ALS_SENSOR_SERVICE.
#include <cstdio>

#include "NativeLightSensor.h"

int main() {
    ALS* als = getSensor();
    if (als == nullptr || als->ALSRun(false) != 0) return 1;
    for (;;) {
        std::printf("%d\n", als->ALSReadSensor());
        std::fflush(stdout);
    }
}
