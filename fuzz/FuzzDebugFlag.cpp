// "debug.als.logs" values: the parse against the C library's own reading of a leading integer,
// then the whole path: the property store, an instance built from it, and whether its debug
// lines appear.
#include <android/log.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugFlag.h"
#include "NativeLightSensor.h"
#include "platform/properties.h"

namespace {

int sDebugLines = 0;  // lines seen from the instance's debug-only output

void countLines(const struct __android_logger_data*, const char* message) {
    if (message != nullptr &&
        std::strcmp(message, "ALSReadSensor: Sensor Thread is not running") == 0) {
        ++sDebugLines;
    }
}

// What atoi reads, saturated rather than undefined past the limits: strtoll does exactly
// that, and stops at the first NUL as the parse stops at any other non-digit.
bool reference(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10) > 0; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __android_log_set_logger(countLines);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool flag = als::debugFlagFromProperty(text.data(), static_cast<int>(text.size()));
    if (flag != reference(text)) std::abort();
    if (als::debugFlagFromProperty(nullptr, static_cast<int>(size))) std::abort();

    // A property holds text without NULs; the store may refuse some values, which is fine.
    if (text.find('\0') != std::string::npos || property_set("debug.als.logs", text.c_str()) != 0) {
        return 0;
    }
    char value[PROPERTY_VALUE_MAX];
    const int length = property_get("debug.als.logs", value, nullptr);
    if (length < 0 || length >= PROPERTY_VALUE_MAX || value[length] != '\0') std::abort();
    const bool expected = reference(std::string(value, static_cast<size_t>(length)));

    sDebugLines = 0;
    NativeLightSensor* sensor = NativeLightSensor::getInstance();
    sensor->ALSReadSensor();  // not running: a debug line, only with debug on
    delete sensor;
    if ((sDebugLines == 1) != expected || sDebugLines > 1) std::abort();
    return 0;
}
