/*
 * Turns a --source value such as "trace:day.csv" into a light source. The text is split at its
 * colon, the name is looked up in one table, and that table's rule says whether an argument may,
 * must or must not follow. Checking an option and building the source share this lookup, so both
 * refuse a bad name or a missing argument with the same message. Only building goes on to call the
 * factory in the matching row.
 */
#include "LightSource.h"

namespace alslight {

namespace {

enum class Argument { kNone, kOptional, kRequired };

struct Driver {
    const char* name;
    Argument argument;
    const char* argumentName;
    int (*make)(const std::string&, const SourceSettings&, std::unique_ptr<LightSource>*,
                std::string*);
};

constexpr Driver kDrivers[] = {
        {"sim", Argument::kNone, "", makeSimSource},
        {"trace", Argument::kRequired, "FILE", makeTraceSource},
        {"iio", Argument::kOptional, "DEVICE", makeIioSource},
        {"const", Argument::kRequired, "LUX", makeConstSource},
};

// Kept by hand beside kDrivers, so a row added or renamed there needs the same change here.
constexpr const char kAccepted[] = "accepted: sim, trace:FILE, iio, iio:DEVICE, const:LUX";

// Returns a row of the static table, which the caller does not own, or null with *error set.
const Driver* findDriver(const std::string& text, std::string* argument, bool* hasArgument,
                         std::string* error) {
    // Only the first colon splits, so "trace:a:b" gives the argument "a:b". Without one, substr up
    // to npos takes the whole text as the name.
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    *hasArgument = colon != std::string::npos;
    *argument = *hasArgument ? text.substr(colon + 1) : std::string();
    for (const Driver& driver : kDrivers) {
        if (name != driver.name) continue;
        if (driver.argument == Argument::kNone && *hasArgument) {
            *error = "--source " + name + " takes no argument; " + kAccepted;
            return nullptr;
        }
        // Catches both "trace" and "trace:", as the argument is empty either way.
        if (driver.argument == Argument::kRequired && argument->empty()) {
            *error = "--source " + name + " needs " + driver.argumentName + ", as in " + name +
                     ":" + driver.argumentName + "; " + kAccepted;
            return nullptr;
        }
        // Plain "iio" passes; "iio:" is refused here instead of counting as no argument.
        if (driver.argument == Argument::kOptional && *hasArgument && argument->empty()) {
            *error = "--source " + name + ": empty " + driver.argumentName + "; give " + name +
                     " or " + name + ":" + driver.argumentName;
            return nullptr;
        }
        return &driver;
    }
    *error = "--source: unknown source \"" + name + "\"; " + kAccepted;
    return nullptr;
}

}  // namespace

int checkSourceName(const std::string& text, std::string* error) {
    std::string argument;
    bool hasArgument = false;
    const Driver* driver = findDriver(text, &argument, &hasArgument, error);
    if (driver == nullptr) return -1;
    // const's value is plain text, so it is checked with the options.
    if (driver->make == makeConstSource) {
        // Parsed for the verdict alone; the factory gets the text again.
        double lux = 0;
        return parseConstLux(argument, &lux, error);
    }
    return 0;
}

int makeLightSource(const std::string& text, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error) {
    std::string argument;
    bool hasArgument = false;
    const Driver* driver = findDriver(text, &argument, &hasArgument, error);
    if (driver == nullptr) return -1;
    return driver->make(argument, settings, source, error);
}

SourceSettings longRunningSettings(double dayLengthS, double speed, const std::string& iioRoot) {
    SourceSettings settings;
    settings.dayLengthS = dayLengthS;
    settings.speed = speed;
    settings.iioRoot = iioRoot;
    settings.holdThroughLoss = true;
    return settings;
}

}  // namespace alslight
