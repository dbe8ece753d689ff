#include "Options.h"

namespace alsbl {

namespace {

constexpr const char kName[] = "als-backlight";

using alscli::within;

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

    alscli::addLightOptions(app, options);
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
    const struct {
        const char* name;
        double* value;
        const char* description;
    } debounces[] = {
            {"--brighten-debounce", &c.brightenDebounceS,
             "seconds a brighter light must last before the screen follows (default 2)"},
            {"--darken-debounce", &c.darkenDebounceS,
             "seconds a darker light must last before the screen follows (default 4)"},
    };
    for (const auto& d : debounces) {
        app.add_option(d.name, *d.value, d.description)
                ->type_name("S")
                ->check(within(0, kMaxDebounceS, "seconds"));
    }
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
    alscli::addLibraryOption(app, &options->library);
    app.add_flag("-v,--debug", options->debug,
                 "show all of the library's log lines and turn on its debug lines");
    app.footer(
            "Each level read and each write prints a row (time, lux, smoothed lux, target, "
            "written) on stdout; events and faults go to stderr. Ctrl-C or SIGTERM stops it.\n"
            "Exit status: 0 after a stop or the end of the source, 1 when the backlight, the "
            "library or the light source fails, 2 for a bad option or value.");

    const alscli::Parsed parsed = alscli::parseLightCommandLine(app, argc, argv, text, options);
    if (parsed != alscli::Parsed::kRun) return parsed;

    BrightnessCurve::parse(curve, &c.curve, text);
    c.brightenThreshold = brightenPercent / 100;
    c.darkenThreshold = darkenPercent / 100;
    options->format = format == "csv"     ? Format::kCsv
                      : format == "jsonl" ? Format::kJsonl
                                          : Format::kText;
    return alscli::Parsed::kRun;
}

}  // namespace alsbl
