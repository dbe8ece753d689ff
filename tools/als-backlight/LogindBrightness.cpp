/*
 * Asks logind over the system bus to write a backlight's brightness, on one connection that is
 * opened at the first call and kept for later ones. Built without ALS_HAVE_SD_BUS, the class has
 * the same interface and set returns -ENOTSUP.
 */
#include "LogindBrightness.h"

#include <cerrno>
#include <cstdint>

#ifdef ALS_HAVE_SD_BUS
#include <systemd/sd-bus.h>
#endif

namespace alsbl {

#ifdef ALS_HAVE_SD_BUS

bool logindAvailable() { return true; }

// sd-bus accepts null here, so an object that never connected needs no check.
LogindBrightness::~LogindBrightness() { sd_bus_flush_close_unref(mBus); }

int LogindBrightness::set(const std::string& name, int value) {
    if (mBus == nullptr) {
        sd_bus* bus = nullptr;
        const int opened = sd_bus_open_system(&bus);
        // mBus is still null, so the next call tries to connect again.
        if (opened < 0) return opened;
        sd_bus_set_method_call_timeout(bus, kLogindCallTimeoutUs);
        mBus = bus;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(
            mBus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
            "org.freedesktop.login1.Session", "SetBrightness", &error, nullptr, "ssu", "backlight",
            name.c_str(), static_cast<uint32_t>(value));
    sd_bus_error_free(&error);
    // A bus that went away (logind's or the bus's restart) is connected again at the next call.
    if (result < 0 && sd_bus_is_open(mBus) <= 0) {
        sd_bus_flush_close_unref(mBus);
        mBus = nullptr;
    }
    return result < 0 ? result : 0;
}

#else

bool logindAvailable() { return false; }

LogindBrightness::~LogindBrightness() = default;

int LogindBrightness::set(const std::string&, int) { return -ENOTSUP; }

#endif

}  // namespace alsbl
