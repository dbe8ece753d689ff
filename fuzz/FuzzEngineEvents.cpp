// Whole event records of any content, sent by the host sensor service over a real channel to a
// running worker, and read back by a client through ALSReadSensor: each record's level must
// come out as luxFromLevel says, with nothing else published in between.
//
// Input: up to 16 records of sizeof(ASensorEvent) bytes; a short last one is padded with 0.
#include <android/sensor.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HostSensorService.h"
#include "Lux.h"
#include "NativeLightSensor.h"

namespace {

constexpr size_t kRecord = sizeof(ASensorEvent);
constexpr size_t kMaxRecords = 16;

android::sp<alshost::HostSensorService> sService;
NativeLightSensor* sSensor = nullptr;

void stop() {
    if (sSensor != nullptr) sSensor->ALSCleanup();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sService = new alshost::HostSensorService();
    sService->setDeliverOnEnable(false);  // every value a reader sees comes from the input
    if (!sService->registerService()) std::abort();
    sSensor = NativeLightSensor::getInstance();
    if (sSensor->ALSRun(false) != 0) std::abort();
    for (int i = 0; sService->enabledConnections() != 1; ++i) {
        if (i == 5000) {
            std::fputs("the light sensor was never enabled\n", stderr);
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atexit(stop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < kMaxRecords && i * kRecord < size; ++i) {
        ASensorEvent event;
        std::memset(&event, 0, sizeof(event));
        const size_t length = size - i * kRecord < kRecord ? size - i * kRecord : kRecord;
        std::memcpy(&event, data + i * kRecord, length);
        if (sService->publishRaw(event) != 1) std::abort();
        const int32_t expected = als::luxFromLevel(event.light);
        int32_t read = sSensor->ALSReadSensor();
        // One more read covers a spurious wake-up; a wrong value then hangs or aborts.
        if (read != expected) read = sSensor->ALSReadSensor();
        if (read != expected) {
            std::fprintf(stderr, "record %zu: level %a read as %d, expected %d\n", i,
                         static_cast<double>(event.light), read, expected);
            std::abort();
        }
    }
    // The service the target runs keeps no record of the calls (that is the tests' service),
    // so nothing piles up between inputs.
    return 0;
}
