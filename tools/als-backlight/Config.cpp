/*
 * Turns configuration text into controller settings through one table that maps each key to a
 * function storing its value. The curve and the minimum brightness have parsers of their own; the
 * numeric keys are generated from the rows of numberSettings(), so a row added there is accepted
 * by the parser and listed by configKeys() as well. parseConfig() splits each line at its equals
 * sign, looks the key up and lets its function write into a working copy. The first bad line ends
 * the parse, and the caller's result is replaced only when every line has passed.
 */
#include "Config.h"

#include <cstdio>
#include <functional>
#include <string_view>

#include "Numbers.h"

namespace alsbl {

namespace {

using Apply = std::function<int(const std::string& value, ConfigFile* config, std::string* error)>;

// `apply` returns 0 after storing the value, or -1 with the reason alone; parseConfig() puts the
// line number and the key in front of it.
struct Key {
    const char* name;
    Apply apply;
};

// The lambda holds its own copy of the row, so it doesn't depend on the lifetime of the argument.
Apply number(const NumberSetting& setting) {
    return [setting](const std::string& value, ConfigFile* config, std::string* error) {
        double v = 0;
        // Written as a negated "within range" so that a NaN, which fails both comparisons, would
        // be refused too. Both limits are themselves accepted.
        if (!alslight::parseDecimal(value, &v) || !(v >= setting.low && v <= setting.high)) {
            char text[96];
            std::snprintf(text, sizeof(text), "expected %s from %g to %g", setting.unit,
                          setting.low, setting.high);
            *error = text;
            return -1;
        }
        // The range is checked in the key's own unit, before scaling: 0.1 percent passes a low
        // limit of 0.1 and is stored as 0.001.
        config->settings.*setting.field = v * setting.scale;
        return 0;
    };
}

const std::vector<Key>& keys() {
    static const std::vector<Key> table = [] {
        std::vector<Key> out = {
                {"curve",
                 [](const std::string& value, ConfigFile* config, std::string* error) {
                     if (BrightnessCurve::parse(value, &config->settings.curve, error) != 0) {
                         return -1;
                     }
                     // A warning doesn't refuse the curve, which is already stored by now.
                     const std::string warning = zeroPointWarning(config->settings.curve);
                     if (!warning.empty()) config->warnings.push_back(warning);
                     return 0;
                 }},
                {"min-brightness",
                 [](const std::string& value, ConfigFile* config, std::string* error) {
                     return parseMinBrightness(value, &config->settings.minBrightness, error);
                 }},
        };
        for (const NumberSetting& setting : numberSettings()) {
            out.push_back({setting.key, number(setting)});
        }
        return out;
    }();
    return table;
}

}  // namespace

const std::vector<NumberSetting>& numberSettings() {
    using S = ControllerSettings;
    // The threshold limits are fractions, hence the * 100 to state them in percent; the 0.01 scale
    // takes the accepted value back to a fraction.
    static const std::vector<NumberSetting> table = {
            {"brighten-threshold", 0.1, kMaxThreshold * 100, "percent", 0.01,
             &S::brightenThreshold},
            {"darken-threshold", 0.1, kMaxDarkenThreshold * 100, "percent", 0.01,
             &S::darkenThreshold},
            {"brighten-debounce", 0, kMaxDebounceS, "seconds", 1, &S::brightenDebounceS},
            {"darken-debounce", 0, kMaxDebounceS, "seconds", 1, &S::darkenDebounceS},
            {"low-light", 0, kMaxLowLightLux, "lux", 1, &S::lowLightLux},
            {"low-light-brighten-threshold", 0.1, kMaxThreshold * 100, "percent", 0.01,
             &S::lowLightBrightenThreshold},
            {"low-light-darken-threshold", 0.1, kMaxDarkenThreshold * 100, "percent", 0.01,
             &S::lowLightDarkenThreshold},
            {"low-light-brighten-debounce", 0, kMaxDebounceS, "seconds", 1,
             &S::lowLightBrightenDebounceS},
            {"low-light-darken-debounce", 0, kMaxDebounceS, "seconds", 1,
             &S::lowLightDarkenDebounceS},
            {"ramp", 0, kMaxRampS, "seconds", 1, &S::rampS},
            {"darken-ramp", 0, kMaxRampS, "seconds", 1, &S::darkenRampS},
            {"max-write-rate", kMinWritesPerS, kMaxWritesPerS, "writes a second", 1,
             &S::maxWritesPerS},
            {"forget-after", 0, kMaxForgetAfterS, "seconds", 1, &S::forgetAfterS},
    };
    return table;
}

const std::vector<std::string>& configKeys() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        for (const Key& key : keys()) out.push_back(key.name);
        return out;
    }();
    return names;
}

int parseConfig(const std::string& text, const ControllerSettings& base, ConfigFile* config,
                std::string* error) {
    if (text.size() > kMaxConfigBytes) {
        *error = "larger than " + std::to_string(kMaxConfigBytes) +
                 " bytes: not a configuration file of als-backlight";
        return -1;
    }
    // Work goes into a local copy, so a failure on a late line leaves *config as the caller had
    // it.
    ConfigFile parsed;
    parsed.settings = base;
    // Line on which each key was first given, by its index in keys(); 0 means not yet.
    std::vector<int> givenOn(keys().size(), 0);
    alslight::SettingLines lines(text);
    std::string_view line;
    int number = 0;
    while (lines.next(&line, &number)) {
        const std::string where = "line " + std::to_string(number) + ": ";
        // Only the first equals sign splits the line; a later one stays in the value for the key's
        // parser to judge.
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            *error = where + "expected KEY = VALUE";
            return -1;
        }
        const std::string_view name = alslight::trimBlanks(line.substr(0, equals));
        const std::string value(alslight::trimBlanks(line.substr(equals + 1)));
        size_t index = 0;
        while (index < keys().size() && name != keys()[index].name) ++index;
        if (index == keys().size()) {
            *error = where + "no such setting (the settings are those of als-backlight(1))";
            return -1;
        }
        const std::string key = keys()[index].name;
        if (givenOn[index] != 0) {
            *error = where + key + " is given again (first on line " +
                     std::to_string(givenOn[index]) + ")";
            return -1;
        }
        givenOn[index] = number;
        std::string why;
        if (keys()[index].apply(value, &parsed, &why) != 0) {
            *error = where + key + ": " + why;
            return -1;
        }
        parsed.keys.push_back(key);
    }
    *config = std::move(parsed);
    return 0;
}

}  // namespace alsbl
