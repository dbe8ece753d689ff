// Which backlight is driven, from listings of SYSFS/class/backlight as machines have them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceChoice.h"

namespace alsbltest {
namespace {

using alsbl::BacklightEntry;

// With no name wanted, the rows expect firmware, then platform, then raw, then whatever else the
// type says, with the lower name first within a type and ddcci entries left out. A wanted name
// overrides both the order and the ddcci exclusion, but its entry still has to be usable.
TEST(DeviceChoice, FollowsTheKernelsOrderAndNeverTakesAnExternalMonitorUnasked) {
    struct Row {
        const char* what;
        // Where the order decides, the expected winner is never listed first, so a choice that
        // simply took the first entry would fail. The last member of an entry is false for a
        // device that cannot be used.
        std::vector<BacklightEntry> entries;  // as readdir gives them
        // Empty leaves the choice to the order; otherwise this is the name of the entry to drive.
        const char* wanted;
        const char* chosen;  // null: refused
        // Null in the rows that choose a backlight, and read only for refused rows, since
        // comparing a std::string with a null pointer is undefined.
        const char* error;
    };
    // In the row with unknown types, a_panel sorts first by name, yet b_panel wins because raw
    // ranks ahead of an empty type. The same unusable intel_backlight gives the general message
    // when nobody asked for it, and one about max_brightness when it was named.
    const Row rows[] = {
            {"a laptop with an external monitor over DDC/CI",
             {{"ddcci5", "raw\n", true}, {"intel_backlight", "raw\n", true}},
             "",
             "intel_backlight",
             nullptr},
            {"firmware before the panel's controller",
             {{"intel_backlight", "raw\n", true}, {"acpi_video0", "firmware\n", true}},
             "",
             "acpi_video0",
             nullptr},
            {"platform before raw",
             {{"amdgpu_bl0", "raw", true}, {"thinkpad_screen", "platform", true}},
             "",
             "thinkpad_screen",
             nullptr},
            {"firmware before platform",
             {{"thinkpad_screen", "platform", true}, {"acpi_video0", "firmware", true}},
             "",
             "acpi_video0",
             nullptr},
            {"by name within a type",
             {{"acpi_video1", "firmware", true}, {"acpi_video0", "firmware", true}},
             "",
             "acpi_video0",
             nullptr},
            {"an unknown or unreadable type after raw",
             {{"a_panel", "", true}, {"b_panel", "raw", true}, {"c_panel", "other", true}},
             "",
             "b_panel",
             nullptr},
            {"an unusable one is passed over",
             {{"acpi_video0", "firmware", false}, {"intel_backlight", "raw", true}},
             "",
             "intel_backlight",
             nullptr},
            {"a monitor named on the command line",
             {{"ddcci5", "raw", true}, {"intel_backlight", "raw", true}},
             "ddcci5",
             "ddcci5",
             nullptr},
            {"a name wins over the order",
             {{"acpi_video0", "firmware", true}, {"intel_backlight", "raw", true}},
             "intel_backlight",
             "intel_backlight",
             nullptr},
            {"only external monitors",
             {{"ddcci5", "raw", true}, {"ddcci7", "raw", true}},
             "",
             nullptr,
             "only external monitors (ddcci) under /sys/class/backlight: name one with "
             "--backlight to drive it"},
            {"nothing", {}, "", nullptr, "no backlight under /sys/class/backlight"},
            {"nothing usable",
             {{"intel_backlight", "raw", false}},
             "",
             nullptr,
             "no backlight under /sys/class/backlight"},
            {"a name not there",
             {{"intel_backlight", "raw", true}},
             "acpi_video0",
             nullptr,
             "no backlight acpi_video0 under /sys/class/backlight"},
            {"a name whose max_brightness does not read",
             {{"intel_backlight", "raw", false}},
             "intel_backlight",
             nullptr,
             "no backlight intel_backlight under /sys/class/backlight (its max_brightness "
             "cannot be read)"},
    };
    for (const Row& row : rows) {
        // The starting text is a marker that no entry bears, so a refusal that wrote to the name
        // would show.
        std::string name = "unchanged", error;
        // The expected messages quote this path, so the two change together.
        const int result = alsbl::chooseBacklight(row.entries, row.wanted, "/sys/class/backlight",
                                                  &name, &error);
        if (row.chosen != nullptr) {
            EXPECT_EQ(result, 0) << row.what << ": " << error;
            EXPECT_EQ(name, row.chosen) << row.what;
        } else {
            EXPECT_EQ(result, -1) << row.what;
            // The whole message is compared, so new wording has to be entered in the rows too.
            EXPECT_EQ(error, row.error) << row.what;
            EXPECT_EQ(name, "unchanged") << row.what;
        }
    }
}

}  // namespace
}  // namespace alsbltest
