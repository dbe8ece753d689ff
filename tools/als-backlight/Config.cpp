#include "Config.h"

#include <cstdio>
#include <functional>
#include <string_view>

#include "Numbers.h"

namespace alsbl {

namespace {

using Apply = std::function<int(const std::string& value, ConfigFile* config, std::string* error)>;

struct Key {
    const char* name;
    Apply apply;
};

// A number from `low` to `high` in `unit`, stored times `scale` into the field `field` chooses.
Apply number(double low, double high, const char* unit, double scale,
             double* (*field)(ControllerSettings*)) {
    return [=](const std::string& value, ConfigFile* config, std::string* error) {
        double v = 0;
        if (!alslight::parseDecimal(value, &v) || !(v >= low && v <= high)) {
            char text[96];
            std::snprintf(text, sizeof(text), "expected %s from %g to %g", unit, low, high);
            *error = text;
            return -1;
        }
        *field(&config->settings) = v * scale;
        return 0;
    };
}

const std::vector<Key>& keys() {
    static const std::vector<Key> table = {
            {"curve",
             [](const std::string& value, ConfigFile* config, std::string* error) {
                 if (BrightnessCurve::parse(value, &config->settings.curve, error) != 0) return -1;
                 const std::string warning = zeroPointWarning(config->settings.curve);
                 if (!warning.empty()) config->warnings.push_back(warning);
                 return 0;
             }},
            {"min-brightness",
             [](const std::string& value, ConfigFile* config, std::string* error) {
                 return parseMinBrightness(value, &config->settings.minBrightness, error);
             }},
            {"brighten-threshold",
             number(0.1, kMaxThreshold * 100, "percent", 0.01,
                    [](ControllerSettings* s) { return &s->brightenThreshold; })},
            {"darken-threshold", number(0.1, kMaxDarkenThreshold * 100, "percent", 0.01,
                                        [](ControllerSettings* s) { return &s->darkenThreshold; })},
            {"brighten-debounce",
             number(0, kMaxDebounceS, "seconds", 1,
                    [](ControllerSettings* s) { return &s->brightenDebounceS; })},
            {"darken-debounce", number(0, kMaxDebounceS, "seconds", 1,
                                       [](ControllerSettings* s) { return &s->darkenDebounceS; })},
            {"low-light", number(0, kMaxLowLightLux, "lux", 1,
                                 [](ControllerSettings* s) { return &s->lowLightLux; })},
            {"low-light-brighten-threshold",
             number(0.1, kMaxThreshold * 100, "percent", 0.01,
                    [](ControllerSettings* s) { return &s->lowLightBrightenThreshold; })},
            {"low-light-darken-threshold",
             number(0.1, kMaxDarkenThreshold * 100, "percent", 0.01,
                    [](ControllerSettings* s) { return &s->lowLightDarkenThreshold; })},
            {"low-light-brighten-debounce",
             number(0, kMaxDebounceS, "seconds", 1,
                    [](ControllerSettings* s) { return &s->lowLightBrightenDebounceS; })},
            {"low-light-darken-debounce",
             number(0, kMaxDebounceS, "seconds", 1,
                    [](ControllerSettings* s) { return &s->lowLightDarkenDebounceS; })},
            {"ramp",
             number(0, kMaxRampS, "seconds", 1, [](ControllerSettings* s) { return &s->rampS; })},
            {"darken-ramp", number(0, kMaxRampS, "seconds", 1,
                                   [](ControllerSettings* s) { return &s->darkenRampS; })},
            {"max-write-rate", number(kMinWritesPerS, kMaxWritesPerS, "writes a second", 1,
                                      [](ControllerSettings* s) { return &s->maxWritesPerS; })},
            {"forget-after", number(0, kMaxForgetAfterS, "seconds", 1,
                                    [](ControllerSettings* s) { return &s->forgetAfterS; })},
    };
    return table;
}

}  // namespace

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
    ConfigFile parsed;
    parsed.settings = base;
    std::vector<int> givenOn(keys().size(), 0);
    alslight::SettingLines lines(text);
    std::string_view line;
    int number = 0;
    while (lines.next(&line, &number)) {
        const std::string where = "line " + std::to_string(number) + ": ";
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
