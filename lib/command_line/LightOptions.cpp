/*
 * Declares the light-source options on a CLI11 app and turns what was typed into settings for a
 * hosted source or a daemon's socket path. Options are bound to the caller's `LightOptions`, so
 * `addLightOptions` has to run before `parseLightCommandLine` on the same app and struct. Checks
 * run inside the parse and return an empty string or a reason, which `parseCommandLine` turns into
 * one line. Only after a successful parse is a missing socket path filled in.
 */
#include "LightOptions.h"

#include <cstdio>

#include "LightSource.h"
#include "Numbers.h"
#include "wire/Wire.h"

namespace alscli {

CLI::Validator within(double low, double high, const std::string& unit) {
    char text[96];
    // %g keeps the bounds short: `--rate 0` is refused with "expected samples per second from
    // 0.001 to 1000, found 0", and an upper bound of 1e7 reads "1e+07".
    std::snprintf(text, sizeof(text), "%s from %g to %g", unit.c_str(), low, high);
    const std::string description = text;
    // The lambda runs at parse time, after this function has returned, so it holds its bounds and
    // text by value.
    return CLI::Validator(
            [low, high, description](std::string& value) {
                double v = 0;
                if (!alslight::parseDecimal(value, &v)) {
                    return "expected " + description + ", found " + shown(value);
                }
                // Written as a negated "inside" test so that a NaN, for which both comparisons are
                // false, would be refused too.
                if (!(v >= low && v <= high)) {
                    return "expected " + description + ", found " + value;
                }
                return std::string();
            },
            "");
}

// CLI11 keeps references to the fields and writes them during the parse, so `*light` must outlive
// it. An option that isn't given leaves its field's default.
void addLightOptions(CLI::App& app, LightOptions* light) {
    CLI::Option* source =
            app.add_option("--source", light->source,
                           "the light, sampled into a sensor service hosted in this process: sim, "
                           "trace:FILE, iio[:DEVICE] or const:LUX (default: none; the sensor "
                           "daemon's levels)")
                    ->type_name("SOURCE")
                    ->check([](const std::string& value) {
                        std::string error;
                        if (alslight::checkSourceName(value, &error) == 0) return std::string();
                        // CLI11 puts the option's name before the reason, so a leading "--source"
                        // (8 characters) is cut with the colons and spaces after it: "--source: no
                        // device" gives start 10 and "no device". With nothing after the name, the
                        // whole message is kept, since `substr(npos)` would throw.
                        const size_t start = error.rfind("--source", 0) == 0
                                                     ? error.find_first_not_of(": ", 8)
                                                     : 0;
                        return error.substr(start == std::string::npos ? 0 : start);
                    });
    CLI::Option* service =
            app.add_option("--service", light->service,
                           "read the levels of the sensor daemon serving on the socket PATH "
                           "(default, without --source: $ALS_SENSOR_SERVICE, else " +
                                   std::string(alswire::kDefaultSocketPath) + ")")
                    ->type_name("PATH")
                    ->check([](const std::string& value) {
                        return value.empty() ? std::string("an empty path") : std::string();
                    });
    source->excludes(service);
    CLI::Option* rate =
            app.add_option("--rate", light->rateHz,
                           "--source: samples per second, from 0.001 to 1000 (default 5)")
                    ->type_name("HZ")
                    ->check(within(0.001, 1000, "samples per second"));
    CLI::Option* day =
            app.add_option("--day", light->dayS,
                           "sim: the length of its day in seconds, from 0.01 (default 60)")
                    ->type_name("S")
                    ->check(within(0.01, 1e7, "seconds"));
    CLI::Option* speed =
            app.add_option("--speed", light->speed, "trace: replay X times as fast (default 1)")
                    ->type_name("X")
                    ->check(within(1e-6, 1e6, "a factor"));
    CLI::Option* iioRoot =
            app.add_option("--iio-root", light->iioRoot,
                           "iio: where devices are looked for (default /sys/bus/iio/devices)")
                    ->type_name("DIR");
    // These four configure a hosted source, so naming a daemon's socket beside one of them is a
    // parse error.
    for (CLI::Option* own : {rate, day, speed, iioRoot}) own->excludes(service);
}

void addLibraryOption(CLI::App& app, std::string* library) {
    app.add_option("--library", *library, "the library to load (default: found beside the program)")
            ->type_name("PATH")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("expected the path of liborel-als.so")
                                     : std::string();
            });
}

// The sampling rate isn't part of these settings; a caller takes `rateHz` from `light` itself.
alslight::SourceSettings hostedSourceSettings(const LightOptions& light) {
    return alslight::longRunningSettings(light.dayS, light.speed, light.iioRoot);
}

Parsed parseLightCommandLine(CLI::App& app, int argc, const char* const* argv, std::string* text,
                             LightOptions* light) {
    const Parsed parsed = parseCommandLine(app, argc, argv, text);
    // Help, a refusal or a given source leaves `service` untouched, so an empty `source` after
    // kRun means a daemon's client.
    if (parsed != Parsed::kRun || !light->source.empty() || !light->service.empty()) {
        return parsed;
    }
    const std::string fromEnvironment = alswire::serviceSocketPath();
    // The `--service` check sees only typed values, so an empty path from the environment is
    // replaced here.
    light->service = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    return parsed;
}

}  // namespace alscli
