/*
 * Turns the command line into an Options value with CLI11. parseOptions resets the result,
 * declares each option through Declarations and lets the parser run the callbacks. An option with
 * a value carries a check, which refuses bad text with a message, and a store, which writes the
 * accepted text into its field. Those callbacks hold raw pointers into the caller's Options, so it
 * has to outlive the parse. Rules that span several options are tested once the parse has
 * succeeded, and the default duration is filled in last, when it is known which limits were given.
 */
#include "Options.h"

#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "LightSource.h"
#include "Numbers.h"

namespace alsmon {

namespace {

using alscli::Check;
using alscli::Parsed;

// Bounds that keep every run and every period within what a clock and a sensor can do.
constexpr double kMaxRateHz = 1000.0;
// Ten million seconds, about 115 days.
constexpr double kMaxSeconds = 1e7;
constexpr double kMinPeriodS = 0.01;
// Both the bound and the message of --count are built from this value, so changing it here is
// enough. The limits of --rate and --speed are also typed out in their texts and must be changed
// there too.
constexpr uint64_t kMaxCount = 1000000000;
constexpr double kMaxSpeed = 1e6;

// A decimal number within bounds; the lower one is left out when `minOpen`.
struct Decimal {
    // With {0, true, 1000} the text "0" is refused and "1000" accepted; with {0.01, false, 1e7}
    // "0.01" itself passes. The upper bound is always included.
    double min;
    bool minOpen;
    double max;
    // Returns whether the text is a number in range. `out` is written only on success and may be
    // null, which lets the same function serve as a pure check and as the store.
    bool parse(const std::string& text, double* out) const {
        double v = 0;
        if (!alslight::parseDecimal(text, &v) || (minOpen ? v <= min : v < min) || v > max)
            return false;
        if (out != nullptr) *out = v;
        return true;
    }
};

// Builds the message from the range itself, so the bounds it names can't drift from those
// enforced. For --pause-every it gives "seconds, at least 0.01 and at most 1e+07 (e.g.
// --pause-every 2.5)". `name` includes its dashes, and text beyond the buffer would be cut off.
std::string secondsExpected(const std::string& name, const Decimal& range) {
    char text[128];
    std::snprintf(text, sizeof(text), "seconds, %s %g and at most %g (e.g. %s 2.5)",
                  range.minOpen ? "above" : "at least", range.min, range.max, name.c_str());
    return text;
}

// Looked up twice, by the check and by the store of --format. The "expected" message and the help
// list the names by hand, so a new entry has to be added there as well.
constexpr std::pair<const char*, Format> kFormats[] = {
        {"text", Format::kText}, {"csv", Format::kCsv}, {"jsonl", Format::kJsonl}};

constexpr std::pair<const char*, SensorList> kSensorLists[] = {
        {"light", SensorList::kLight},
        {"two-lights", SensorList::kTwoLights},
        {"wake-up-light-first", SensorList::kWakeUpLightFirst},
        {"wake-up-light-only", SensorList::kWakeUpLightOnly},
        {"no-light", SensorList::kNoLight},
};

// The entry of `table` named `text`, if any.
template <typename T, size_t N>
const T* named(const std::pair<const char*, T> (&table)[N], const std::string& text) {
    // Binding by reference matters: the returned address then points into the table, which lives
    // as long as the program, and not into a copy that ends with the loop step.
    for (const auto& [name, value] : table) {
        if (text == name) return &value;
    }
    return nullptr;
}

// The options' declarations, in the order --help lists them.
class Declarations {
public:
    // Keeps a pointer to the app without owning it, so the app must outlive this object.
    explicit Declarations(CLI::App* app) : mApp(app) {}

