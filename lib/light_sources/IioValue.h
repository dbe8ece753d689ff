// Values of Linux industrial-I/O attributes, as sysfs shows them: one decimal number and a
// line end, e.g. "412\n" or "0.010000\n".
#pragma once

#include <cstddef>
#include <string>

namespace alslight {

// The most an attribute read may bring; sysfs values are far shorter.
constexpr size_t kIioMaxValueBytes = 128;

// Parses one attribute's content. Returns 0 with *value set, or -1 with *fault saying what is
// wrong ("empty", "not a number", "too long"), never what the content is. The value is kept in the
// wider type, so that a 64-bit count (some drivers give nanolux with a scale of 0.000000001) loses
// nothing.
int parseIioValue(const char* data, size_t length, long double* value, std::string* fault);

// Illuminance from a raw reading, as the IIO ABI defines it: (raw + offset) x scale, worked
// out in the wider type and rounded once.
double iioLux(long double raw, long double offset, long double scale);

}  // namespace alslight
