// Which backlight to drive, from what SYSFS/class/backlight holds: the kernel's order of
// preference by each device's `type`, as desktops follow it.
#pragma once

#include <string>
#include <vector>

namespace alsbl {

struct BacklightEntry {
    std::string name;  // the folder's name under class/backlight
    std::string type;  // its `type` attribute as read ("firmware\n"); empty when unreadable
    bool usable;       // its max_brightness reads as a number of at least 1
};

// The device to drive: `wanted` when given (it must be listed and usable); else the usable one
// whose type comes first in the kernel's order, "firmware" (the platform's own interface, such
// as ACPI), then "platform" (a vendor's driver), then "raw" (the panel's controller), then any
// other type, by byte order of the name within each. A ddcci device (an external monitor over
// DDC/CI, named "ddcci..." by its driver) is never taken unless named: it is another screen,
// slow to write, and its brightness is its owner's. Returns 0 with *name set, or -1 with a
// one-line *error naming `classDir`.
int chooseBacklight(const std::vector<BacklightEntry>& entries, const std::string& wanted,
                    const std::string& classDir, std::string* name, std::string* error);

}  // namespace alsbl
