#include "Options.h"

#include <cstdio>

#include "LightSource.h"
#include "Numbers.h"
#include "wire/Wire.h"

namespace alsbl {

namespace {

constexpr const char kName[] = "als-backlight";

// A range check whose message CLI11 prefixes with the option's name.
CLI::Validator within(double low, double high, const std::string& unit) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s from %g to %g", unit.c_str(), low, high);
    const std::string description = text;
    return CLI::Validator(
            [low, high, description](std::string& value) {
                double v = 0;
                if (!alslight::parseDecimal(value, &v)) {
                    return "expected " + description + ", found \"" + value + "\"";
                }
                if (!(v >= low && v <= high)) {
                    return "expected " + description + ", found " + value;
                }
                return std::string();
            },
            "");
}

}  // namespace

alscli::Parsed parseOptions(int argc, char** argv, Options* options, std::string* text) {
    *options = Options{};
    CLI::App app{
            "Sets a Linux backlight's brightness from the ambient light level that liborel-als.so "
            "reads: the level is smoothed, a change is acted on only once it has lasted, and "
            "each change is written as a short ramp. A brightness set by someone else (a "
            "brightness key) is kept, and the curve shifted to keep it. While the backlight is "
            "off (bl_power not 0) the library is paused.",
            kName};
    std::string curve = kDefaultCurve;
    double brightenPercent = options->controller.brightenThreshold * 100;
    double darkenPercent = options->controller.darkenThreshold * 100;
    std::string format = "text";
    ControllerSettings& c = options->controller;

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
    app.add_option("--duration", options->durationS,
                   "stop after S seconds (default: until stopped, or the end of a trace)")
            ->type_name("S")
            ->check(within(0, 1e7, "seconds"));

    app.add_option("--backlight", options->backlight,
                   "the backlight, a name under /sys/class/backlight (default: the first one "
                   "found)")
            ->type_name("NAME")
            ->check([](const std::string& value) {
                return value.empty() || value.find('/') != std::string::npos || value == "." ||
                                       value == ".."
                               ? std::string("expected a device's name, e.g. intel_backlight")
                               : std::string();
            });
    app.add_option("--sysfs-root", options->sysfsRoot,
                   "where sysfs is: backlights are looked for under DIR/class/backlight "
                   "(default /sys)")
            ->type_name("DIR")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("an empty path") : std::string();
            });

    app.add_option("--curve", curve,
                   "brightness by light, as LUX:PERCENT points rising in lux and never falling "
                   "in percent, interpolated on log10(1 + lux) (default " +
                           std::string(kDefaultCurve) + ")")
            ->type_name("POINTS")
            ->check([](const std::string& value) {
                BrightnessCurve parsed;
                std::string error;
                return BrightnessCurve::parse(value, &parsed, &error) == 0 ? std::string() : error;
            });
    app.add_option("--brighten-threshold", brightenPercent,
                   "percent above the level last acted on that the light must reach to brighten "
                   "the screen (default 10)")
            ->type_name("PERCENT")
            ->check(within(0.1, kMaxThreshold * 100, "percent"));
    app.add_option("--darken-threshold", darkenPercent,
                   "percent below the level last acted on that the light must fall to dim the "
                   "screen (default 20)")
            ->type_name("PERCENT")
            ->check(within(0.1, kMaxDarkenThreshold * 100, "percent"));
    app.add_option("--brighten-debounce", c.brightenDebounceS,
                   "seconds a brighter light must last before the screen follows (default 2)")
            ->type_name("S")
            ->check(within(0, kMaxDebounceS, "seconds"));
    app.add_option("--darken-debounce", c.darkenDebounceS,
                   "seconds a darker light must last before the screen follows (default 4)")
            ->type_name("S")
            ->check(within(0, kMaxDebounceS, "seconds"));
    app.add_option("--ramp", c.rampS,
                   "seconds over which a change is written, step by step (default 0.5; 0: at "
                   "once)")
            ->type_name("S")
            ->check(within(0, kMaxRampS, "seconds"));
    app.add_option("--max-write-rate", c.maxWritesPerS,
                   "writes a second at most during a ramp, from 1 to 1000 (default 60)")
            ->type_name("HZ")
            ->check(within(kMinWritesPerS, kMaxWritesPerS, "writes a second"));
    app.add_option("--forget-after", c.forgetAfterS,
                   "drop the user's own level after S seconds and follow the curve again "
                   "(default 0: keep it until restart)")
            ->type_name("S")
            ->check(within(0, kMaxForgetAfterS, "seconds"));
    app.add_flag("--dry-run", options->dryRun,
                 "write nothing: print what would be written (the written column)");
    app.add_option("--format", format,
                   "text (default), csv (time_s,lux,smoothed_lux,target,written) or jsonl")
            ->type_name("FORMAT")
            ->check(CLI::IsMember({"text", "csv", "jsonl"}));
    app.add_option("--library", options->library,
                   "the library to load (default: found beside the program)")
            ->type_name("PATH")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("expected the path of liborel-als.so")
                                     : std::string();
            });
    app.add_flag("-v,--debug", options->debug,
                 "show all of the library's log lines and turn on its debug lines");
    app.footer(
            "Each level read and each write prints a row (time, lux, smoothed lux, target, "
            "written) on stdout; events and faults go to stderr. Ctrl-C or SIGTERM stops it.\n"
            "Exit status: 0 after a stop or the end of the source, 1 when the backlight, the "
            "library or the light source fails, 2 for a bad option or value.");

    const alscli::Parsed parsed = alscli::parseCommandLine(app, argc, argv, text);
    if (parsed != alscli::Parsed::kRun) return parsed;

    BrightnessCurve::parse(curve, &c.curve, text);
    c.brightenThreshold = brightenPercent / 100;
    c.darkenThreshold = darkenPercent / 100;
    options->format = format == "csv"     ? Format::kCsv
                      : format == "jsonl" ? Format::kJsonl
                                          : Format::kText;
    if (options->source.empty() && options->service.empty()) {
        const std::string fromEnvironment = alswire::serviceSocketPath();
        options->service = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    }
    return alscli::Parsed::kRun;
}

}  // namespace alsbl
