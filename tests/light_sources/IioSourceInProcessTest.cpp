// The iio source driven sample by sample on fake sysfs trees: a device that goes and comes
// back, reads that fail for a while, and the device's sampling frequency. Times are the ones
// passed to sample(), so nothing here waits on a clock.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IioSource.h"
#include "LightSource.h"

namespace alslight {
namespace {

namespace fs = std::filesystem;

// What the read seam does to the attribute file whose path ends with `suffix`: counts its
// reads, and fails the next `failures` of them with `errorNumber`.
struct ReadPlan {
    std::string suffix;
    int reads = 0;
    int failures = 0;
    int errorNumber = 0;
};
ReadPlan gPlan;

ssize_t plannedRead(int fd, void* buffer, size_t size, off_t offset) {
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    const std::string path = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    const std::string& suffix = gPlan.suffix;
    if (!suffix.empty() && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        if (gPlan.failures > 0) {
            ++gPlan.reads;
            --gPlan.failures;
            errno = gPlan.errorNumber;
            return -1;
        }
        // A value is read in one call, so each call is one read of the sensor.
        ++gPlan.reads;
        return ::pread(fd, buffer, size, offset);
    }
    return ::pread(fd, buffer, size, offset);
}

class IioInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "als-iio-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mRoot = pattern;
        gPlan = ReadPlan{};
        mPrevious = setIioReadCall(plannedRead);
    }

    void TearDown() override {
        setIioReadCall(mPrevious);
        std::error_code ignored;
        fs::remove_all(mRoot, ignored);
    }

    // A new file in the place of the old one, as a tree that replaces its files makes.
    void write(const std::string& relative, const std::string& content) {
        const fs::path full = fs::path(mRoot) / relative;
        fs::create_directories(full.parent_path());
        const fs::path next = full.string() + ".next";
        std::ofstream(next) << content;
        fs::rename(next, full);
    }

    // The same file with a new content, as sysfs shows a new value.
    void rewrite(const std::string& relative, const std::string& content) {
        std::ofstream(fs::path(mRoot) / relative, std::ios::trunc) << content;
    }

    // The raw layout: a count with the type's scale and offset, three files to read.
    void rawSensor(const std::string& folder, const std::string& name, int raw) {
        write(folder + "/name", name + "\n");
        write(folder + "/in_illuminance_raw", std::to_string(raw) + "\n");
        write(folder + "/in_illuminance_scale", "0.500000\n");
        write(folder + "/in_illuminance_offset", "0\n");
    }

    void lightSensor(const std::string& folder, const std::string& name, int lux,
                     const std::string& input = "in_illuminance_input") {
        write(folder + "/name", name + "\n");
        write(folder + "/" + input, std::to_string(lux) + "\n");
    }

    std::unique_ptr<LightSource> make(const std::string& sourceName, bool hold) {
        SourceSettings settings;
        settings.iioRoot = mRoot;
        settings.holdThroughLoss = hold;
        std::unique_ptr<LightSource> source;
        std::string error;
        EXPECT_EQ(makeLightSource(sourceName, settings, &source, &error), 0)
                << sourceName << ": " << error;
        return source;
    }

    // One sample's answer.
    struct Answer {
        int result;
        double lux;
        std::string note;
    };
    // As a sampling loop does: what the source's watch reported is handed to it first.
    static Answer sample(LightSource* source, uint64_t index, double timeS) {
        pollfd watch{source->changeFd(), POLLIN, 0};
        if (watch.fd >= 0 && poll(&watch, 1, 0) == 1) source->filesChanged();
        Answer a{0, -1, ""};
        a.result = source->sample(index, timeS, &a.lux, &a.note);
        return a;
    }

    std::string mRoot;
    IioReadCall mPrevious = nullptr;
};

