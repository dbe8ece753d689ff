// A Linux backlight: SYSFS/class/backlight/NAME with its brightness, max_brightness and
// bl_power attributes.
#pragma once

#include <string>

namespace alsbl {

// The device's folder: NAME's when given, else the first name (in byte order) whose
// max_brightness reads as a number of at least 1. 0 with *dir set, or -1 with a one-line
// *error.
int findBacklight(const std::string& sysfsRoot, const std::string& name, std::string* dir,
                  std::string* error);

// Reads the whole-number attribute `dir`/`attribute`: 0 with *value set, or -errno (-EINVAL
// when it holds no whole number).
int readAttribute(const std::string& dir, const char* attribute, long* value);

// Writes `value` to `dir`/brightness, which must exist (nothing is created): 0 or -errno.
int writeBrightness(const std::string& dir, int value);

// Whether an error of the calls above means the device itself is gone, rather than a value
// refused.
bool meansGone(int error);

}  // namespace alsbl
