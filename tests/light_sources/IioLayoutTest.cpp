// Every layout in which a kernel IIO light driver gives lux through sysfs, named as the IIO
// core names a driver's files (a channel's own, or shared by its type, its direction or the
// whole device), each on a fake device folder with the lux it must give; and the layouts
// that give no lux, which are no light sensor.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LightSource.h"

namespace alslight {
namespace {

namespace fs = std::filesystem;

// Checks which sets of sysfs files the "iio" light source accepts as a light sensor, and the lux
// it computes from them. Each row of the table lists the files of one fake device, the lux
// expected, and the part of the description that names the files used; a row without lux must be
// refused. The single test writes each row into a folder tree of its own, points the source
// settings at it, makes the source, takes one sample and compares. Adding a layout needs only a
// new row.
struct Layout {
    const char* what;
    // File name within the device folder, then its content, ending in a newline as sysfs
    // attributes do.
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<double> lux;  // none: not a light sensor
    const char* reads = "";     // what the source says it reads
};

// The rows fix how a value is found. A processed input wins over a raw count, so 9 is given and
// not 1000. Otherwise the offset is added before scaling: (100 - 20) x 0.25 = 20. The closest
// scale wins, in the order channel, type, in_scale, scale: 3000 gives 1500 with its own 0.5,
// although 0.1 and 2 are there too. Without a usable scale a raw count has no unit and is refused.
const std::vector<Layout>& layouts() {
    // Channel numbers compare as numbers, as sorting by text would put 10 before 2. The bu27008
    // count fits a signed 64-bit integer but is far beyond 32 bits, and its lux of about 3.6e9 is
    // also above INT32_MAX, so neither may pass through an int32_t. The expected texts start with
    // a comma because the description has more in front of them.
    static const std::vector<Layout> kLayouts = {
            {"processed",
             {{"in_illuminance_input", "412.480000\n"}},
             412.48,
             ", in_illuminance_input"},
            // isl29018, isl29028: the scale beside a processed input is a gain or a range.
            {"processed, beside a scale that is a range",
             {{"in_illuminance_input", "120\n"},
              {"in_illuminance_scale", "0.015258\n"},
              {"in_illuminance_integration_time", "0.090000\n"}},
             120,
             ", in_illuminance_input"},
            {"processed, indexed",
             {{"in_illuminance0_input", "77\n"}},
             77,
             ", in_illuminance0_input"},
            {"raw with the type's scale and offset",
             {{"in_illuminance_raw", "100\n"},
              {"in_illuminance_scale", "0.250000\n"},
              {"in_illuminance_offset", "-20\n"}},
             20,
             ", (in_illuminance_raw + in_illuminance_offset) x in_illuminance_scale"},
            {"indexed raw with its own scale",
             {{"in_illuminance0_raw", "3000\n"}, {"in_illuminance0_scale", "0.5\n"}},
             1500,
             ", (in_illuminance0_raw) x in_illuminance0_scale"},
            {"indexed raw with the type's scale",
             {{"in_illuminance0_raw", "3000\n"}, {"in_illuminance_scale", "0.1\n"}},
             300,
             ", (in_illuminance0_raw) x in_illuminance_scale"},
            {"indexed raw with the inputs' scale",
             {{"in_illuminance0_raw", "3000\n"}, {"in_scale", "0.01\n"}},
             30,
             ", (in_illuminance0_raw) x in_scale"},
            {"indexed raw with the device's scale",
             {{"in_illuminance0_raw", "3000\n"}, {"scale", "2\n"}},
             6000,
             ", (in_illuminance0_raw) x scale"},
            {"the channel's own scale before the type's and the device's",
             {{"in_illuminance0_raw", "3000\n"},
              {"in_illuminance0_scale", "0.5\n"},
              {"in_illuminance_scale", "0.1\n"},
              {"scale", "2\n"}},
             1500,
             ", (in_illuminance0_raw) x in_illuminance0_scale"},
            {"the type's scale before the inputs' and the device's",
             {{"in_illuminance0_raw", "3000\n"},
              {"in_illuminance_scale", "0.1\n"},
              {"in_scale", "0.01\n"},
              {"scale", "2\n"}},
             300,
             ", (in_illuminance0_raw) x in_illuminance_scale"},
            {"the channel's own offset before the type's and the device's",
             {{"in_illuminance0_raw", "100\n"},
              {"in_illuminance0_offset", "10\n"},
              {"in_illuminance_offset", "-50\n"},
              {"offset", "-90\n"},
              {"scale", "1\n"}},
             110,
             ", (in_illuminance0_raw + in_illuminance0_offset) x scale"},
            {"the device's offset and scale",
             {{"in_illuminance_raw", "100\n"}, {"offset", "-20\n"}, {"scale", "0.25\n"}},
             20,
             ", (in_illuminance_raw + offset) x scale"},
            // veml3235 on current kernels: its scale is shared by the whole device.
            {"veml3235",
             {{"in_illuminance_raw", "1200\n"},
              {"scale", "0.136000\n"},
              {"integration_time", "0.100000\n"}},
             163.2,
             ", (in_illuminance_raw) x scale"},
            // bu27008: lux in a 64-bit count of nanolux.
            {"bu27008",
             {{"in_illuminance_raw", "3644179798624182825\n"},
              {"in_illuminance_scale", "0.000000001\n"},
              {"in_intensity_red_raw", "812\n"},
              {"in_intensity_ir_raw", "17\n"}},
             3644179798.624182825,
             ", (in_illuminance_raw) x in_illuminance_scale"},
            {"an input before a raw count",
             {{"in_illuminance_input", "9\n"},
              {"in_illuminance_raw", "1000\n"},
              {"in_illuminance_scale", "1\n"}},
             9,
             ", in_illuminance_input"},
            {"channel 2 before channel 10",
             {{"in_illuminance10_input", "10\n"}, {"in_illuminance2_input", "2\n"}},
             2,
             ", in_illuminance2_input"},
            {"a raw count beside colour channels",
             {{"in_illuminance_red_raw", "5\n"},
              {"in_illuminance_clear_raw", "6\n"},
              {"in_illuminance_raw", "7\n"},
              {"in_illuminance_scale", "3\n"}},
             21,
             ", (in_illuminance_raw) x in_illuminance_scale"},

            // No unit stated, or no illuminance at all.
            {"raw with no scale", {{"in_illuminance_raw", "5\n"}}, std::nullopt},
            {"raw with another channel's scale",
             {{"in_illuminance0_raw", "5\n"}, {"in_illuminance1_scale", "2\n"}},
             std::nullopt},
            {"raw with a modified channel's scale",
             {{"in_illuminance_raw", "5\n"}, {"in_illuminance_ir_scale", "2\n"}},
             std::nullopt},
            {"intensity only",
             {{"in_intensity_both_raw", "500\n"},
              {"in_intensity_ir_raw", "40\n"},
              {"in_intensity_scale", "1\n"}},
             std::nullopt},
            {"colour only, with the type's scale",
             {{"in_illuminance_red_raw", "5\n"},
              {"in_illuminance_green_raw", "6\n"},
              {"in_illuminance_blue_raw", "7\n"},
              {"in_illuminance_clear_raw", "8\n"},
              {"in_illuminance_scale", "1\n"}},
             std::nullopt},
            {"an attribute's list of values, not a value",
             {{"in_illuminance_raw_available", "1 2 3\n"}, {"in_illuminance_scale", "1\n"}},
             std::nullopt},
            {"an accelerometer",
             {{"in_accel_x_raw", "12\n"}, {"in_accel_scale", "0.009582\n"}},
             std::nullopt},
    };
    // Built on the first call and kept for the life of the program, so the reference stays valid.
    return kLayouts;
}

class IioLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "als-iio-layout-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Stored only after the folder exists: a failed assertion above leaves SetUp early, and
        // TearDown still runs.
        mRoot = pattern;
    }
    void TearDown() override {
        // This overload of remove_all reports through the error code instead of throwing, so a
        // failed removal does not change the test's result.
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }
    std::string mRoot;
};