TEST_F(IioInProcess, ADeviceThatGoesIsHeldAndFoundAgainByItsName) {
    struct Case {
        const char* what;
        std::string sourceName;  // below the root's iio:device0, named opt3001
        const char* backAs;
    };
    const std::vector<Case> cases = {
            {"by name, back under another number", "iio:opt3001", "iio:device3"},
            {"by folder, back under another number", "iio:iio:device0", "iio:device3"},
            {"by path, back under another number", "iio:" + mRoot + "/iio:device0", "iio:device3"},
            {"by name, back under the same number", "iio:opt3001", "iio:device0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mRoot + "/iio:device0");
        fs::remove_all(mRoot + "/iio:device3");
        lightSensor("iio:device0", "opt3001", 15);
        // Another light sensor, found first when looking by folder order alone.
        lightSensor("iio:device1", "tsl2563", 5);
        std::unique_ptr<LightSource> source = make(c.sourceName, true);
        ASSERT_TRUE(source);
        Answer a = sample(source.get(), 0, 0.0);
        EXPECT_EQ(a.result, LightSource::kLevel);
        EXPECT_EQ(a.lux, 15);
        EXPECT_EQ(a.note, "");

        fs::remove_all(mRoot + "/iio:device0");
        a = sample(source.get(), 1, 0.2);
        EXPECT_EQ(a.result, LightSource::kLevel);
        EXPECT_EQ(a.lux, 15);
        EXPECT_NE(a.note.find("iio:device0 (opt3001) is gone; holding 15 lux"), std::string::npos)
                << a.note;
        // Reported once: the samples after it hold quietly.
        for (uint64_t i = 2; i < 5; ++i) {
            a = sample(source.get(), i, i * 0.2);
            EXPECT_EQ(a.result, LightSource::kLevel);
            EXPECT_EQ(a.lux, 15);
            EXPECT_EQ(a.note, "");
        }

        lightSensor(c.backAs, "opt3001", 700);
        a = sample(source.get(), 5, 1.0);
        EXPECT_EQ(a.result, LightSource::kLevel);
        EXPECT_EQ(a.lux, 700);
        EXPECT_EQ(a.note, "iio: device opt3001 is back as " + mRoot + "/" + c.backAs);
        write(std::string(c.backAs) + "/in_illuminance_input", "701\n");
        a = sample(source.get(), 6, 1.2);
        EXPECT_EQ(a.lux, 701);
        EXPECT_EQ(a.note, "");
        EXPECT_NE(source->describe().find(c.backAs), std::string::npos) << source->describe();
    }
}

// The line that says the device is back comes with the sample that found it, whatever its
// first read gives: a read that fails for a moment holds the level, and would otherwise leave
// the device reported gone for good.
TEST_F(IioInProcess, ADeviceFoundAgainIsSaidBackThoughItsFirstReadFails) {
    struct Case {
        const char* what;
        int errorNumber;
        const char* alsoSaid;  // besides the device being back; "" for nothing
    };
    const std::vector<Case> cases = {
            {"a transient error", EIO, ""},
            {"an error that is not", EACCES, "; holding 15 lux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(mRoot + "/iio:device0");
        fs::remove_all(mRoot + "/iio:device3");
        lightSensor("iio:device0", "opt3001", 15);
        std::unique_ptr<LightSource> source = make("iio:opt3001", true);
        ASSERT_TRUE(source);
        EXPECT_EQ(sample(source.get(), 0, 0.0).lux, 15);
        fs::remove_all(mRoot + "/iio:device0");
        EXPECT_NE(sample(source.get(), 1, 0.2).note.find("is gone"), std::string::npos);

        lightSensor("iio:device3", "opt3001", 700);
        gPlan = ReadPlan{"iio:device3/in_illuminance_input", 0, 1, c.errorNumber};
        Answer a = sample(source.get(), 2, 0.4);
        EXPECT_EQ(a.result, LightSource::kLevel);
        EXPECT_EQ(a.lux, 15);
        EXPECT_EQ(a.note.rfind("iio: device opt3001 is back as " + mRoot + "/iio:device3", 0), 0u)
                << a.note;
        if (*c.alsoSaid != '\0') {
            EXPECT_NE(a.note.find(c.alsoSaid), std::string::npos) << a.note;
        } else {
            EXPECT_EQ(a.note, "iio: device opt3001 is back as " + mRoot + "/iio:device3");
        }
        a = sample(source.get(), 3, 0.6);
        EXPECT_EQ(a.lux, 700);
        EXPECT_EQ(gPlan.reads, 2);
    }
}

TEST_F(IioInProcess, ADeviceThatGoesEndsTheSourceWithoutHold) {
    lightSensor("iio:device0", "opt3001", 15);
    std::unique_ptr<LightSource> source = make("iio:opt3001", false);
    ASSERT_TRUE(source);
    EXPECT_EQ(sample(source.get(), 0, 0.0).lux, 15);
    fs::remove_all(mRoot + "/iio:device0");
    // Even when the same name is there again at once.
    lightSensor("iio:device3", "opt3001", 700);
    const Answer a = sample(source.get(), 1, 0.2);
    EXPECT_EQ(a.result, LightSource::kFault);
    EXPECT_NE(a.note.find("iio: device " + mRoot + "/iio:device0 (opt3001) is gone"),
              std::string::npos)
            << a.note;
}

TEST_F(IioInProcess, FailedReadsHoldTheLevelUntilTheyPersist) {
    // Per sample: H held, N held with a line about it, F fault, L the new level, R the new
    // level with a line saying the device reads again.
    struct Case {
        int errorNumber;
        int failures;
        bool hold;
        const char* answers;
    };
    const Case cases[] = {
            {EIO, 2, false, "HHL"},       {EAGAIN, 2, false, "HHL"}, {ETIMEDOUT, 2, false, "HHL"},
            {ETIMEDOUT, 3, false, "HHF"}, {EIO, 5, true, "HHNHHR"},  {EACCES, 1, false, "F"},
            {EACCES, 2, true, "NHR"},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(std::strerror(c.errorNumber)) + " x" +
                                 std::to_string(c.failures) + (c.hold ? ", held" : "");
        SCOPED_TRACE(what);
        fs::remove_all(mRoot + "/iio:device0");
        lightSensor("iio:device0", "opt3001", 15);
        std::unique_ptr<LightSource> source = make("iio", c.hold);
        ASSERT_TRUE(source);
        write("iio:device0/in_illuminance_input", "40\n");
        gPlan = ReadPlan{"/iio:device0/in_illuminance_input", 0, c.failures, c.errorNumber};
        const std::string answers = c.answers;
        for (size_t i = 0; i < answers.size(); ++i) {
            const Answer a = sample(source.get(), i, i * 0.2);
            const char kind = answers[i];
            SCOPED_TRACE("sample " + std::to_string(i) + ", expected " + kind);
            if (kind == 'F') {
                EXPECT_EQ(a.result, LightSource::kFault);
                EXPECT_NE(a.note.find("in_illuminance_input: cannot read: " +
                                      std::string(std::strerror(c.errorNumber))),
                          std::string::npos)
                        << a.note;
                if (c.errorNumber != EACCES) {
                    EXPECT_NE(a.note.find("(3 times in a row)"), std::string::npos) << a.note;
                }
                break;
            }
            EXPECT_EQ(a.result, LightSource::kLevel);
            EXPECT_EQ(a.lux, kind == 'L' || kind == 'R' ? 40 : 15);
            if (kind == 'N') {
                EXPECT_NE(a.note.find("cannot read: " + std::string(std::strerror(c.errorNumber))),
                          std::string::npos)
                        << a.note;
                EXPECT_NE(a.note.find("holding 15 lux"), std::string::npos) << a.note;
            } else if (kind == 'R') {
                EXPECT_EQ(a.note, "iio: " + mRoot + "/iio:device0 reads again");
            } else {
                EXPECT_EQ(a.note, "");
            }
        }
        // Every sample read once more: a failure is tried again at the next sample, no sooner.
        EXPECT_EQ(gPlan.reads, static_cast<int>(answers.size()));
    }
}

TEST_F(IioInProcess, NeverReadsFasterThanTheStatedSamplingFrequency) {
    struct Case {
        const char* what;
        std::string channel;  // whose input gives the level
        std::vector<std::pair<std::string, std::string>> attributes;
        std::vector<double> times;
        int reads;  // of the level's attribute, the read when the source is made included
    };
    const std::string unindexed = "in_illuminance", indexed = "in_illuminance0";
    const std::vector<Case> cases = {
            {"no frequency: every sample", unindexed, {}, {0, 0.01, 0.02, 0.03}, 5},
            {"10 Hz",
             unindexed,
             {{"in_illuminance_sampling_frequency", "10\n"}},
             {0, 0.05, 0.099, 0.1, 0.15, 0.2},
             3},
            {"the device's 2 Hz",
             unindexed,
             {{"sampling_frequency", "2.000000\n"}},
             {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0},
             3},
            {"channel's own 4 Hz",
             indexed,
             {{"in_illuminance0_sampling_frequency", "4\n"}},
             {0, 0.2, 0.25, 0.3, 0.5},
             3},
            {"the type's 4 Hz, shared with channel 0",
             indexed,
             {{"in_illuminance_sampling_frequency", "4\n"}},
             {0, 0.2, 0.25, 0.3, 0.5},
             3},
            {"the inputs' 4 Hz", indexed, {{"in_sampling_frequency", "4\n"}}, {0, 0.2, 0.25}, 2},
            {"channel's own 4 Hz before the device's 1 Hz",
             indexed,
             {{"in_illuminance0_sampling_frequency", "4\n"}, {"sampling_frequency", "1\n"}},
             {0, 0.2, 0.25, 0.3, 0.5},
             3},
            {"another channel's 1 Hz states nothing for channel 0",
             indexed,
             {{"in_illuminance1_sampling_frequency", "1\n"}},
             {0, 0.01},
             3},
            {"0 Hz states nothing", unindexed, {{"sampling_frequency", "0\n"}}, {0, 0.01}, 3},
            {"a word states nothing", unindexed, {{"sampling_frequency", "fast\n"}}, {0, 0.01}, 3},
            // A time before the last read starts over.
            {"1 Hz, time going back",
             unindexed,
             {{"sampling_frequency", "1\n"}},
             {0, 0.5, 1.0, 0.2, 0.4},
             3},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "iio:device" + std::to_string(n++);
        const std::string input = c.channel + "_input";
        lightSensor(folder, "sensor" + std::to_string(n), 0, input);
        for (const auto& [name, value] : c.attributes) write(folder + "/" + name, value);
        std::unique_ptr<LightSource> source = make("iio:" + folder, false);
        ASSERT_TRUE(source);
        gPlan = ReadPlan{"/" + folder + "/" + input};
        int readsSeen = 0;
        double held = 0;
        for (size_t i = 0; i < c.times.size(); ++i) {
            // A new level before each sample: a sample shows it only when it reads.
            const int level = static_cast<int>(i) + 1;
            write(folder + "/" + input, std::to_string(level) + "\n");
            const Answer a = sample(source.get(), i, c.times[i]);
            ASSERT_EQ(a.result, LightSource::kLevel);
            if (gPlan.reads > readsSeen) held = level;
            readsSeen = gPlan.reads;
            EXPECT_EQ(a.lux, held) << "at " << c.times[i] << " s";
        }
        EXPECT_EQ(gPlan.reads + 1, c.reads);
    }
}

// Descriptors this process holds.
int descriptorCount() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(IioInProcess, ReadsItsOpenFilesAfreshAndOpensThemAgainOnlyAfterAnError) {
    rawSensor("iio:device0", "veml6030", 100);
    std::unique_ptr<LightSource> source = make("iio", false);
    ASSERT_TRUE(source);
    EXPECT_EQ(sample(source.get(), 0, 0.0).lux, 50);
    // A new value in the same file: each sample reads it from its start.
    for (const int raw : {300, 7, 12345}) {
        rewrite("iio:device0/in_illuminance_raw", std::to_string(raw) + "\n");
        EXPECT_EQ(sample(source.get(), 1, 0.2).lux, raw * 0.5) << raw;
    }

    // The file moved aside, and another put in its place: the source reads the one it holds,
    // as it opens nothing again while its reads work.
    rewrite("iio:device0/in_illuminance_raw", "300\n");
    fs::rename(mRoot + "/iio:device0/in_illuminance_raw", mRoot + "/iio:device0/kept");
    write("iio:device0/in_illuminance_raw", "1000\n");
    EXPECT_EQ(sample(source.get(), 2, 0.4).lux, 150);
    // A failed read of that file: the level stands, and the next sample opens the name again.
    gPlan = ReadPlan{"/iio:device0/kept", 0, 1, EIO};
    Answer a = sample(source.get(), 3, 0.6);
    EXPECT_EQ(a.result, LightSource::kLevel);
    EXPECT_EQ(a.lux, 150);
    EXPECT_EQ(gPlan.reads, 1);
    a = sample(source.get(), 4, 0.8);
    EXPECT_EQ(a.lux, 500);
    EXPECT_EQ(gPlan.reads, 1) << "the file that failed was read again";

    // A file replaced with nothing else holding it is opened again too: sysfs never does
    // that, trees that stand in for it do.
    write("iio:device0/in_illuminance_raw", "2000\n");
    EXPECT_EQ(sample(source.get(), 5, 1.0).lux, 1000);
}

TEST_F(IioInProcess, HoldsADescriptorPerFileWhileTheDeviceIsThereAndOnlyItsWatchOnceItIsGone) {
    const int baseline = descriptorCount();
    rawSensor("iio:device0", "veml6030", 100);
    std::unique_ptr<LightSource> source = make("iio:veml6030", true);
    ASSERT_TRUE(source);
    // The device's folder, its count, scale and offset, and the watch on the folder, which
    // the source keeps for its whole life.
    const int open = baseline + 5;
    const int gone = baseline + 1;
    EXPECT_EQ(descriptorCount(), open);

    uint64_t index = 0;
    std::string folder = "iio:device0";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < 100; ++i, ++index) {
            if (i % 10 == 0) rewrite(folder + "/in_illuminance_raw", std::to_string(i) + "\n");
            // Now and then a read fails, and the file is opened again.
            if (i % 25 == 0) gPlan = ReadPlan{"/" + folder + "/in_illuminance_raw", 0, 1, EIO};
            const Answer a = sample(source.get(), index, index * 0.2);
            ASSERT_EQ(a.result, LightSource::kLevel) << a.note;
        }
        EXPECT_EQ(descriptorCount(), open);

        // Lost: nothing of it is held. Found again under another number: its files again.
        fs::remove_all(mRoot + "/" + folder);
        Answer a = sample(source.get(), index, index * 0.2);
        ++index;
        EXPECT_NE(a.note.find("is gone"), std::string::npos) << a.note;
        EXPECT_EQ(descriptorCount(), gone);
        folder = "iio:device" + std::to_string(round % 3 + 1);
        rawSensor(folder, "veml6030", 40);
        a = sample(source.get(), index, index * 0.2);
        ++index;
        EXPECT_EQ(a.lux, 20);
        EXPECT_NE(a.note.find("is back as"), std::string::npos) << a.note;
        EXPECT_EQ(descriptorCount(), open);
    }
    source.reset();
    EXPECT_EQ(descriptorCount(), baseline);
}

