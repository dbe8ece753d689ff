#include "Options.h"

#include <cstdio>
#include <cstring>

#include "LightSource.h"
#include "Numbers.h"

namespace alsmon {

namespace {

// Bounds that keep every run and every period within what a clock and a sensor can do.
constexpr double kMaxRateHz = 1000.0;
constexpr double kMaxSeconds = 1e7;
constexpr double kMinPeriodS = 0.01;
constexpr uint64_t kMaxCount = 1000000000;

std::string shown(const std::string& value) {
    std::string out;
    for (const char c : value.substr(0, 60)) {
        const unsigned char u = static_cast<unsigned char>(c);
        out += (u >= 0x20 && u < 0x7f) ? c : '?';
    }
    return "\"" + out + (value.size() > 60 ? "...\"" : "\"");
}

int parseSeconds(const std::string& name, const std::string& value, double min, bool minOpen,
                 double* out, std::string* error) {
    double v = 0;
    const bool ok = parseDecimal(value, &v) && (minOpen ? v > min : v >= min) && v <= kMaxSeconds;
    if (ok) {
        *out = v;
        return 0;
    }
    char bound[96];
    std::snprintf(bound, sizeof(bound), "seconds, %s %g and at most %g",
                  minOpen ? "above" : "at least", min, kMaxSeconds);
    *error = name + ": " + shown(value) + " is not accepted; expected " + bound + " (e.g. " + name +
             " 2.5)";
    return -1;
}

}  // namespace

int parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    *options = Options{};
    bool countGiven = false, durationGiven = false;
    // The first option that steers a light source or the hosted service, which a client of
    // a daemon has neither of.
    std::string ownServiceOption;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasInlineValue = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
                hasInlineValue = true;
            }
        }
        auto flag = [&](bool* target) {
            if (hasInlineValue) {
                *error = arg + " takes no value (found " + shown(value) + ")";
                return -1;
            }
            *target = true;
            return 0;
        };
        // Fetches the option's value: "--name=value" or "--name value".
        auto take = [&]() {
            if (hasInlineValue) return 0;
            if (i + 1 >= argc) {
                *error = arg + " needs a value; see --help";
                return -1;
            }
            value = argv[++i];
            return 0;
        };

        for (const char* name : {"--source", "--rate", "--on-change", "--seed", "--speed",
                                 "--iio-root", "--wait-device", "--hangup-every"}) {
            if (arg == name && ownServiceOption.empty()) ownServiceOption = name;
        }

        if (arg == "-h" || arg == "--help") {
            if (flag(&options->help) != 0) return -1;
        } else if (arg == "-v" || arg == "--debug") {
            if (flag(&options->debug) != 0) return -1;
        } else if (arg == "--on-change") {
            if (flag(&options->onChange) != 0) return -1;
        } else if (arg == "--wait-device") {
            if (flag(&options->waitDevice) != 0) return -1;
        } else if (arg == "--source") {
            if (take() != 0 || checkSourceName(value, error) != 0) return -1;
            options->source = value;
        } else if (arg == "--rate") {
            if (take() != 0) return -1;
            double v = 0;
            if (!parseDecimal(value, &v) || !(v > 0) || v > kMaxRateHz) {
                *error = "--rate: " + shown(value) +
                         " is not accepted; expected samples per second, above 0 and at most " +
                         "1000 (e.g. --rate 20)";
                return -1;
            }
            options->rateHz = v;
        } else if (arg == "--count") {
            if (take() != 0) return -1;
            uint64_t v = 0;
            if (!parseUnsigned(value, kMaxCount, &v) || v == 0) {
                *error = "--count: " + shown(value) +
                         " is not accepted; expected a whole number of readings from 1 to " +
                         std::to_string(kMaxCount) + " (e.g. --count 10)";
                return -1;
            }
            options->count = v;
            countGiven = true;
        } else if (arg == "--duration") {
            if (take() != 0 || parseSeconds(arg, value, 0, true, &options->durationS, error) != 0) {
                return -1;
            }
            durationGiven = true;
        } else if (arg == "--format") {
            if (take() != 0) return -1;
            if (value == "text") {
                options->format = Format::kText;
            } else if (value == "csv") {
                options->format = Format::kCsv;
            } else if (value == "jsonl") {
                options->format = Format::kJsonl;
            } else {
                *error = "--format: " + shown(value) +
                         " is not accepted; expected text, csv or jsonl";
                return -1;
            }
        } else if (arg == "--hangup-every") {
            if (take() != 0 ||
                parseSeconds(arg, value, kMinPeriodS, false, &options->hangupEveryS, error) != 0) {
                return -1;
            }
        } else if (arg == "--pause-every") {
            if (take() != 0 ||
                parseSeconds(arg, value, kMinPeriodS, false, &options->pauseEveryS, error) != 0) {
                return -1;
            }
        } else if (arg == "--speed") {
            if (take() != 0) return -1;
            double v = 0;
            if (!parseDecimal(value, &v) || !(v > 0) || v > 1e6) {
                *error = "--speed: " + shown(value) +
                         " is not accepted; expected a factor above 0 and at most 1000000 "
                         "(e.g. --speed 10 replays ten times as fast)";
                return -1;
            }
            options->speed = v;
        } else if (arg == "--seed") {
            if (take() != 0) return -1;
            if (!parseUnsigned(value, UINT64_MAX, &options->seed)) {
                *error = "--seed: " + shown(value) +
                         " is not accepted; expected a whole number from 0 to " +
                         std::to_string(UINT64_MAX) + " (e.g. --seed 7)";
                return -1;
            }
        } else if (arg == "--iio-root") {
            if (take() != 0) return -1;
            if (value.empty()) {
                *error = "--iio-root: expected a folder, found nothing (e.g. --iio-root "
                         "/sys/bus/iio/devices)";
                return -1;
            }
            options->iioRoot = value;
        } else if (arg == "--library") {
            if (take() != 0) return -1;
            if (value.empty()) {
                *error = "--library: expected the path of liborel-als.so, found nothing";
                return -1;
            }
            options->library = value;
        } else if (arg == "--service") {
            if (take() != 0) return -1;
            if (value.empty()) {
                *error = "--service: expected the daemon's socket, found nothing (e.g. --service "
                         "/run/orel-als/sensorservice)";
                return -1;
            }
            options->service = value;
        } else if (arg.rfind("-", 0) == 0) {
            *error = "unknown option " + shown(arg) + "; see --help for the options accepted";
            return -1;
        } else {
            *error = "unexpected argument " + shown(arg) +
                     "; als-monitor takes options only (e.g. --source const:250)";
            return -1;
        }
    }
    if (!options->service.empty() && !ownServiceOption.empty()) {
        *error = ownServiceOption + " cannot go with --service: " +
                 (ownServiceOption == "--hangup-every"
                          ? "als-sensorctl hangup drops the daemon's connections"
                          : "the daemon's light source and its sampling are set on "
                            "als-sensord, or with als-sensorctl source SOURCE");
        return -1;
    }
    if (options->waitDevice && options->source.rfind("iio", 0) != 0) {
        *error = "--wait-device is for --source iio[:DEVICE] only (found --source " +
                 shown(options->source) + ")";
        return -1;
    }
    // A client of a daemon has no compressed day to fit; it reads until stopped.
    if (!countGiven && !durationGiven && options->service.empty()) {
        options->durationS = kDefaultDurationS;
    }
    return 0;
}