    // An option with a value: `check` refuses bad text, `store` takes text that passed it.
    CLI::Option* value(const std::string& name, const std::string& valueName,
                       const std::string& help, Check check,
                       std::function<void(const std::string&)> store) {
        // CLI11 runs the store only for an option that was given, so a field keeps its default
        // otherwise. option_text makes the help show just the value's name, without what CLI11
        // would add for the type and the check.
        return mApp->add_option_function<std::string>(name, std::move(store), help)
                ->type_name(valueName)
                ->option_text(valueName)
                ->check(std::move(check));
    }
    CLI::Option* decimal(const std::string& name, const std::string& valueName,
                         const std::string& help, const Decimal& range, const std::string& expected,
                         double* field) {
        // The text is parsed twice, first with a null target to judge it, then into the field.
        // Both lambdas copy `range`, because the callers pass a temporary that is gone by the time
        // the command line is parsed.
        return value(
                name, valueName, help,
                alscli::accepting([range](const std::string& v) { return range.parse(v, nullptr); },
                                  expected),
                [range, field](const std::string& v) { range.parse(v, field); });
    }
    CLI::Option* seconds(const std::string& name, const std::string& help, const Decimal& range,
                         double* field) {
        return decimal(name, "S", help, range, secondsExpected(name, range), field);
    }
    CLI::Option* whole(const std::string& name, const std::string& help, uint64_t min, uint64_t max,
                       const std::string& expected, uint64_t* field) {
        // The upper bound is left to parseUnsigned, and `*out` is compared with `min` only after
        // that succeeded. The target may therefore already be written when the lower bound refuses
        // the value: with a minimum of 1, "0" parses and is then turned down.
        auto parse = [min, max](const std::string& v, uint64_t* out) {
            return alslight::parseUnsigned(v, max, out) && *out >= min;
        };
        return value(name, "N", help,
                     alscli::accepting(
                             [parse](const std::string& v) {
                                 // The check writes to a throwaway variable, so a value below the
                                 // minimum never reaches the caller's field.
                                 uint64_t ignored = 0;
                                 return parse(v, &ignored);
                             },
                             expected),
                     [parse, field](const std::string& v) { parse(v, field); });
    }
    // Text that may not be empty: `missing` says what was expected.
    CLI::Option* text(const std::string& name, const std::string& valueName,
                      const std::string& help, const std::string& missing, std::string* field) {
        // A CLI11 check returns an empty string to accept and a message to refuse, hence `missing`
        // for empty text and "" for everything else.
        return value(
                name, valueName, help,
                [missing](const std::string& v) { return v.empty() ? missing : std::string(); },
                [field](const std::string& v) { *field = v; });
    }
    CLI::Option* flag(const std::string& names, const std::string& help, bool* field) {
        // Takes the last of the comma-separated names, the long one: "-v,--debug" gives "--debug".
        // Without a comma, rfind returns npos, adding 1 wraps to 0 and the whole string is kept.
        const std::string name = names.substr(names.rfind(',') + 1);
        return mApp->add_flag(names, *field, help)->check(alscli::noValue(name));
    }

private:
    CLI::App* mApp;
};

constexpr const char kDescription[] =
        R"(Runs the ambient light sensor library (liborel-als.so) against a sensor service hosted in this
process, feeds the service from a light source and prints every reading the library returns.
With --service PATH it is one more client of a running als-sensord instead: it hosts no
service, sets nothing in the daemon and prints what the library reads from it.

Light sources (--source, default sim):
  sim              a simulated day compressed into the run: night (about 1 lux), indoor and
                   overcast levels, daylight of tens of thousands of lux, and back; small noise,
                   the same for the same --seed
  trace:FILE       replays a CSV of time_ms,lux rows (an optional time_ms,lux header, # comments)
                   at the recorded speed, or faster or slower with --speed; the run ends with it.
                   A time_s,lux header, as --format csv writes, gives times in seconds
  iio[:DEVICE]     a Linux industrial-I/O light sensor: in_illuminance_input, or
                   (in_illuminance_raw + in_illuminance_offset) x in_illuminance_scale.
                   DEVICE is a folder under the IIO root (iio:device0), the device's name
                   (opt3001) or a path; without it the first light sensor found is used.
                   Never read faster than the device's sampling_frequency (the last level
                   stands in between). A read failing with EAGAIN, EIO or ETIMEDOUT holds
                   the last level and is tried at the next sample; the third such failure in
                   a row ends the run, as a device that goes away does, unless --wait-device
  const:LUX        one level all the time
)";

constexpr const char kFooter[] =
        R"(An option's value follows it or an equals sign (--rate=20); given twice, the last one counts.
The time of each reading counts from the first sample (with --service, from the start).
Ctrl-C or SIGTERM stops the library and prints the summary (readings, min, max, and the
hosted service's reconnections) on stderr, as a normal end does.
Only levels the library delivered are printed: when its reads keep coming back at once with
the same level (its worker has ended), none of them is, one line says that the library
stopped sensing, and the run ends with status 1.
Exit status: 0 after a run, 1 when the library cannot be loaded, stopped sensing, or it or a
device failed during the run, 2 for a bad option or value, a malformed trace or a light source
that cannot be read (nothing is started).

Examples:
  als-monitor                                   a compressed day in 6 s at 5 readings/s
  als-monitor --duration 2 --rate 50 --format csv > day.csv
  als-monitor --source trace:day.csv --speed 10
  als-monitor --source iio --rate 10 --on-change
  als-monitor --source iio:opt3001 --iio-root /tmp/fake-iio --count 10
  als-monitor --source iio:opt3001 --wait-device --duration 86400 --rate 1
  als-monitor --source const:300 --count 20 --hangup-every 1 --rate 10
  als-monitor --pause-every 2 --duration 6 --debug 2> library.log
  als-monitor --sensors no-light                what the library does on a device without one
  als-monitor --library build/liborel-als.so --seed 7 --count 50 --rate 25
  als-monitor --service /run/orel-als/sensorservice --format csv)";

// Options that steer a light source or the hosted service, which a client of a daemon has
// neither of.
constexpr const char* kOwnServiceOptions[] = {"--source",      "--rate",         "--on-change",
                                              "--seed",        "--speed",        "--iio-root",
                                              "--wait-device", "--hangup-every", "--sensors"};

// What the options cannot say one by one: "" or the reason.
std::string combinationFault(const CLI::App& app, const Options& options) {
    // What counts is that an option was given, not its value: --rate 5 is refused beside --service
    // even though 5 is the default.
    if (!options.service.empty()) {
        // Named as the user gave them: the first one on the command line.
        for (const CLI::Option* given : app.parse_order()) {
            // get_name prefers the long name with its dashes, which is the form kOwnServiceOptions
            // uses. With --service P --seed 3 --rate 5 the message is about --seed.
            const std::string name = given->get_name();
            for (const char* own : kOwnServiceOptions) {
                if (name != own) continue;
                return name + " cannot go with --service: " +
                       (name == "--hangup-every"
                                ? "als-sensorctl hangup drops the daemon's connections"
                        : name == "--sensors"
                                ? "the daemon's service lists its own sensors"
                                : "the daemon's light source and its sampling are set "
                                  "on als-sensord, or with als-sensorctl source SOURCE");
            }
        }
    }
    // rfind with position 0 can match only at the start, so this is a prefix test: "iio" and
    // "iio:opt3001" pass, "sim" does not. Together with --service, --wait-device has already been
    // refused above, with a message that fits that case better.
    if (options.waitDevice && options.source.rfind("iio", 0) != 0) {
        return "--wait-device is for --source iio[:DEVICE] only (found --source " +
               alscli::shown(options.source) + ")";
    }
    return "";
}

}  // namespace