// Stand-ins for sysfs (umockdev) say their files are on sysfs and change a value by renaming a
// new file over the old. The source keeps its files open and checks none of them at a sample;
// its folder's watch fires on the rename, and the next sample reads the new file. A value
// written in place, as sysfs shows one, fires nothing and is read as ever.
long sysfsMagic(int) { return static_cast<long>(0x62656572); }  // SYSFS_MAGIC

TEST_F(IioInProcess, OnATreeThatSaysSysfsAFileRenamedOverItIsReadByTheNextSample) {
    const IioFileSystemCall previous = setIioFileSystemCall(sysfsMagic);
    struct Restore {
        IioFileSystemCall call;
        ~Restore() { setIioFileSystemCall(call); }
    } restore{previous};
    lightSensor("iio:device0", "opt3001", 100);
    std::unique_ptr<LightSource> source = make("iio", false);
    ASSERT_TRUE(source);
    const int watch = source->changeFd();
    ASSERT_GE(watch, 0);
    const auto fired = [watch] {
        pollfd p{watch, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    };
    gPlan = ReadPlan{"/iio:device0/in_illuminance_input"};
    EXPECT_EQ(sample(source.get(), 0, 0.0).lux, 100);

    uint64_t index = 1;
    // At 20 samples/s, well inside the second after the last check of the files.
    for (const int lux : {200, 300, 300, 7}) {
        SCOPED_TRACE(lux);
        write("iio:device0/in_illuminance_input", std::to_string(lux) + "\n");
        ASSERT_TRUE(fired()) << "the rename went unseen";
        source->filesChanged();  // as a sampling loop does once the watch fires
        EXPECT_FALSE(fired()) << "the events were left to fire again";
        EXPECT_EQ(sample(source.get(), index, static_cast<double>(index) / 20).lux, lux);
        ++index;
    }
    // In place: nothing fires, and the file held is read afresh.
    rewrite("iio:device0/in_illuminance_input", "55\n");
    EXPECT_FALSE(fired());
    EXPECT_EQ(sample(source.get(), index, static_cast<double>(index) / 20).lux, 55);
    EXPECT_EQ(gPlan.reads, 6) << "one read a sample, of the file held or its new one";
}

}  // namespace
}  // namespace alslight