std::string usageText() {
    return R"(Usage: als-monitor [OPTION]...
Runs the ambient light sensor library (liborel-als.so) against a sensor service hosted in this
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

Options:
  --source SOURCE      the light source, as above
  --rate HZ            samples per second every source publishes (default 5, at most 1000)
  --on-change          publish only when the level in whole lux changes
  --count N            stop after N readings
  --duration S         stop after S seconds (default 6 when neither --count nor --duration
                       is given; sim compresses its day into the duration, or into N / rate)
  --format FORMAT      text (default; on a terminal with a bar on a log scale), csv (a
                       time_s,lux header, then rows like 0.200,13) or jsonl ({"time_s":..,"lux":..})
  --seed N             sim: the noise's seed (default 1)
  --speed X            trace: replay X times as fast (default 1)
  --iio-root DIR       iio: where devices are looked for (default /sys/bus/iio/devices)
  --wait-device        iio: when the device goes away or cannot be read, say so once, hold
                       its last level and look for it again by its name, possibly under
                       another iio:deviceN; the run goes on
  --hangup-every S     the service hangs up its connections every S seconds; the library
                       reconnects by itself
  --pause-every S      every S seconds, pause the library (ALSDeRegister) and resume it
                       (ALSRun) half a period later
  -v, --debug          show all of the library's log lines on stderr and turn on its debug
                       lines (debug.als.logs=1); without it, only its warnings and errors show
  --library PATH       the library to load (default: found beside the program)
  --service PATH       read from the sensor daemon serving on the socket PATH (the library is
                       given ALS_SENSOR_SERVICE=PATH); runs until stopped unless --count or
                       --duration. --source, its options, --rate, --on-change and
                       --hangup-every are the daemon's then and refused (als-sensorctl source
                       and hangup do that); --pause-every works as ever
  -h, --help           this text

The time of each reading counts from the first sample (with --service, from the start).
Ctrl-C or SIGTERM stops the library and prints the summary (readings, min, max, and the
hosted service's reconnections) on stderr, as a normal end does.
Exit status: 0 after a run, 1 when the library cannot be loaded or it or a device failed during
the run, 2 for a bad option or value, a malformed trace or a light source that cannot be read
(nothing is started).

Examples:
  als-monitor                                   a compressed day in 6 s at 5 readings/s
  als-monitor --duration 2 --rate 50 --format csv > day.csv
  als-monitor --source trace:day.csv --speed 10
  als-monitor --source iio --rate 10 --on-change
  als-monitor --source iio:opt3001 --iio-root /tmp/fake-iio --count 10
  als-monitor --source iio:opt3001 --wait-device --duration 86400 --rate 1
  als-monitor --source const:300 --count 20 --hangup-every 1 --rate 10
  als-monitor --pause-every 2 --duration 6 --debug 2> library.log
  als-monitor --library build/liborel-als.so --seed 7 --count 50 --rate 25
  als-monitor --service /run/orel-als/sensorservice --format csv
)";
}

}  // namespace alsmon