// `options` is meant for use only when the result is Parsed::kRun; `text` is then empty. For a bad
// combination `text` holds the reason, though the options have already been stored by then. The
// reset comes first because the stores touch only options that were given, and values from an
// earlier call would otherwise remain.
Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* text) {
    *options = Options{};
    CLI::App app{kDescription, "als-monitor"};
    // Has to come before the declarations, since CLI11 copies these defaults into an option when
    // it is added. CLI11 would otherwise reject a repeated option; with this, --rate 5 --rate 20
    // gives 20.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_help_flag("-h,--help", "this text");
    app.get_formatter()->column_width(23);
    app.footer(kFooter);
    Declarations declare(&app);

    // checkSourceName reports success as 0 and fills `error` otherwise, which is turned here into
    // the empty-or-message form a check returns. Only the name is stored.
    declare.value(
            "--source", "SOURCE", "the light source, as above",
            [](const std::string& v) {
                std::string error;
                return alslight::checkSourceName(v, &error) == 0 ? std::string() : error;
            },
            [options](const std::string& v) { options->source = v; });
    // The open lower bound keeps out 0, a rate for which no sample period exists, while a slow
    // rate such as 0.1 is allowed.
    declare.decimal(
            "--rate", "HZ", "samples per second every source publishes (default 5, at most 1000)",
            {0, true, kMaxRateHz}, "samples per second, above 0 and at most 1000 (e.g. --rate 20)",
            &options->rateHz);
    declare.flag("--on-change", "publish only when the level in whole lux changes",
                 &options->onChange);
    // The returned options are kept for this and --duration, because the end of the function has
    // to know whether they were given, which the stored values alone don't tell.
    CLI::Option* count = declare.whole("--count", "stop after N readings", 1, kMaxCount,
                                       "a whole number of readings from 1 to " +
                                               std::to_string(kMaxCount) + " (e.g. --count 10)",
                                       &options->count);
    CLI::Option* duration =
            declare.seconds("--duration",
                            "stop after S seconds (default 6 when neither --count nor --duration\n"
                            "is given; sim compresses its day into the duration, or into N / rate)",
                            {0, true, kMaxSeconds}, &options->durationS);
    // The store dereferences the lookup without testing it; that holds because the check has
    // already found the same text in the same table.
    declare.value(
            "--format", "FORMAT",
            "text (default; on a terminal with a bar on a log scale), csv (a\n"
            "time_s,lux header, then rows like 0.200,13) or jsonl ({\"time_s\":..,\"lux\":..})",
            alscli::accepting([](const std::string& v) { return named(kFormats, v) != nullptr; },
                              "text, csv or jsonl"),
            [options](const std::string& v) { options->format = *named(kFormats, v); });
    // The range covers the whole of uint64_t, so only text that is not such a number is refused.
    declare.whole("--seed", "sim: the noise's seed (default 1)", 0, UINT64_MAX,
                  "a whole number from 0 to " + std::to_string(UINT64_MAX) + " (e.g. --seed 7)",
                  &options->seed);
    declare.decimal("--speed", "X", "trace: replay X times as fast (default 1)",
                    {0, true, kMaxSpeed},
                    "a factor above 0 and at most 1000000 (e.g. --speed 10 replays ten times as "
                    "fast)",
                    &options->speed);
    declare.text("--iio-root", "DIR",
                 "iio: where devices are looked for (default /sys/bus/iio/devices)",
                 "expected a folder, found nothing (e.g. --iio-root /sys/bus/iio/devices)",
                 &options->iioRoot);
    declare.flag("--wait-device",
                 "iio: when the device goes away or cannot be read, say so once, hold\n"
                 "its last level and look for it again by its name, possibly under\n"
                 "another iio:deviceN; the run goes on",
                 &options->waitDevice);
    // Here the lower bound is closed: 0.01 is accepted, at most a hundred hang-ups a second, and 0
    // is refused. To have no hang-ups, leave the option out.
    declare.seconds("--hangup-every",
                    "the service hangs up its connections every S seconds; the library\n"
                    "reconnects by itself",
                    {kMinPeriodS, false, kMaxSeconds}, &options->hangupEveryS);
    // The period covers both halves: with S = 2 the library is paused for one second of every two,
    // and at the minimum of 0.01 for 5 ms.
    declare.seconds("--pause-every",
                    "every S seconds, pause the library (ALSDeRegister) and resume it\n"
                    "(ALSRun) half a period later",
                    {kMinPeriodS, false, kMaxSeconds}, &options->pauseEveryS);
    // Works like --format, with kSensorLists as the table; the names in the help and in the
    // message need to follow it.
    declare.value("--sensors", "LIST",
                  "the sensors the hosted service lists, as a device describes them: light\n"
                  "(one light sensor; the default), two-lights, wake-up-light-first,\n"
                  "wake-up-light-only or no-light (an accelerometer and a proximity sensor).\n"
                  "The library takes the first light sensor that is not a wake-up one;\n"
                  "without such a sensor its worker ends at once",
                  alscli::accepting(
                          [](const std::string& v) { return named(kSensorLists, v) != nullptr; },
                          "light, two-lights, wake-up-light-first, wake-up-light-only or no-light"),
                  [options](const std::string& v) { options->sensors = *named(kSensorLists, v); });
    declare.flag("-v,--debug",
                 "show all of the library's log lines on stderr and turn on its debug\n"
                 "lines (debug.als.logs=1); without it, only its warnings and errors show",
                 &options->debug);
    // Only an empty path is refused at this point; whether the library can be loaded does not show
    // until the run.
    declare.text("--library", "PATH", "the library to load (default: found beside the program)",
                 "expected the path of liborel-als.so, found nothing", &options->library);
    // Refusing an empty path matters more here than for the other texts: an empty `service` means
    // that no daemon is used, so --service "" would otherwise quietly start a run with its own
    // hosted service.
    declare.text("--service", "PATH",
                 "read from the sensor daemon serving on the socket PATH (the library is\n"
                 "given ALS_SENSOR_SERVICE=PATH); runs until stopped unless --count or\n"
                 "--duration. --source, its options, --rate, --on-change, --hangup-every\n"
                 "and --sensors are the daemon's then and refused (als-sensorctl source\n"
                 "and hangup do that); --pause-every works as ever",
                 "expected the daemon's socket, found nothing (e.g. --service "
                 "/run/orel-als/sensorservice)",
                 &options->service);

    const Parsed parsed = alscli::parseCommandLine(app, argc, argv, text);
    // Anything but kRun ends here with the text the parser left, so the combination test sees only
    // options that each passed their own check.
    if (parsed != Parsed::kRun) return parsed;
    *text = combinationFault(app, *options);
    if (!text->empty()) return Parsed::kBad;
    // A client of a daemon has no compressed day to fit; it reads until stopped.
    if (count->count() == 0 && duration->count() == 0 && options->service.empty()) {
        // Set here and not as the field's initial value, so that --count 50 alone is not cut short
        // by a duration nobody asked for. With neither limit the default applies; with --service
        // the field is left as it was.
        options->durationS = kDefaultDurationS;
    }
    return Parsed::kRun;
}

}  // namespace alsmon
