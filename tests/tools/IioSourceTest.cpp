// The iio source on fake sysfs trees: how it finds a light sensor, reads it, and refuses what
// it cannot trust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "MonitorTestSupport.h"

namespace alsmontest {
namespace {

// Each test lays out a made-up device tree in mTree, runs the monitor program against it through
// --iio-root, and judges it by exit status, printed readings and stderr. Tests with a fixed tree
// go through a bounded run and read the result afterwards. Those that alter the tree while the
// monitor polls start a child process, wait for output lines to know that it is reading, and only
// then make the change. The statuses expected are 0 for a normal end, 2 for a source refused at
// the start and 1 for a fault once readings flow. GoogleTest builds a new fixture for each test,
// so no tree carries over to the next.
class IioSource : public ::testing::Test {
protected:
    // A device folder with attributes, as a driver lays them out.
    void device(const std::string& folder,
                const std::vector<std::pair<std::string, std::string>>& attributes) {
        // Attributes are written one after another in the order given, so a monitor already
        // polling can meet a folder that is only partly filled.
        for (const auto& [name, value] : attributes) mTree.write(folder + "/" + name, value);
    }

    RunResult run(const std::string& source, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--source",   source,   "--iio-root",
                                         mTree.path(), "--rate", "100"};
        // The extra arguments go last, after the source, root and rate that every call shares.
        args.insert(args.end(), more.begin(), more.end());
        return runMonitor(args, 10);
    }

    static std::vector<int> levels(const RunResult& r) {
        std::vector<Reading> readings;
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
        // parse failure is recorded with the raw output, and the caller's comparison still runs.
        EXPECT_TRUE(parseTextReadings(r.lines, &readings)) << r.out;
        std::vector<int> out;
        for (const Reading& reading : readings) out.push_back(reading.lux);
        return out;
    }

    // Takes a device folder away at once, as the kernel does, not file by file.
    void unplug(const std::string& folder) {
        const std::string aside = mAside.path() + "/" + folder;
        // A rename moves the whole folder in one step, so no poll sees a device with half its
        // attributes. It works only within one filesystem, so both temporary directories must
        // share one. A failed ASSERT here leaves unplug alone; the calling test goes on.
        ASSERT_EQ(std::rename((mTree.path() + "/" + folder).c_str(), aside.c_str()), 0);
        std::filesystem::remove_all(aside);
    }

    TempDir mTree;
    // Kept apart from mTree so that a folder on its way to deletion is no longer under the root
    // the monitor searches.
    TempDir mAside;
};

TEST_F(IioSource, ReadsEachAttributeLayout) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> attributes;
        int lux;
    };
    // The offset is added before the scale is applied: (100 - 20) x 0.25 = 20, where scaling first
    // would give 5. Levels are rounded to whole lux, so 412.6 must read 413 and not 412.
    const std::vector<Case> cases = {
            {"input in lux", {{"in_illuminance_input", "412.6\n"}}, 413},
            {"indexed input", {{"in_illuminance0_input", "77\n"}}, 77},
            {"raw, offset, scale",
             {{"in_illuminance_raw", "100\n"},
              {"in_illuminance_offset", "-20\n"},
              {"in_illuminance_scale", "0.250000\n"}},
             20},
            {"raw and scale, no offset",
             {{"in_illuminance_raw", "100\n"}, {"in_illuminance_scale", "0.25\n"}},
             25},
            {"indexed raw with the type's scale",
             {{"in_illuminance0_raw", "3000\n"}, {"in_illuminance_scale", "0.1\n"}},
             300},
            // The input wins over a raw count when a driver offers both.
            {"input and raw",
             {{"in_illuminance_input", "9\n"},
              {"in_illuminance_raw", "1000\n"},
              {"in_illuminance_scale", "1\n"}},
             9},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Folders of earlier cases stay in the tree, so each case gets its own number and is asked
        // for by name.
        const std::string folder = "iio:device" + std::to_string(n++);
        device(folder, c.attributes);
        // The source becomes, for example, "iio:iio:device0": the first "iio:" picks the kind of
        // source, and the rest is the folder name, which has a colon of its own.
        const RunResult r = run("iio:" + folder, {"--count", "3"});
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(levels(r), std::vector<int>(3, c.lux)) << c.what;
    }
}

