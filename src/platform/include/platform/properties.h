// System properties: what this process set, else the properties file (ALS_PROPERTIES, else
// /etc/orel-als/properties; set empty for none) of key=value lines.
#pragma once

#include "platform/api.h"

#define PROPERTY_VALUE_MAX 92

extern "C" {

// Copies the value of `key` (or `defaultValue`, when the property is absent and a default is
// given) into `value`, which holds PROPERTY_VALUE_MAX bytes, and returns its length; 0 and an
// empty string when there is neither.
ALS_PLATFORM_API int property_get(const char* key, char* value, const char* defaultValue);

// Sets `key` to `value`; 0 on success, -1 on failure.
ALS_PLATFORM_API int property_set(const char* key, const char* value);

}  // extern "C"
