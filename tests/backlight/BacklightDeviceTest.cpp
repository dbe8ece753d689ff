// The backlight's sysfs files, on a plain tree as tests and a mocked sysfs lay them out, and on
// one laid out as sysfs does: class/backlight/NAME a link into devices/.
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

// Builds a small sysfs tree in a temporary folder and runs the device class against it through
// real file calls. A test lays out devices with device() or sysfsDevice(), opens one by name, then
// changes the tree behind the open object and checks return codes and file contents. The helpers
// build their paths from mRoot, so they need SetUp to have run. GoogleTest makes a new fixture for
// each test, so no tree is shared between them.
class BacklightTree : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running. With an empty folder path, mRoot
        // would be empty too and the mkdir calls below would aim at /class.
        ASSERT_FALSE(mFolder.path().empty());
        mRoot = mFolder.path();
        ASSERT_EQ(0, mkdir((mRoot + "/class").c_str(), 0755));
        ASSERT_EQ(0, mkdir((mRoot + "/class/backlight").c_str(), 0755));
    }
    // A device with the attributes given, written without a newline as a mocked sysfs does, in a
    // folder of its own under class/backlight.
    std::string device(const std::string& name, const std::string& max,
                       const std::string& brightness) {
        const std::string dir = mRoot + "/class/backlight/" + name;
        // EXPECT rather than ASSERT, as ASSERT returns without a value and so compiles only in
        // void functions. After a failure the helper goes on and still returns the path.
        EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
        fill(dir, max, brightness);
        return dir;
    }
    // The same as sysfs lays it out: the device's folder under devices/, and a relative link to
    // it in class/backlight.
    std::string sysfsDevice(const std::string& name, const std::string& max,
                            const std::string& brightness, const std::string& type = "") {
        const std::string relative = "devices/pci0000:00/0000:00:02.0/drm/card0/" + name;
        const std::string command = "mkdir -p '" + mRoot + "/" + relative + "'";
        EXPECT_EQ(0, std::system(command.c_str()));
        const std::string dir = mRoot + "/" + relative;
        fill(dir, max, brightness);
        // The newline is part of what is stored, so the listing test expects "raw\n" back. Without
        // a type no file is made, and the listing then gives an empty one.
        if (!type.empty()) std::ofstream(dir + "/type") << type << "\n";
        // A relative target is resolved from the link's own folder: from class/backlight, ../../
        // is mRoot.
        EXPECT_EQ(0, symlink(("../../" + relative).c_str(),
                             (mRoot + "/class/backlight/" + name).c_str()));
        return dir;
    }
    static void fill(const std::string& dir, const std::string& max,
                     const std::string& brightness) {
        // An empty max leaves the file out altogether, while brightness is written even when
        // empty. Each temporary stream closes at the end of its statement, so the text is on disk
        // before the next step.
        if (!max.empty()) std::ofstream(dir + "/max_brightness") << max;
        std::ofstream(dir + "/brightness") << brightness;
    }
    // A file that cannot be opened gives an empty string, so a missing file shows up as a failed
    // comparison.
    static std::string contents(const std::string& path) {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    }
    alsbl::BacklightDevice opened(const std::string& name) {
        alsbl::BacklightDevice d;
        EXPECT_EQ(0, d.open(mRoot, name)) << name;
        return d;
    }

    const alstest::TempDir mFolder;
    std::string mRoot;
};

TEST_F(BacklightTree, AShorterValueReplacesALongerOneWhole) {
    const std::string dir = device("acpi_video0", "1000", "1000");
    const alsbl::BacklightDevice d = opened("acpi_video0");
    ASSERT_EQ(0, d.writeBrightness(7));
    // Overwriting "1000" in place without cutting the file would leave "7\n00".
    EXPECT_EQ(contents(dir + "/brightness"), "7\n");
    long value = 0;
    ASSERT_EQ(0, d.read("brightness", &value));
    EXPECT_EQ(value, 7);
}

TEST_F(BacklightTree, WritesNeitherANewFileNorThroughALink) {
    const std::string dir = device("acpi_video0", "100", "5");
    const alsbl::BacklightDevice d = opened("acpi_video0");
    // Removed after the open: the write has to report the missing attribute, not create it afresh.
    ASSERT_EQ(0, unlink((dir + "/brightness").c_str()));
    EXPECT_EQ(d.writeBrightness(9), -ENOENT);
    EXPECT_TRUE(alsbl::meansGone(-ENOENT));
    EXPECT_NE(access((dir + "/brightness").c_str(), F_OK), 0);

    const std::string elsewhere = mRoot + "/elsewhere";
    std::ofstream(elsewhere) << "5";
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (dir + "/brightness").c_str()));
    // ELOOP is what open() gives with O_NOFOLLOW when the last part of the path is a symbolic
    // link.
    EXPECT_EQ(d.writeBrightness(9), -ELOOP);
    long value = 0;
    EXPECT_EQ(d.read("brightness", &value), -ELOOP);
    EXPECT_EQ(contents(elsewhere), "5");
}

