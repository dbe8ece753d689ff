#include "platform/properties.h"

#include <android-base/properties.h>

#include <cstring>
#include <string>

namespace {

// Marks "not set" apart from any value a property can hold.
constexpr const char kAbsent[] = "\x01<absent>";

}  // namespace

extern "C" {

int property_get(const char* key, char* value, const char* defaultValue) {
    std::string text = android::base::GetProperty(key, kAbsent);
    if (text == kAbsent) text = defaultValue != nullptr ? defaultValue : "";
    // Longer values are cut to what the caller's buffer holds, as a device does.
    const size_t length = std::min(text.size(), size_t{PROPERTY_VALUE_MAX - 1});
    std::memcpy(value, text.data(), length);
    value[length] = '\0';
    return static_cast<int>(length);
}

int property_set(const char* key, const char* value) {
    return android::base::SetProperty(key, value != nullptr ? value : "") ? 0 : -1;
}

}  // extern "C"
