// The configuration file: each key at its bounds and one past them, the lines that are no
// setting, and what is kept from the settings it starts from.
#include <gtest/gtest.h>

#include <string>

#include "Config.h"
#include "ControllerHarness.h"

namespace alsbltest {
namespace {

using alsbl::ConfigFile;
using alsbl::ControllerSettings;

// Each row is parsed as a whole file of one line over the default settings, so its verdict rests
// on that one key and not on other rows. Most bounds come as a pair, the last value taken and one
// just past it, such as 3600 and 3600.1 for the debounces.
TEST(ConfigFile, TakesEachKeyAtItsBoundsAndRefusesPastThem) {
    struct Row {
        std::string line;
        bool accepted;
    };
    // The second curve is refused although both its points are well formed: its percent falls from
    // 5 to 3 as the light rises from 0 to 10 lux. The last three rows break the form of a value
    // and not its range: a word, nothing at all, and two numbers.
    const Row rows[] = {
            {"curve = 0:1,100:60", true},
            {"curve = 0:5,10:3", false},
            {"min-brightness = 1", true},
            {"min-brightness = 0", false},
            {"min-brightness = 100%", true},
            {"min-brightness = 100.5%", false},
            {"brighten-threshold = 0.1", true},
            {"brighten-threshold = 0.05", false},
            {"brighten-threshold = 1000", true},
            {"brighten-threshold = 1000.5", false},
            {"darken-threshold = 99", true},
            {"darken-threshold = 99.5", false},
            {"brighten-debounce = 0", true},
            {"brighten-debounce = -0.1", false},
            {"brighten-debounce = 3600", true},
            {"brighten-debounce = 3600.1", false},
            {"darken-debounce = 3600", true},
            {"darken-debounce = 3600.1", false},
            {"low-light = 0", true},
            {"low-light = -1", false},
            {"low-light = 100000", true},
            {"low-light = 100001", false},
            {"low-light-brighten-threshold = 1000", true},
            {"low-light-brighten-threshold = 1000.5", false},
            {"low-light-darken-threshold = 99", true},
            {"low-light-darken-threshold = 99.5", false},
            {"low-light-brighten-debounce = 3600", true},
            {"low-light-brighten-debounce = 3600.1", false},
            {"low-light-darken-debounce = 3600", true},
            {"low-light-darken-debounce = 3600.1", false},
            {"ramp = 60", true},
            {"ramp = 60.5", false},
            {"darken-ramp = 0", true},
            {"darken-ramp = 60", true},
            {"darken-ramp = 60.5", false},
            {"max-write-rate = 1", true},
            {"max-write-rate = 0.5", false},
            {"max-write-rate = 1000", true},
            {"max-write-rate = 1001", false},
            {"forget-after = 604800", true},
            {"forget-after = 604801", false},
            {"forget-after = soon", false},
            {"ramp = ", false},
            {"ramp = 1 2", false},
    };
    for (const Row& row : rows) {
        // Fresh for each row, so no setting or message of an earlier row can satisfy the checks of
        // this one.
        ConfigFile config;
        std::string error;
        const int result = alsbl::parseConfig(row.line + "\n", defaults(), &config, &error);
        EXPECT_EQ(result, row.accepted ? 0 : -1) << row.line << ": " << error;
        if (row.accepted) continue;
        // The key is what stands before the first space, so a refused row has to be written with a
        // space after its key. "ramp=60.5" would give the whole line as the key and fail the next
        // check.
        const std::string key = row.line.substr(0, row.line.find(' '));
        EXPECT_EQ(error.rfind("line 1: " + key + ": ", 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(ConfigFile, SetsWhatItGivesAndKeepsTheRest) {
    // The text mixes the forms a line may take: a comment, an empty line, spaces before and after
    // a setting, and "=" with and without spaces around it.
    const std::string text =
            "# /etc/als-backlight.conf\n"
            "\n"
            "  curve = 0:0,100:40,10000:100  \n"
            "min-brightness=3%\n"
            "darken-threshold = 30\n"
            "low-light = 20\n"
            "low-light-darken-debounce = 12\n"
            "darken-ramp = 6\n";
    ControllerSettings base = defaults();
    // Changed on the base and not given in the text, so the check further down shows that the
    // value comes from the settings passed in.
    base.brightenDebounceS = 1.5;
    ConfigFile config;
    std::string error;
    ASSERT_EQ(0, alsbl::parseConfig(text, base, &config, &error)) << error;
    const ControllerSettings& s = config.settings;
    EXPECT_DOUBLE_EQ(s.curve.percentAt(100), 40);
    // The percent sign is kept as a unit beside the number 3, while a threshold given as 30 is
    // stored as the fraction 0.30.
    EXPECT_EQ(s.minBrightness.unit, alsbl::MinBrightness::Unit::kPercent);
    EXPECT_DOUBLE_EQ(s.minBrightness.value, 3);
    EXPECT_DOUBLE_EQ(s.darkenThreshold, 0.30);
    EXPECT_DOUBLE_EQ(s.lowLightLux, 20);
    EXPECT_DOUBLE_EQ(s.lowLightDarkenDebounceS, 12);
    EXPECT_DOUBLE_EQ(s.darkenRampS, 6);
    // Not given: as they were.
    EXPECT_DOUBLE_EQ(s.brightenDebounceS, 1.5);
    // Compared with the base and not with written numbers, so a change of the defaults doesn't
    // break this test.
    EXPECT_DOUBLE_EQ(s.brightenThreshold, base.brightenThreshold);
    EXPECT_DOUBLE_EQ(s.lowLightBrightenDebounceS, base.lowLightBrightenDebounceS);
    // Comparing whole vectors checks count and order too: just the six keys given, with none for
    // the settings that were kept.
    const std::vector<std::string> keys = {"curve",
                                           "min-brightness",
                                           "darken-threshold",
                                           "low-light",
                                           "low-light-darken-debounce",
                                           "darken-ramp"};
    EXPECT_EQ(config.keys, keys);
    // The 0 % point is reported for the program to say.
    ASSERT_EQ(config.warnings.size(), 1u);
    // Points are counted from 1, so "0:0" is point 1. The warning goes along with a result of 0:
    // the file is still accepted.
    EXPECT_EQ(config.warnings[0].rfind("point 1 of the curve is at 0 %", 0), 0u)
            << config.warnings[0];
}

// A key added, dropped or moved in configKeys() fails here until this list follows it.
TEST(ConfigFile, EveryKeyIsOneOfTheSettings) {
    // What the manual page lists, in its order.
    const std::vector<std::string> keys = {
            "curve",
            "min-brightness",
            "brighten-threshold",
            "darken-threshold",
            "brighten-debounce",
            "darken-debounce",
            "low-light",
            "low-light-brighten-threshold",
            "low-light-darken-threshold",
            "low-light-brighten-debounce",
            "low-light-darken-debounce",
            "ramp",
            "darken-ramp",
            "max-write-rate",
            "forget-after",
    };
    EXPECT_EQ(alsbl::configKeys(), keys);
}

TEST(ConfigFile, RefusesLinesThatAreNoSettingWithoutRepeatingThem) {
    // One comment line that fills the limit to the byte. It is accepted as it is and refused with
    // a single "#" more, so the limit itself is still allowed.
    std::string largest;
    while (largest.size() < alsbl::kMaxConfigBytes) largest += "#";
    // A terminal sequence that sets the window title to "mark". A message that repeated it would
    // act on the terminal it is printed to.
    const std::string marker = "\033]0;mark\007";
    struct Row {
        std::string text;
        const char* error;  // null: accepted
    };
    const Row rows[] = {
            {"", nullptr},
            {largest, nullptr},
            {largest + "#", "larger than 65536 bytes"},
            {"ramp 1\n", "line 1: expected KEY = VALUE"},
            {"\n# x\nbrightness = 5\n", "line 3: no such setting"},
            {marker + " = 5\n", "line 1: no such setting"},
            {"curve = " + marker + "\n", "line 1: curve: point 1 is not LUX:PERCENT"},
            {"ramp = 1\nramp = 2\n", "line 2: ramp is given again (first on line 1)"},
            {"Ramp = 1\n", "line 1: no such setting"},
    };
    for (const Row& row : rows) {
        ConfigFile config;
        std::string error;
        const int result = alsbl::parseConfig(row.text, defaults(), &config, &error);
        if (row.error == nullptr) {
            EXPECT_EQ(result, 0) << error;
            // Both accepted texts hold no setting, so no key may be listed.
            EXPECT_TRUE(config.keys.empty());
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        // Looking for the plain word also catches a message that escapes the control bytes but
        // still repeats the rest of the line.
        EXPECT_EQ(error.find("mark"), std::string::npos) << "the line repeated: " << error;
    }
}

}  // namespace
}  // namespace alsbltest
