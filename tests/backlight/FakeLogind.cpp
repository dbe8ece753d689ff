// A stand-in for logind on a private bus that plays the system bus: it owns
// org.freedesktop.login1 and serves org.freedesktop.login1.Session.SetBrightness(ssu) on the
// caller's own session, /org/freedesktop/login1/session/auto, as logind documents it, writing
// the value into SYSFS/class/backlight/NAME/brightness as logind does. Each call is printed on
// stdout as "SUBSYSTEM NAME VALUE"; "ready" once the name is owned. A NAME of "refused" gets
// logind's error for a device it will not set.
// Usage: als_fake_logind SYSFS   (DBUS_SYSTEM_BUS_ADDRESS names the bus; SIGTERM ends it)
#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;
const char* gSysfs = nullptr;

void onStop(int) { gStop = 1; }

int setBrightness(sd_bus_message* message, void*, sd_bus_error* error) {
    const char* subsystem = nullptr;
    const char* name = nullptr;
    uint32_t value = 0;
    const int r = sd_bus_message_read(message, "ssu", &subsystem, &name, &value);
    if (r < 0) return r;
    std::printf("%s %s %u\n", subsystem, name, value);
    std::fflush(stdout);
    if (std::strcmp(name, "refused") == 0) {
        return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                                "Not allowed to change the brightness of this device");
    }
    std::ofstream(std::string(gSysfs) + "/class/backlight/" + name + "/brightness")
            << value << "\n";
    return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable kSession[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetBrightness", "ssu", "", setBrightness, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: als_fake_logind SYSFS\n");
        return 2;
    }
    gSysfs = argv[1];
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0) {
        r = sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/login1/session/auto",
                                     "org.freedesktop.login1.Session", kSession, nullptr);
    }
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) {
        std::fprintf(stderr, "als_fake_logind: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!gStop) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        // A wake at least every 100 ms sees a stop.
        sd_bus_wait(bus, 100000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}