TEST_F(BacklightTree, AFifoOrAFolderInAnAttributesPlaceIsRefusedWithoutWaiting) {
    const std::string dir = device("acpi_video0", "100", "5");
    const alsbl::BacklightDevice d = opened("acpi_video0");
    // Neither has a writer or a reader: opening either without O_NONBLOCK would wait for one.
    ASSERT_EQ(0, mkfifo((dir + "/bl_power").c_str(), 0600));
    // mkfifo fails with EEXIST on a name in use, so the plain file goes first. bl_power needs no
    // such step, as device() never makes one.
    ASSERT_EQ(0, unlink((dir + "/brightness").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/brightness").c_str(), 0600));
    long value = 0;
    EXPECT_EQ(d.read("bl_power", &value), alsbl::kNotAFile);
    EXPECT_EQ(d.read("brightness", &value), alsbl::kNotAFile);
    EXPECT_EQ(d.writeBrightness(9), alsbl::kNotAFile);
    // A wrong kind of file is an error of its own and does not count as the device having gone.
    EXPECT_FALSE(alsbl::meansGone(alsbl::kNotAFile));
    EXPECT_EQ(alsbl::deviceErrorText(alsbl::kNotAFile), "not a regular file");
    ASSERT_EQ(0, mkdir((dir + "/type").c_str(), 0755));
    std::string type;
    EXPECT_EQ(d.readText("type", &type), alsbl::kNotAFile);
}

TEST_F(BacklightTree, FollowsTheClassLinkIntoDevicesOnceAndNeverAnyOtherLink) {
    const std::string dir = sysfsDevice("intel_backlight", "1000", "400");
    alsbl::BacklightDevice d = opened("intel_backlight");
    ASSERT_EQ(0, d.writeBrightness(517));
    EXPECT_EQ(contents(dir + "/brightness"), "517\n");
    // The path reported stays the class entry, not the folder under devices/ that it leads to.
    EXPECT_EQ(d.path(), mRoot + "/class/backlight/intel_backlight");
    EXPECT_TRUE(d.stillThere());

    // Folders of the same shape outside devices/: reached through a link that is not one of
    // sysfs's class links, each is refused, and nothing is written there.
    const std::string command =
            "mkdir -p '" + mRoot + "/secret/panel' '" + mRoot + "/devices/virtual'";
    ASSERT_EQ(0, std::system(command.c_str()));
    // The folder holds valid values, so a refusal comes from where it lies and not from attributes
    // that cannot be read.
    fill(mRoot + "/secret/panel", "1000", "77");
    ASSERT_EQ(0, symlink((mRoot + "/secret").c_str(), (mRoot + "/devices/virtual/lnk").c_str()));
    // Three of the targets begin with ../../devices, so comparing that prefix alone would let them
    // through: one climbs out again, one passes a link that leads out, and one names no folder
    // below devices.
    const struct {
        const char* name;
        std::string target;
    } links[] = {
            {"absolute", mRoot + "/secret/panel"},
            {"relative, out of devices", "../../secret/panel"},
            {"into devices and out again", "../../devices/../secret/panel"},
            {"above the root", "../../../secret/panel"},
            {"through a link under devices", "../../devices/virtual/lnk/panel"},
            {"devices itself", "../../devices"},
    };
    for (const auto& link : links) {
        SCOPED_TRACE(link.name);
        const std::string entry = mRoot + "/class/backlight/evil";
        // The result is ignored because the first round has no entry to remove. Later rounds need
        // it, as symlink() does not replace an existing name.
        unlink(entry.c_str());
        ASSERT_EQ(0, symlink(link.target.c_str(), entry.c_str()));
        alsbl::BacklightDevice evil;
        EXPECT_EQ(evil.open(mRoot, "evil"), alsbl::kOutsideDevices);
        // After a refused open the object holds no folder, so a write fails with EBADF.
        EXPECT_EQ(evil.writeBrightness(9), -EBADF);
    }
    EXPECT_EQ(contents(mRoot + "/secret/panel/brightness"), "77");

    // The entry swapped for one of those links after the open: the opened folder is written,
    // never the one the entry now leads to, and the device is seen to be gone.
    const std::string entry = mRoot + "/class/backlight/intel_backlight";
    ASSERT_EQ(0, unlink(entry.c_str()));
    ASSERT_EQ(0, symlink("../../secret/panel", entry.c_str()));
    EXPECT_FALSE(d.stillThere());
    ASSERT_EQ(0, d.writeBrightness(600));
    EXPECT_EQ(contents(dir + "/brightness"), "600\n");
    EXPECT_EQ(contents(mRoot + "/secret/panel/brightness"), "77");
}

TEST_F(BacklightTree, AFolderMovedAwayOrReplacedIsGoneAndBackOnceItReturns) {
    const std::string dir = device("acpi_video0", "100", "5");
    const alsbl::BacklightDevice d = opened("acpi_video0");
    EXPECT_TRUE(d.stillThere());
    ASSERT_EQ(0, rename(dir.c_str(), (mRoot + "/away").c_str()));
    EXPECT_FALSE(d.stillThere());
    device("acpi_video0", "100", "5");  // another folder by that name
    // Same name and same values, yet not the folder that was opened: identity decides, not the
    // name. Only a fresh open takes up the new one.
    EXPECT_FALSE(d.stillThere());
    alsbl::BacklightDevice again;
    ASSERT_EQ(0, again.open(mRoot, "acpi_video0"));
    EXPECT_TRUE(again.stillThere());
}

TEST_F(BacklightTree, ListsEachEntryWithItsTypeAndScale) {
    device("b_panel", "255", "10");
    device("a_off", "0", "0");     // no scale
    device("a_broken", "", "10");  // no max_brightness
    sysfsDevice("intel_backlight", "1000", "400", "raw");
    sysfsDevice("ddcci5", "100", "50", "raw");
    // A link that leads nowhere is still listed, with no type and not usable, rather than dropped
    // or failing the whole listing.
    ASSERT_EQ(0, symlink("/nowhere", (mRoot + "/class/backlight/outside").c_str()));
    std::vector<alsbl::BacklightEntry> entries;
    ASSERT_EQ(0, alsbl::listBacklights(mRoot, &entries));
    // Keyed by name, so the comparison does not depend on the order in which entries are listed.
    std::map<std::string, std::pair<std::string, bool>> seen;
    for (const alsbl::BacklightEntry& e : entries) seen[e.name] = {e.type, e.usable};
    const std::map<std::string, std::pair<std::string, bool>> expected = {
            {"a_broken", {"", false}},
            {"a_off", {"", false}},
            {"b_panel", {"", true}},
            {"ddcci5", {"raw\n", true}},
            {"intel_backlight", {"raw\n", true}},
            {"outside", {"", false}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(alsbl::listBacklights(mRoot + "/nothing", &entries), -ENOENT);
}

TEST_F(BacklightTree, TheChosenDeviceIsOpenedAndANamedOneSaysWhatIsWrongWithIt) {
    device("b_panel", "255", "10");
    device("a_off", "0", "0");
    device("a_broken", "", "10");
    device("c_other", "100", "10");
    alsbl::BacklightDevice d;
    std::string error;
    // An empty name leaves the choice to the function. a_broken and a_off sort before b_panel but
    // have no usable scale, so they are passed over.
    ASSERT_EQ(0, alsbl::openBacklight(mRoot, "", &d, &error)) << error;
    EXPECT_EQ(d.name(), "b_panel");
    // The same object is opened again while it holds b_panel, and the new device takes its place.
    ASSERT_EQ(0, alsbl::openBacklight(mRoot, "c_other", &d, &error)) << error;
    EXPECT_EQ(d.name(), "c_other");

    const std::string classDir = mRoot + "/class/backlight";
    EXPECT_EQ(-1, alsbl::openBacklight(mRoot, "missing", &d, &error));
    EXPECT_EQ(error, "no backlight missing under " + classDir);
    EXPECT_EQ(-1, alsbl::openBacklight(mRoot, "a_off", &d, &error));
    EXPECT_EQ(error,
              "no backlight a_off under " + classDir + " (its max_brightness cannot be read)");
    // The target does not exist, but the message is about where the link leads, not about a
    // missing device.
    ASSERT_EQ(0, symlink("../../elsewhere", (classDir + "/evil").c_str()));
    EXPECT_EQ(-1, alsbl::openBacklight(mRoot, "evil", &d, &error));
    EXPECT_EQ(error, "no backlight evil under " + classDir +
                             " (its class link leads outside the devices folder)");
    EXPECT_EQ(-1, alsbl::openBacklight(mRoot + "/nothing", "", &d, &error));
    EXPECT_EQ(error, "no backlight under " + mRoot + "/nothing/class/backlight");
}

TEST_F(BacklightTree, AnAttributeThatIsNoWholeNumberIsRefused) {
    const std::string dir = device("acpi_video0", "100", "5");
    const alsbl::BacklightDevice d = opened("acpi_video0");
    // A marker value: a refused read must leave the caller's variable as it was.
    long value = 42;
    // "12x" would pass as 12 if trailing text were ignored. 99999999999 fits a 64-bit long but is
    // above 2147483647, so being a valid long is not enough.
    for (const char* text : {"", "abc", "-3", "12x", "99999999999"}) {
        std::ofstream(dir + "/brightness") << text;
        EXPECT_EQ(d.read("brightness", &value), -EINVAL) << text;
        EXPECT_EQ(value, 42) << text;
    }
    // Blanks before the number and the newline after it are accepted.
    std::ofstream(dir + "/brightness") << " 17\n";
    EXPECT_EQ(d.read("brightness", &value), 0);
    EXPECT_EQ(value, 17);
}

}  // namespace
}  // namespace alsbltest
