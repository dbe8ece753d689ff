/*
 * Builds the settings of a run in three layers: built-in defaults, a configuration file over them,
 * and the command line on top. parseOptions first has CLI11 check the arguments and hold the
 * controller's values in locals, then reads the file into the settings, and last copies over it
 * just the options that were given. That order decides which layer wins. The environment supplies
 * the state folder and the usual configuration path through functions that take plain strings. A
 * failure ends in kBad with its reason in *text.
 */
#include "Options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "Config.h"
#include "Floor.h"
#include "OwnFiles.h"

namespace alsbl {

namespace {

constexpr const char kName[] = "als-backlight";
constexpr const char kStateName[] = "als-backlight";
constexpr const char kConfigName[] = "als-backlight.conf";

using alscli::within;

// An unset variable (null), an empty one and a relative path all count as not given.
bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The help of each number setting (Config.h's table), with its default.
const std::map<std::string, std::pair<const char*, const char*>>& numberHelp() {
    // Built once, at the first call. parseOptions looks up each key of numberSettings() with at(),
    // which throws when the key is not here, so a setting added to that table needs an entry in
    // this one.
    static const std::map<std::string, std::pair<const char*, const char*>> help = {
            {"brighten-threshold",
             {"PERCENT",
              "percent above the level last acted on that the light must reach to brighten the "
              "screen (default 10)"}},
            {"darken-threshold",
             {"PERCENT",
              "percent below the level last acted on that the light must fall to dim the "
              "screen (default 20)"}},
            {"brighten-debounce",
             {"S", "seconds a brighter light must last before the screen follows (default 2)"}},
            {"darken-debounce",
             {"S", "seconds a darker light must last before the screen follows (default 4)"}},
            {"low-light",
             {"LUX",
              "below this light, for a change that stays below it, the low-light band and "
              "debounces hold (default 50; 0: none)"}},
            {"low-light-brighten-threshold",
             {"PERCENT", "--brighten-threshold in low light (default 400)"}},
            {"low-light-darken-threshold",
             {"PERCENT", "--darken-threshold in low light (default 80)"}},
            {"low-light-brighten-debounce", {"S", "--brighten-debounce in low light (default 6)"}},
            {"low-light-darken-debounce", {"S", "--darken-debounce in low light (default 8)"}},
            {"ramp",
             {"S",
              "seconds over which a brightening is written, step by step, and the least a "
              "dimming takes (default 0.5; 0: at once)"}},
            {"darken-ramp",
             {"S",
              "seconds a dimming over the whole range takes; a smaller one takes its share "
              "(default 4)"}},
            {"max-write-rate", {"HZ", "writes a second at most during a ramp (default 60)"}},
            {"forget-after",
             {"S",
              "drop a level learned from the user's hand S seconds after it was learned "
              "(default 0: keep them, across runs)"}},
    };
    return help;
}

// `path` made absolute against the working folder.
std::string fromHere(const std::string& path) {
    // An absolute path is returned unchanged. From /home/u, "my.conf" becomes "/home/u/my.conf".
    if (!path.empty() && path[0] == '/') return path;
    char here[4096];
    // Without a working folder the path goes back still relative, and the caller has to cope with
    // it.
    if (getcwd(here, sizeof(here)) == nullptr) return path;
    return std::string(here) + "/" + path;
}

// Reads the configuration file at `path` over *settings, its warnings into *warnings: 0;
// -ENOENT when it is not there; else -1. Either failure with *error.
int readConfig(const std::string& path, ControllerSettings* settings,
               std::vector<std::string>* warnings, std::string* error) {
    std::string folderPath, name;
    // Only the opening uses the full path; the messages name the file as it was given.
    const std::string full = fromHere(path);
    if (!splitPath(full, &folderPath, &name)) {
        *error = "configuration file " + path + ": not a file's path";
        return -1;
    }
    android::base::unique_fd folder;
    std::string why;
    int result = openOwnFolder(folderPath, false, &folder, &why);
    std::string text;
    // The file is read only once its folder is open, and result then holds whichever step failed.
    // An -ENOENT from either step is reported as a missing file.
    if (result == 0) result = readOwnFile(folder.get(), name, kMaxConfigBytes, &text, &why);
    if (result == -ENOENT) {
        *error = "configuration file " + path + ": there is none";
        return -ENOENT;
    }
    if (result != 0) {
        *error = "configuration file " + path + ": " + why;
        return -1;
    }
    ConfigFile config;
    // The settings so far go in as the base and the outcome lands in config. *settings is assigned
    // only after success, so a file with an error changes none of them.
    if (parseConfig(text, *settings, &config, &why) != 0) {
        *error = "configuration file " + path + ": " + why;
        return -1;
    }
    *settings = config.settings;
    for (const std::string& warning : config.warnings) {
        // The warnings are appended, each with the file's path, so that the user can tell them
        // from those about --curve.
        warnings->push_back("configuration file " + path + ": " + warning);
    }
    return 0;
}

}  // namespace

// rfind from position 0 can match only at the start, which makes this a prefix test. For a source
// other than a trace, speed has no effect here.
double Options::lightSpeed() const { return source.rfind("trace:", 0) == 0 ? speed : 1.0; }

std::string stateFolderFrom(const char* stateDirectory, const char* xdgStateHome,
                            const char* home) {
    if (stateDirectory != nullptr) {
        // systemd gives one folder for each StateDirectory= entry, joined by ':'.
        const std::string first =
                std::string(stateDirectory).substr(0, std::string(stateDirectory).find(':'));
        // This folder is used as it is, while the two below are shared bases and get kStateName
        // added. A relative first entry falls through to them.
        if (absolute(first.c_str())) return first;
    }
    // XDG_STATE_HOME=/data/state gives /data/state/als-backlight; when it is unset or relative,
    // HOME decides.
    if (absolute(xdgStateHome)) return std::string(xdgStateHome) + "/" + kStateName;
    if (absolute(home)) return std::string(home) + "/.local/state/" + kStateName;
    return "";
}

std::string userConfigFrom(const char* xdgConfigHome, const char* home) {
    // The file lies directly in the configuration base, with no folder of its own.
    if (absolute(xdgConfigHome)) return std::string(xdgConfigHome) + "/" + kConfigName;
    if (absolute(home)) return std::string(home) + "/.config/" + kConfigName;
    return "";
}

// *options is reset first, so nothing from an earlier call survives. *text serves as scratch space
// for errors on the way and is emptied before kRun is returned; after kHelp or kBad it holds what
// to show.
alscli::Parsed parseOptions(int argc, char** argv, Options* options, std::string* text) {
    *options = Options{};
    CLI::App app{
            "Sets a Linux backlight's brightness from the ambient light level that liborel-als.so "
            "reads: the level is smoothed, a change is acted on only once it has lasted, and "
            "each change is written as a ramp, dimming more slowly than brightening. A "
            "brightness set by someone else (a brightness key) is kept, and learned as the "
            "user's level for that light, across runs. While the backlight is off (bl_power not "
            "0) the library is paused.",
            kName};
    // These strings receive the raw option values. Whether an option was given is later asked of
    // the option itself, because a value equal to the default may still be meant to override the
    // file.
    std::string curve = kDefaultCurve;
    std::string minBrightness;
    std::string config;
    std::string format = "text";
    ControllerSettings& c = options->controller;
    // The default curve goes in before the file is read, so it stands when neither the file nor
    // --curve gives one.
    BrightnessCurve::parse(kDefaultCurve, &c.curve, text);

    alscli::addLightOptions(app, options);
    app.add_option("--duration", options->durationS,
                   "stop after S seconds (default: until stopped, or the end of a trace)")
            ->type_name("S")
            ->check(within(0, 1e7, "seconds"));

    app.add_option("--backlight", options->backlight,
                   "the backlight, a name under /sys/class/backlight (default: the kernel's "
                   "order of type, firmware then platform then raw, never a ddcci monitor)")
            ->type_name("NAME")
            ->check([](const std::string& value) {
                // The name has to be a single entry of the backlight folder, so anything that
                // would lead elsewhere as a path is refused. For CLI11 an empty string means the
                // value is accepted, and any other string is the error.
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
    app.add_option("--config", config,
                   "the configuration file, under the options given here (default: "
                   "$XDG_CONFIG_HOME/als-backlight.conf, else ~/.config/als-backlight.conf, "
                   "when there is one)")
            ->type_name("FILE")
            ->check([](const std::string& value) {
                return value.empty() ? std::string("an empty path") : std::string();
            });

    CLI::Option* curveOption =
            app.add_option("--curve", curve,
                           "brightness by light, as LUX:PERCENT points rising in lux and never "
                           "falling in percent, interpolated on log10(1 + lux) (default " +
                                   std::string(kDefaultCurve) + ")")
                    ->type_name("POINTS")
                    ->check([](const std::string& value) {
                        // Parsed here only to refuse a bad value while the command line is read.
                        // The result is thrown away, since the curve may be stored only after the
                        // configuration file.
                        BrightnessCurve parsed;
                        std::string error;
                        return BrightnessCurve::parse(value, &parsed, &error) == 0 ? std::string()
                                                                                   : error;
                    });
    CLI::Option* minOption =
            app.add_option("--min-brightness", minBrightness,
                           "the floor: steps of the backlight (1 and up) or a percent (5%); "
                           "nothing is set below it (default: one step above off)")
                    ->type_name("VALUE")
                    ->check([](const std::string& value) {
                        // Only a check, like the one for the curve; the value is stored after the
                        // file is read.
                        MinBrightness parsed;
                        std::string error;
                        return parseMinBrightness(value, &parsed, &error) == 0 ? std::string()
                                                                               : error;
                    });
    const std::vector<NumberSetting>& numbers = numberSettings();
    // Sized in full before the loop, because each option keeps a reference to its element. A
    // vector that grew would move its elements and leave those references dangling.
    std::vector<double> given(numbers.size(), 0);
    std::vector<CLI::Option*> numberOptions;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const auto& help = numberHelp().at(numbers[i].key);
        // The same index i stands for one setting in numbers, given and numberOptions, which the
        // copying loop at the end relies on. The range is checked in the unit the user types,
        // before any scaling.
        numberOptions.push_back(
                app.add_option("--" + std::string(numbers[i].key), given[i], help.second)
                        ->type_name(help.first)
                        ->check(within(numbers[i].low, numbers[i].high, numbers[i].unit)));
    }
    app.add_flag("--forget", options->forget,
                 "drop the levels learned from the user's hand, and the state file's, at the "
                 "start");
    app.add_flag("--logind", options->logind,
                 "write the brightness through logind's SetBrightness on this user's session "
                 "(the system bus), as desktops do without root");
    app.add_flag("--dry-run", options->dryRun,
                 "write nothing: print what would be written (the written column)");
    CLI::Option* quiet =
            app.add_flag("--quiet", options->quiet,
                         "no rows: print only the changes it makes (one line each: the "
                         "brightness, a learned level, the sensor paused) and the faults");
    CLI::Option* formatOption =
            app.add_option("--format", format,
                           "text (default), csv (time_s,lux,smoothed_lux,target,written,long_lux,"
                           "band_low,band_high,events) or jsonl")
                    ->type_name("FORMAT")
                    ->check(CLI::IsMember({"text", "csv", "jsonl"}));
    // --format chooses how rows look and --quiet prints none, so giving both is an error.
    quiet->excludes(formatOption);
    alscli::addLibraryOption(app, &options->library);
    app.add_flag("-v,--debug", options->debug,
                 "show all of the library's log lines and turn on its debug lines");
    app.footer(
            "Each level read, each write and each event prints a row on stdout (none with "
            "--quiet); changes, events and faults go to stderr. Ctrl-C or SIGTERM stops it.\n"
            "Exit status: 0 after a stop or the end of the source, 1 when the backlight, the "
            "library or the light source fails, 2 for a bad option, value or configuration "
            "file.");

    const alscli::Parsed parsed = alscli::parseLightCommandLine(app, argc, argv, text, options);
    // Help and errors leave here, before the configuration file is touched, so --help works even
    // when that file is broken.
    if (parsed != alscli::Parsed::kRun) return parsed;

    // For a trace, --rate 10 with --speed 100 makes 1000 samples a second and passes, while --rate
    // 20 makes 2000 and is refused. For other sources the rate counts alone. The 1e-9 forgives a
    // product that rounds to just above the limit.
    if (options->lightSpeed() * options->rateHz > kMaxWallSamplesPerS + 1e-9) {
        *text = "--rate times --speed: a trace is sampled at --rate per second of its own time, "
                "at most 1000 a second of the wall clock (lower --rate)";
        return alscli::Parsed::kBad;
    }

    // The file first, the command line over it.
    const std::string configPath =
            !config.empty() ? config
                            : userConfigFrom(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    // Empty when --config was not given and neither variable holds an absolute path; the defaults
    // then stand without a file.
    if (!configPath.empty()) {
        std::vector<std::string> warnings;
        const int result = readConfig(configPath, &c, &warnings, text);
        if (result == 0) {
            // Set only after a successful read, so a path here means that its settings are in use.
            options->configPath = configPath;
            // A curve of the command line replaces the file's, and its warning.
            if (curveOption->count() == 0) options->warnings = warnings;
        } else if (result != -ENOENT || !config.empty()) {
            // A missing file is forgiven only at the usual place. One named with --config must
            // exist, and a file that is there but cannot be read or parsed stops the start in both
            // cases. readConfig has already put the reason in *text.
            return alscli::Parsed::kBad;
        }
    }
    if (curveOption->count() > 0) {
        // The option's check accepted this same string, so the result is not looked at again.
        BrightnessCurve::parse(curve, &c.curve, text);
        const std::string warning = zeroPointWarning(c.curve);
        // This warning is about the curve in use, so it is made from the parsed curve and named
        // after the option, not the file.
        if (!warning.empty()) options->warnings.push_back("--curve: " + warning);
    }
    // Applied only when given, or the empty default string would be parsed over the file's floor.
    if (minOption->count() > 0) parseMinBrightness(minBrightness, &c.minBrightness, text);
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Asks whether the option was given, not whether its value is nonzero: --ramp 0 replaces
        // the file's ramp, while the 0 that given starts with is ignored for an absent option. The
        // scale turns the unit typed into the one the field holds.
        if (numberOptions[i]->count() > 0) c.*numbers[i].field = given[i] * numbers[i].scale;
    }
    // A missing file at the usual place left its message here, though the run goes on.
    text->clear();

    options->stateFolder = stateFolderFrom(std::getenv("STATE_DIRECTORY"),
                                           std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    // The IsMember check let only three words through, so what is neither csv nor jsonl is text.
    options->format = format == "csv"     ? Format::kCsv
                      : format == "jsonl" ? Format::kJsonl
                                          : Format::kText;
    return alscli::Parsed::kRun;
}

}  // namespace alsbl