// A veml3235 on current kernels: a raw count, and a scale shared by the whole device.
TEST_F(IioSource, ReadsASensorWhoseScaleIsTheDevices) {
    // The accelerometer has the lower number, so a bare "iio" has to pass over it to reach the
    // light sensor.
    device("iio:device0", {{"name", "lis3dh\n"}, {"in_accel_x_raw", "12\n"}});
    device("iio:device1", {{"name", "veml3235\n"},
                           {"in_illuminance_raw", "1200\n"},
                           {"scale", "0.136000\n"},
                           {"integration_time", "0.100000\n"}});
    const RunResult r = run("iio", {"--count", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 1200 x 0.136 = 163.2, which rounds to 163.
    EXPECT_EQ(levels(r), std::vector<int>(3, 163));
    EXPECT_NE(r.err.find("iio:device1 (veml3235), (in_illuminance_raw) x scale"), std::string::npos)
            << r.err;
}

TEST_F(IioSource, FindsTheFirstLightSensorOrTheOneNamed) {
    // device10 sorts before device2 as text, so the bare "iio" case expecting 2 lux holds only if
    // folders are ordered by number.
    device("iio:device0", {{"name", "accel\n"}, {"in_accel_x_raw", "5\n"}});
    device("iio:device10", {{"name", "tsl2563\n"}, {"in_illuminance0_input", "10\n"}});
    device("iio:device2", {{"name", "opt3001\n"}, {"in_illuminance_input", "2\n"}});
    device("trigger0", {{"name", "sysfstrig\n"}});
    struct Case {
        const char* source;
        int lux;
    };
    for (const Case& c :
         {Case{"iio", 2},  // device2 before device10, the accelerometer skipped
          Case{"iio:iio:device10", 10}, Case{"iio:tsl2563", 10}, Case{"iio:opt3001", 2}}) {
        const RunResult r = run(c.source, {"--count", "2"});
        EXPECT_EQ(r.status, 0) << c.source << ": " << r.err;
        EXPECT_EQ(levels(r), std::vector<int>(2, c.lux)) << c.source;
    }
    // A path names the folder itself, wherever it is.
    const RunResult byPath = run("iio:" + mTree.path() + "/iio:device10", {"--count", "1"});
    EXPECT_EQ(levels(byPath), std::vector<int>{10}) << byPath.err;
}

TEST_F(IioSource, FollowsAValueThatChangesBetweenPolls) {
    device("iio:device0", {{"in_illuminance_input", "15\n"}});
    alsprocess::ChildProcess child;
    ASSERT_TRUE(child.start(ALS_MONITOR_PATH, {"--source", "iio", "--iio-root", mTree.path(),
                                               "--rate", "50", "--duration", "10"}));
    // Waiting for output before the change makes sure the old value was read; otherwise the first
    // reading could already be 1500.
    ASSERT_TRUE(child.waitForLines(3, 5)) << child.err();
    mTree.replace("iio:device0/in_illuminance_input", "1500\n");
    // Counted after the replacement, so the five further lines leave time for a poll that sees the
    // new value.
    const size_t seen = child.outLines().size();
    ASSERT_TRUE(child.waitForLines(seen + 5, 5)) << child.err();
    child.sendSignal(SIGTERM);
    // A run stopped by SIGTERM counts as a normal end, hence status 0.
    EXPECT_EQ(child.wait(5), 0) << child.err();

    std::vector<Reading> readings;
    ASSERT_TRUE(parseTextReadings(child.outLines(), &readings)) << child.out();
    EXPECT_EQ(readings.front().lux, 15);
    EXPECT_EQ(readings.back().lux, 1500);
    // One change, seen once: never back to the old value.
    size_t changes = 0;
    // Adds one for each neighbouring pair that differs: 15, 15, 1500, 1500 gives 1, while 15,
    // 1500, 15, 1500 gives 3 and a stray value in between gives 2.
    for (size_t i = 1; i < readings.size(); ++i) changes += readings[i].lux != readings[i - 1].lux;
    EXPECT_EQ(changes, 1u) << child.out();
}

TEST_F(IioSource, NoDeviceIsAClearErrorBeforeAnyStart) {
    device("iio:device0", {{"name", "accel\n"}, {"in_accel_x_raw", "5\n"}});
    // A raw count alone is no level in lux.
    device("iio:device1", {{"name", "noscale\n"}, {"in_illuminance_raw", "5\n"}});
    struct Case {
        std::string source;
        std::string root;
        std::string message;
    };
    // Messages are matched as parts of the line. Between them the two devices cover a folder with
    // no illuminance attribute and one with a raw count but no scale.
    const std::vector<Case> cases = {
            {"iio", mTree.path(), "iio: no light sensor under " + mTree.path()},
            {"iio:iio:device7", mTree.path(),
             "no device \"iio:device7\" under " + mTree.path() +
                     "; devices there: iio:device0 (accel), iio:device1 (noscale)"},
            {"iio:iio:device0", mTree.path(),
             "iio:device0 has no in_illuminance[N]_input, nor in_illuminance[N]_raw with a scale"},
            {"iio:noscale", mTree.path(), "iio:device1 has no in_illuminance[N]_input"},
            {"iio", mTree.path() + "/absent",
             "iio: cannot list " + mTree.path() + "/absent: No such file or directory"},
            // A bare name stays under the root.
            {"iio:..", mTree.path(), "\"..\" is not a device name"},
    };
    for (const Case& c : cases) {
        // Calls runMonitor directly because the root differs from case to case, which run() does
        // not allow.
        const RunResult r = runMonitor({"--source", c.source, "--iio-root", c.root}, 10);
        EXPECT_EQ(r.status, 2) << c.source << ": " << r.err;
        EXPECT_EQ(r.out, "");
        const std::vector<std::string> lines = ownLines(r.err);
        // This has to be fatal, since lines[0] is read next and would not exist if the monitor had
        // said nothing.
        ASSERT_EQ(lines.size(), 1u) << c.source << ": " << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << c.source << " gave: " << lines[0];
        // The word must be absent from all of stderr, not just the monitor's own line; that is the
        // sign that the source was refused before anything was started.
        EXPECT_EQ(r.err.find("SensorManager"), std::string::npos) << "started for " << c.source;
    }
}

TEST_F(IioSource, AValueThatIsNotANumberIsRefused) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string message;
    };
    // Some of these would pass a lax parser: strtod accepts the hexadecimal "0x10", and would read
    // the 1 in front of the terminal escape sequence and stop there. The whole attribute has to be
    // a plain decimal number.
    const std::vector<Case> cases = {
            {{{"in_illuminance_input", "bright\n"}}, "in_illuminance_input: not a number"},
            {{{"in_illuminance_input", "\n"}}, "in_illuminance_input: empty"},
            {{{"in_illuminance_input", std::string(4096, '7')}}, "too long"},
            {{{"in_illuminance_input", "-3\n"}}, "negative illuminance"},
            {{{"in_illuminance_raw", "12\n"}, {"in_illuminance_scale", "0x10\n"}},
             "in_illuminance_scale: not a number"},
            {{{"in_illuminance_raw", "12\n"},
              {"in_illuminance_scale", "1\n"},
              {"in_illuminance_offset", "1\033[2J\n"}},
             "in_illuminance_offset: not a number"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = "iio:device" + std::to_string(n++);
        device(folder, c.attributes);
        const RunResult r = run("iio:" + folder);
        EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
        const std::vector<std::string> lines = ownLines(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
        // What the attribute holds never shows in the line.
        for (const auto& [name, value] : c.attributes) {
            // Values of one character plus newline are skipped, as a lone digit can occur in the
            // line by chance, for instance in a device number. The substr drops the newline, so
            // "12\n" is looked for as "12". A new case needs a value that its message and folder
            // name do not contain.
            if (value.size() > 2) {
                EXPECT_EQ(lines[0].find(value.substr(0, value.size() - 1)), std::string::npos)
                        << lines[0];
            }
        }
    }
}

TEST_F(IioSource, AValueThatTurnsBadMidRunEndsTheRunWithItsFault) {
    device("iio:device0", {{"in_illuminance_input", "15\n"}});
    alsprocess::ChildProcess child;
    ASSERT_TRUE(child.start(ALS_MONITOR_PATH, {"--source", "iio", "--iio-root", mTree.path(),
                                               "--rate", "50", "--duration", "10"}));
    ASSERT_TRUE(child.waitForLines(2, 5)) << child.err();
    mTree.replace("iio:device0/in_illuminance_input", "oops\n");
    // The wait is shorter than the run's --duration of 10, so an exit within it comes from the
    // fault and not from the run reaching its end. The status is 1 here, against 2 for the same
    // bad text at the start.
    EXPECT_EQ(child.wait(5), 1) << child.err();
    EXPECT_FALSE(child.timedOut());
    EXPECT_NE(child.err().find("in_illuminance_input: not a number"), std::string::npos)
            << child.err();
    EXPECT_EQ(child.err().find("oops"), std::string::npos) << child.err();
    // Even a run that ends in a fault still prints its summary.
    EXPECT_TRUE(findSummary(child.err())) << child.err();
}

TEST_F(IioSource, ADeviceThatGoesEndsTheRunUnlessAskedToWait) {
    device("iio:device0", {{"name", "opt3001\n"}, {"in_illuminance_input", "15\n"}});
    alsprocess::ChildProcess child;
    ASSERT_TRUE(child.start(ALS_MONITOR_PATH, {"--source", "iio:opt3001", "--iio-root",
                                               mTree.path(), "--rate", "50", "--duration", "20"}));
    ASSERT_TRUE(child.waitForLines(2, 5)) << child.err();
    unplug("iio:device0");
    EXPECT_EQ(child.wait(5), 1) << child.err();
    EXPECT_FALSE(child.timedOut());
    // The name file went with the folder, so the name in this message has to come from an earlier
    // read.
    EXPECT_NE(child.err().find("iio:device0 (opt3001) is gone"), std::string::npos) << child.err();
    EXPECT_TRUE(findSummary(child.err())) << child.err();
}

TEST_F(IioSource, WaitDeviceHoldsTheLevelAndFindsTheDeviceUnderAnotherNumber) {
    // The source is given by name, which stays the same when the device comes back as iio:device4;
    // the folder number does not.
    device("iio:device0", {{"name", "opt3001\n"}, {"in_illuminance_input", "15\n"}});
    alsprocess::ChildProcess child;
    ASSERT_TRUE(
            child.start(ALS_MONITOR_PATH, {"--source", "iio:opt3001", "--iio-root", mTree.path(),
                                           "--rate", "50", "--duration", "30", "--wait-device"}));
    ASSERT_TRUE(child.waitForLines(3, 5)) << child.err();
    unplug("iio:device0");
    // Readings go on at the held level while the device is gone.
    const size_t whenGone = child.outLines().size();
    // Ten more lines after the folder went show that output does not stall while there is nothing
    // to read.
    ASSERT_TRUE(child.waitForLines(whenGone + 10, 5)) << child.err();
    device("iio:device4", {{"name", "opt3001\n"}, {"in_illuminance_input", "900\n"}});
    // Until the new level shows, a reading at a time, each within its own bound.
    bool back = false;
    for (size_t seen = child.outLines().size(); !back && seen < whenGone + 2000; ++seen) {
        ASSERT_TRUE(child.waitForLines(seen + 1, 5)) << child.err();
        // Only the newest line is checked. If several arrive at once, none is missed for good,
        // because the level stays at 900 from then on. The leading space keeps a longer number
        // such as 1900 from matching.
        back = child.outLines().back().find(" 900 lux") != std::string::npos;
    }
    ASSERT_TRUE(back) << child.out();
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(5), 0) << child.err();

    std::vector<Reading> readings;
    ASSERT_TRUE(parseTextReadings(child.outLines(), &readings)) << child.out();
    size_t changes = 0;
    for (size_t i = 1; i < readings.size(); ++i) changes += readings[i].lux != readings[i - 1].lux;
    EXPECT_EQ(readings.front().lux, 15);
    EXPECT_EQ(readings.back().lux, 900);
    // Exactly one change means that the output went from 15 straight to 900; a drop to 0 during
    // the absence would make it 2.
    EXPECT_EQ(changes, 1u) << child.out();
    // One line when it went, one when it came back.
    int gone = 0, returned = 0;
    for (const std::string& line : ownLines(child.err())) {
        gone += line.find("is gone; holding 15 lux") != std::string::npos;
        returned += line.find("opt3001 is back as " + mTree.path() + "/iio:device4") !=
                    std::string::npos;
    }
    // Many polls fail while the device is away, so a count of one shows that the loss is reported
    // once and not per poll.
    EXPECT_EQ(gone, 1) << child.err();
    EXPECT_EQ(returned, 1) << child.err();
}

TEST_F(IioSource, WaitDeviceHoldsThroughAnAttributeThatIsNoFile) {
    // A directory where the value should be cannot be read; the level stands until the file
    // is back.
    device("iio:device0", {{"name", "opt3001\n"}, {"in_illuminance_input", "15\n"}});
    const std::string input = mTree.path() + "/iio:device0/in_illuminance_input";
    alsprocess::ChildProcess child;
    ASSERT_TRUE(
            child.start(ALS_MONITOR_PATH, {"--source", "iio", "--iio-root", mTree.path(), "--rate",
                                           "50", "--duration", "30", "--wait-device"}));
    ASSERT_TRUE(child.waitForLines(3, 5)) << child.err();
    std::filesystem::remove(input);
    // The device folder stays in place, so this is a fault of one attribute and not a lost device.
    // That is why the messages below differ from those for a device that was unplugged.
    std::filesystem::create_directory(input);
    const size_t held = child.outLines().size();
    ASSERT_TRUE(child.waitForLines(held + 10, 5)) << child.err();
    // The directory has to go first, as a regular file cannot be put in place of a directory that
    // still exists.
    std::filesystem::remove(input);
    mTree.replace("iio:device0/in_illuminance_input", "60\n");
    bool back = false;
    for (size_t seen = child.outLines().size(); !back && seen < held + 2000; ++seen) {
        ASSERT_TRUE(child.waitForLines(seen + 1, 5)) << child.err();
        back = child.outLines().back().find(" 60 lux") != std::string::npos;
    }
    ASSERT_TRUE(back) << child.out();
    child.sendSignal(SIGTERM);
    EXPECT_EQ(child.wait(5), 0) << child.err();
    int faults = 0, again = 0;
    for (const std::string& line : ownLines(child.err())) {
        faults += line.find("in_illuminance_input: not a regular file; holding 15 lux") !=
                  std::string::npos;
        again += line.find("iio:device0 reads again") != std::string::npos;
    }
    EXPECT_EQ(faults, 1) << child.err();
    EXPECT_EQ(again, 1) << child.err();
}

TEST_F(IioSource, AttributesThatAreNotFilesNeverBlockOrLeadOut) {
    // A pipe where the value should be would block a plain read for ever.
    device("iio:device0", {{"name", "fifo\n"}});
    // Opening a pipe for reading waits until a writer appears, and none ever does here.
    ASSERT_EQ(mkfifo((mTree.path() + "/iio:device0/in_illuminance_input").c_str(), 0600), 0);
    // A link to a file outside the tree is not followed.
    const std::string outside = mTree.write("outside/value", "999\n");
    device("iio:device1", {{"name", "link\n"}});
    // The target also lies under mTree, in a folder of its own, so what the link leads out of is
    // the device folder. It holds a valid number, so a refusal can only be due to the link.
    ASSERT_EQ(
            symlink(outside.c_str(), (mTree.path() + "/iio:device1/in_illuminance_input").c_str()),
            0);
    // The bare "iio" comes last to show that the search, too, takes neither device, rather than
    // hanging on the pipe or reading 999 through the link.
    for (const char* source : {"iio:fifo", "iio:link", "iio"}) {
        const RunResult r = run(source, {"--count", "1"});
        // Checked apart from the status so that a hang on the pipe shows up as what it is.
        EXPECT_FALSE(r.timedOut) << source;
        EXPECT_EQ(r.status, 2) << source << ": " << r.err;
        EXPECT_EQ(r.out, "") << source;
    }
}

}  // namespace
}  // namespace alsmontest
