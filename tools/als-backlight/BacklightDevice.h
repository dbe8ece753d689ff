// A Linux backlight: SYSFS/class/backlight/NAME with its brightness, max_brightness, bl_power and
// type attributes. Its folder is opened once and every attribute relative to it, so that a run
// (as root, perhaps) never reaches a file through a path that someone else has changed since.
#pragma once

#include <android-base/unique_fd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "DeviceChoice.h"

namespace alsbl {

// An attribute that is not a regular file (a FIFO, a device, a folder in its place): sysfs
// attributes always are, and anything else could block a read or a write.
constexpr int kNotAFile = -EMEDIUMTYPE;
// A class entry whose link leads anywhere but to a folder under SYSFS/devices.
constexpr int kOutsideDevices = -EXDEV;

// The text for an error of the calls below (-errno, kNotAFile, kOutsideDevices).
std::string deviceErrorText(int error);

// Whether an error of the calls below means the device itself is gone, rather than a value
// refused.
bool meansGone(int error);

// Used by the control loop alone; nothing blocks: every attribute is opened with O_NONBLOCK and
// refused unless it is a regular file.
class BacklightDevice {
public:
    BacklightDevice() = default;

    // Opens SYSFS/class/backlight/NAME: the sysfs root as it is given (the caller's choice),
    // "class" and "backlight" below it without following a link, and NAME's entry resolved once
    // within the root. As sysfs lays devices out, the entry is a relative link that leads, through
    // folders only, to a folder under SYSFS/devices; a folder in its place (a tree made by hand)
    // is taken as it is. 0, or -errno (kOutsideDevices for a link that leads elsewhere).
    int open(const std::string& sysfsRoot, const std::string& name);
    bool isOpen() const { return mDir.get() >= 0; }

    // Reads the whole-number attribute `attribute`: 0 with *value set, or -errno (-EINVAL when it
    // holds no whole number, kNotAFile).
    int read(const char* attribute, long* value) const;
    // Its text, at most 63 bytes of it.
    int readText(const char* attribute, std::string* text) const;
    // Writes `value` to brightness, which must exist (nothing is created): 0 or -errno.
    int writeBrightness(int value) const;

    // Whether NAME's entry, resolved afresh as open() does, still leads to this folder; a device
    // removed, or an entry replaced by one that leads elsewhere, is gone. Nothing is ever read or
    // written through the fresh resolution.
    bool stillThere() const;

    const std::string& name() const { return mName; }
    // SYSFS/class/backlight/NAME, for lines.
    const std::string& path() const { return mPath; }

private:
    std::string mRoot;
    std::string mName;
    std::string mPath;
    android::base::unique_fd mDir;
};

// SYSFS/class/backlight, each entry opened as BacklightDevice::open does: its name, its type, and
// whether its max_brightness reads as a number of at least 1 (an entry that leads elsewhere is
// not usable). 0, or -errno when the folder cannot be read.
int listBacklights(const std::string& sysfsRoot, std::vector<BacklightEntry>* entries);

// Opens the backlight to drive (chooseBacklight over the listing, or `wanted`) in *device: 0, or
// -1 with a one-line *error.
int openBacklight(const std::string& sysfsRoot, const std::string& wanted, BacklightDevice* device,
                  std::string* error);

}  // namespace alsbl
