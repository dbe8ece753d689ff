// The backlight's sysfs files, on a plain tree as tests and a mocked sysfs lay them out.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "BacklightDevice.h"
#include "TempDir.h"

namespace alsbltest {
namespace {

class BacklightTree : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mFolder.path().empty());
        mRoot = mFolder.path();
        ASSERT_EQ(0, mkdir((mRoot + "/class").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mRoot + "/class/backlight").c_str(), 0755));
    }
    // A device with the attributes given, written without a newline as a mocked sysfs does.
    std::string device(const std::string& name, const std::string& max,
                       const std::string& brightness) {
        const std::string dir = mRoot + "/class/backlight/" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
        if (!max.empty()) std::ofstream(dir + "/max_brightness") << max;
        std::ofstream(dir + "/brightness") << brightness;
        return dir;
    }
    static std::string contents(const std::string& path) {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }

    const alstest::TempDir mFolder;
    std::string mRoot;
};

TEST_F(BacklightTree, AShorterValueReplacesALongerOneWhole) {
    const std::string dir = device("acpi_video0", "1000", "1000");
    ASSERT_EQ(0, alsbl::writeBrightness(dir, 7));
    EXPECT_EQ(contents(dir + "/brightness"), "7\n");
    long value = 0;
    ASSERT_EQ(0, alsbl::readAttribute(dir, "brightness", &value));
    EXPECT_EQ(value, 7);
}

TEST_F(BacklightTree, WritesNeitherANewFileNorThroughALink) {
    const std::string dir = device("acpi_video0", "100", "5");
    ASSERT_EQ(0, unlink((dir + "/brightness").c_str()));
    EXPECT_EQ(alsbl::writeBrightness(dir, 9), -ENOENT);
    EXPECT_TRUE(alsbl::meansGone(-ENOENT));
    EXPECT_NE(access((dir + "/brightness").c_str(), F_OK), 0);

    const std::string elsewhere = mRoot + "/elsewhere";
    std::ofstream(elsewhere) << "5";
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (dir + "/brightness").c_str()));
    EXPECT_EQ(alsbl::writeBrightness(dir, 9), -ELOOP);
    EXPECT_EQ(contents(elsewhere), "5");
}

TEST_F(BacklightTree, TheFirstDeviceByNameWithAScaleIsChosen) {
    device("b_panel", "255", "10");
    device("a_off", "0", "0");     // no scale: passed over
    device("a_broken", "", "10");  // no max_brightness: passed over
    device("c_other", "100", "10");
    std::string dir, error;
    ASSERT_EQ(0, alsbl::findBacklight(mRoot, "", &dir, &error)) << error;
    EXPECT_EQ(dir, mRoot + "/class/backlight/b_panel");
    ASSERT_EQ(0, alsbl::findBacklight(mRoot, "c_other", &dir, &error)) << error;
    EXPECT_EQ(dir, mRoot + "/class/backlight/c_other");

    EXPECT_EQ(-1, alsbl::findBacklight(mRoot, "missing", &dir, &error));
    EXPECT_EQ(error, "no backlight missing under " + mRoot + "/class/backlight");
    EXPECT_EQ(-1, alsbl::findBacklight(mRoot, "a_off", &dir, &error));
    EXPECT_NE(error.find("its max_brightness cannot be read"), std::string::npos) << error;
    EXPECT_EQ(-1, alsbl::findBacklight(mRoot + "/nothing", "", &dir, &error));
    EXPECT_EQ(error, "no backlight under " + mRoot + "/nothing/class/backlight");
}

TEST_F(BacklightTree, AnAttributeThatIsNoWholeNumberIsRefused) {
    const std::string dir = device("acpi_video0", "100", "5");
    long value = 42;
    for (const char* text : {"", "abc", "-3", "12x", "99999999999"}) {
        std::ofstream(dir + "/brightness") << text;
        EXPECT_EQ(alsbl::readAttribute(dir, "brightness", &value), -EINVAL) << text;
        EXPECT_EQ(value, 42) << text;
    }
    std::ofstream(dir + "/brightness") << " 17\n";
    EXPECT_EQ(alsbl::readAttribute(dir, "brightness", &value), 0);
    EXPECT_EQ(value, 17);
}

}  // namespace
}  // namespace alsbltest