TEST_F(IioLayout, EachNamingGivesItsLuxOrIsNoLightSensor) {
    int n = 0;
    for (const Layout& layout : layouts()) {
        // All rows share one test, so the row's description is attached to each failure inside
        // this pass of the loop.
        SCOPED_TRACE(layout.what);
        // One tree per layout, the device alone in it: found as the first light sensor.
        const fs::path root = fs::path(mRoot) / std::to_string(n++);
        const fs::path device = root / "iio:device0";
        fs::create_directories(device);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before the source looks for it. The same goes for the files of the row below.
        std::ofstream(device / "name") << "sensor\n";
        for (const auto& [name, content] : layout.files) std::ofstream(device / name) << content;

        SourceSettings settings;
        // Redirects the search from the system's own device tree to this row's folder, so the
        // result does not depend on the machine's sensors.
        settings.iioRoot = root.string();
        std::unique_ptr<LightSource> source;
        std::string error;
        const int made = makeLightSource("iio", settings, &source, &error);
        // A refused layout must give -1 and an error that names the folder searched. There is no
        // source to sample after that, so the row ends here.
        if (!layout.lux) {
            EXPECT_EQ(made, -1);
            EXPECT_NE(error.find("iio: no light sensor under " + root.string()), std::string::npos)
                    << error;
            continue;
        }
        // Every row is tried, whatever the ones before it gave.
        EXPECT_EQ(made, 0) << error;
        // A failed make has been reported just above, but the loop goes on, so the source must not
        // be used.
        if (made != 0) continue;
        // Starts at a value that no row expects, so a sample that leaves it untouched cannot pass.
        double lux = -1;
        std::string note;
        EXPECT_EQ(source->sample(0, 0.0, &lux, &note), LightSource::kLevel) << note;
        // Compared exactly, with no tolerance: the source's arithmetic must end in the same double
        // as the literal in the row, for example 1200 x 0.136 against 163.2. A change in the order
        // or precision of the calculation can break this.
        EXPECT_EQ(lux, *layout.lux);
        // Looks for the row's text anywhere in the description, which shows that the lux came from
        // the intended files and not from others that happen to give the same number.
        EXPECT_NE(source->describe().find(layout.reads), std::string::npos) << source->describe();
    }
}

}  // namespace
}  // namespace alslight
