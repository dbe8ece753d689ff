// A backlight's brightness written through logind: SetBrightness("backlight", NAME, VALUE) of
// org.freedesktop.login1.Session, on the caller's own session (/org/freedesktop/login1/session/
// auto) on the system bus. logind writes it for the session's owner while the session is the one
// in the foreground of its seat: no root, and no group with write access to the device.
#pragma once

#include <string>

struct sd_bus;

namespace alsbl {

// How long a call waits for logind's answer (logind answers once it has written).
constexpr unsigned long long kLogindCallTimeoutUs = 1000000;

// Whether this build has sd-bus (libsystemd) to call logind with.
bool logindAvailable();

// Control thread only.
class LogindBrightness {
public:
    LogindBrightness() = default;
    ~LogindBrightness();
    LogindBrightness(const LogindBrightness&) = delete;
    LogindBrightness& operator=(const LogindBrightness&) = delete;

    // Sets the brightness of backlight `name`: 0, or -errno (logind's refusal, or no bus). The
    // bus is connected at the first call and again after it was lost. Blocks for logind's answer,
    // kLogindCallTimeoutUs at most.
    int set(const std::string& name, int value);

private:
    sd_bus* mBus = nullptr;
};

}  // namespace alsbl
