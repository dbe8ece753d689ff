// The smallest host client of liborel-als: hosts the sensor service, starts the sensor, reads
// one level and stops.
#include <unistd.h>

#include <cstdio>

#include "HostSensorService.h"
#include "NativeLightSensor.h"

int main() {
    // An example run by tests must end even if no level ever came.
    alarm(10);

    android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
    if (!service->registerService()) {
        std::fprintf(stderr, "cannot register the sensor service\n");
        return 1;
    }
    // The service hands its current level to a client as soon as it enables the sensor.
    service->publish(321.4f);

    ALS* sensor = getSensor();
    if (sensor == nullptr || sensor->ALSRegister() != 0 || sensor->ALSRun(false) != 0) {
        std::fprintf(stderr, "cannot start the light sensor\n");
        return 1;
    }
    const int lux = sensor->ALSReadSensor();
    sensor->ALSCleanup();
    service->unregisterService();

    if (lux != 321) {
        std::fprintf(stderr, "read %d lux, expected 321\n", lux);
        return 1;
    }
    std::printf("OK %d lux\n", lux);
    return 0;
}
