#include "Options.h"

#include <cstdio>

#include "LightSource.h"
#include "Numbers.h"
#include "SensorProxyNames.h"
#include "wire/Wire.h"

namespace alsdbus {

namespace {

constexpr const char kName[] = "als-dbus";

// A range check whose message CLI11 prefixes with the option's name.
CLI::Validator within(double low, double high, const std::string& unit) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s from %g to %g", unit.c_str(), low, high);
    const std::string description = text;
    return CLI::Validator(
            [low, high, description](std::string& value) {
                double v = 0;
                if (!alslight::parseDecimal(value, &v)) {
                    return "expected " + description + ", found " + alscli::shown(value);
                }
                if (!(v >= low && v <= high)) {
                    return "expected " + description + ", found " + value;
                }
                return std::string();
            },
            "");
}

}  // namespace

alscli::Parsed parseOptions(int argc, const char* const* argv, Options* options,
                            std::string* text) {
    *options = Options{};
    CLI::App app{
            std::string("Serves the ambient light level that liborel-als.so reads on the system "
                        "bus, as the interface ") +
                    kInterface + " (name " + kBusName + ", object " + kObjectPath +
                    ") that desktops read light from. A client claims the light sensor "
                    "(ClaimLight) and follows the LightLevel property, in whole lux; while no "
                    "client holds a claim, the library is paused.",
            kName};

    CLI::Option* source =
            app.add_option("--source", options->source,
                           "the light, sampled into a sensor service hosted in this process: sim, "
                           "trace:FILE, iio[:DEVICE] or const:LUX (default: none; the sensor "
                           "daemon's levels)")
                    ->type_name("SOURCE")
                    ->check([](const std::string& value) {
                        std::string error;
                        if (alslight::checkSourceName(value, &error) == 0) return std::string();
                        const size_t start = error.rfind("--source", 0) == 0
                                                     ? error.find_first_not_of(": ", 8)
                                                     : 0;
                        return error.substr(start == std::string::npos ? 0 : start);
                    });
    CLI::Option* service =
            app.add_option("--service", options->service,
                           "read the levels of the sensor daemon serving on the socket PATH "
                           "(default, without --source: $ALS_SENSOR_SERVICE, else " +
                                   std::string(alswire::kDefaultSocketPath) + ")")
                    ->type_name("PATH")
                    ->check([](const std::string& value) {
                        return value.empty() ? std::string("an empty path") : std::string();
                    });
    source->excludes(service);
    CLI::Option* rate =
            app.add_option("--rate", options->rateHz,
                           "--source: samples per second, from 0.001 to 1000 (default 5)")
                    ->type_name("HZ")
                    ->check(within(0.001, 1000, "samples per second"));
    CLI::Option* day =
            app.add_option("--day", options->dayS,
                           "sim: the length of its day in seconds, from 0.01 (default 60)")
                    ->type_name("S")
                    ->check(within(0.01, 1e7, "seconds"));
    CLI::Option* speed =
            app.add_option("--speed", options->speed, "trace: replay X times as fast (default 1)")
                    ->type_name("X")
                    ->check(within(1e-6, 1e6, "a factor"));
    CLI::Option* iioRoot =
            app.add_option("--iio-root", options->iioRoot,
                           "iio: where devices are looked for (default /sys/bus/iio/devices)")
                    ->type_name("DIR");
    for (CLI::Option* own : {rate, day, speed, iioRoot}) own->excludes(service);

    app.add_flag("--session", options->session,
                 "serve on the session bus instead of the system bus, for trying it out")
            ->check(alscli::noValue("--session"));
    app.add_flag("--wait-name", options->waitName,
                 std::string("when another program owns ") + kBusName +
                         ", wait until it lets the name go rather than exit with status 1")
            ->check(alscli::noValue("--wait-name"));
    app.add_option("--library", options->library,
                   "the library to load (default: found beside the program)")
            ->type_name("PATH")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("expected the path of liborel-als.so")
                                     : std::string();
            });
    app.add_flag("-v,--debug", options->debug,
                 "log every claim and release, every level served, and all of the library's "
                 "log lines with its debug lines")
            ->check(alscli::noValue("--debug"));
    app.footer(
            "The bus is the one DBUS_SYSTEM_BUS_ADDRESS names (DBUS_SESSION_BUS_ADDRESS with "
            "--session), else the system's. Lines go to stderr. Ctrl-C or SIGTERM stops it.\n"
            "Exit status: 0 after a stop or the end of the source, 1 when the name is taken "
            "(without --wait-name) or the bus, the library or the light source fails, 2 for a "
            "bad option or value.");

    const alscli::Parsed parsed = alscli::parseCommandLine(app, argc, argv, text);
    if (parsed != alscli::Parsed::kRun) return parsed;
    if (options->source.empty() && options->service.empty()) {
        const std::string fromEnvironment = alswire::serviceSocketPath();
        options->service = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    }
    return alscli::Parsed::kRun;
}

}  // namespace alsdbus
