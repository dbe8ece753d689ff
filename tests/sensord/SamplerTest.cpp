// The daemon's sampler: it samples only while some connection listens, and otherwise waits
// without a timeout; a control command's level reaches the service at once.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>

#include "Daemon.h"
#include "IioSource.h"
#include "Sampler.h"
#include "SensordSupport.h"
#include "Sources.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alstest::eventually;

std::unique_ptr<alslight::LightSource> source(const std::string& sourceName) {
    std::unique_ptr<alslight::LightSource> made;
    std::string error;
    EXPECT_EQ(0, alsd::makeSource(sourceName, alsd::SourceOptions(), &made, &error)) << error;
    return made;
}

TEST(SamplerTest, SamplesOnlyWhileSomeoneListens) {
    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    alsd::Sampler sampler(service, 1000.0, false, nullptr);
    sampler.setSource(source("const:42"));
    sampler.start();
    ASSERT_TRUE(eventually([&] { return sampler.idle(); }));
    EXPECT_EQ(0u, sampler.samples()) << "nobody listens yet";

    sampler.setListeners(1);
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= 3; }));
    EXPECT_EQ(42.0f, service->currentLevel().value_or(-1));

    sampler.setListeners(0);
    ASSERT_TRUE(eventually([&] { return sampler.idle(); }));
    // Idle means waiting without a timeout: nothing is taken until a listener comes.
    const uint64_t taken = sampler.samples();
    sampler.setSource(source("const:43"));
    EXPECT_TRUE(sampler.idle());
    EXPECT_EQ(taken, sampler.samples());
    sampler.stop();
}

TEST(SamplerTest, OnChangePublishesOnlyNewWholeLevels) {
    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    service->setDeliverOnEnable(false);
    android::sp<android::ISensorEventConnection> connection =
            service->createSensorEventConnection(android::String16());
    connection->enableDisable(1, true, 0);
    alsd::Sampler sampler(service, 1000.0, true, nullptr);
    sampler.setSource(source("const:42.2"));
    sampler.setListeners(1);
    sampler.start();
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= 5; }));
    sampler.setSource(source("const:42.4"));  // the same whole level: a source change resends
    uint64_t at = sampler.samples();
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= at + 5; }));
    EXPECT_EQ(2u, service->recordsSent()) << "one for each source, none for the repeats";
    // As set LUX does: the level goes out as the source changes, and the new source's first
    // sample does not send it again.
    sampler.setSource(source("const:50"), 50.0);
    EXPECT_EQ(3u, service->recordsSent());
    at = sampler.samples();
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= at + 5; }));
    sampler.stop();
    EXPECT_EQ(3u, service->recordsSent()) << "a set level is sent once";
}

// On change, a level that a full channel lost is not published again by itself: the reader
// is sent it once it has read its channel.
TEST(SamplerTest, OnChangeAReaderWhoseChannelWasFullGetsTheCurrentLevelOnceItHasRead) {
    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    service->setDeliverOnEnable(false);
    service->setChannelSendBuffer(alsd::kChannelSendBufferBytes);
    android::sp<android::ISensorEventConnection> connection =
            service->createSensorEventConnection(android::String16());
    connection->enableDisable(1, true, 0);
    for (int i = 0; i < 100; ++i) service->publish(7.0f);
    ASSERT_GT(service->recordsDropped(), 0u) << "the channel never filled";
    alsd::Sampler sampler(service, 1000.0, true, nullptr);
    sampler.setSource(source("const:42"));
    sampler.setListeners(1);
    sampler.start();
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= 5; }));

    std::vector<float> levels;
    EXPECT_TRUE(eventually([&] {
        ASensorEvent event{};
        while (recv(connection->getChannelFd(), &event, sizeof(event), MSG_DONTWAIT) ==
               static_cast<ssize_t>(sizeof(event))) {
            levels.push_back(event.light);
        }
        return !levels.empty() && levels.back() == 42.0f;
    })) << "the level lost to the full channel never came";
    sampler.stop();
    EXPECT_EQ(1, std::count(levels.begin(), levels.end(), 42.0f));
    EXPECT_EQ(levels.size() - 1,
              static_cast<size_t>(std::count(levels.begin(), levels.end(), 7.0f)));
}

// A level the test sets while the sampler reads it.
class SetLevel : public alslight::LightSource {
public:
    explicit SetLevel(std::shared_ptr<std::atomic<double>> level) : mLevel(std::move(level)) {}
    std::string describe() const override { return "a level the test sets"; }
    int sample(uint64_t, double, double* lux, std::string*) override {
        *lux = mLevel->load();
        return kLevel;
    }

private:
    std::shared_ptr<std::atomic<double>> mLevel;
};

// Until the sampler has taken `count` samples more than it had.
bool samplesPass(const alsd::Sampler& sampler, uint64_t count) {
    const uint64_t from = sampler.samples();
    return eventually([&] { return sampler.samples() >= from + count; });
}

TEST(WholeLuxTest, LevelsAreRoundedHalfUpAsTheLibraryRoundsThem) {
    const struct {
        double level;
        int32_t whole;
    } cases[] = {
            {0.0, 0},
            {0.49, 0},
            {0.5, 1},
            {41.5, 42},
            {42.4999, 42},
            {42.5, 43},
            {-0.7, 0},
            {-5.0, 0},
            {-1e300, 0},
            {std::nan(""), 0},
            {2147483646.4, 2147483646},
            {2147483647.0, INT32_MAX},
            {1e30, INT32_MAX},
            {HUGE_VAL, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(c.whole, alshost::wholeLux(c.level)) << c.level;
}

// On change, each channel is sent a level only when its whole lux differs from the last one
// that channel was sent, and the current one whenever it is enabled, again or for the first
// time. Every sample goes on being taken.
TEST(SamplerTest, OnChangeEachChannelGetsEachWholeLevelOnceAndTheCurrentOneOnEveryEnable) {
    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    const auto level = std::make_shared<std::atomic<double>>(42.2);
    const auto first = service->createSensorEventConnection(android::String16());
    const auto second = service->createSensorEventConnection(android::String16());
    const int firstFd = first->getChannelFd(), secondFd = second->getChannelFd();
    first->enableDisable(1, true, 0);
    alsd::Sampler sampler(service, 1000.0, true, nullptr);
    sampler.setSource(std::make_unique<SetLevel>(level));
    sampler.setListeners(1);
    sampler.start();
    ASSERT_TRUE(samplesPass(sampler, 10));
    EXPECT_EQ(std::vector<float>{42.2f}, drainLevels(firstFd)) << "steady light: one record";

    second->enableDisable(1, true, 0);
    sampler.setListeners(2);
    EXPECT_EQ(std::vector<float>{42.2f}, drainLevels(secondFd)) << "a new channel, at once";

    struct Step {
        double level;
        std::vector<float> sent;  // to each channel
    };
    const Step steps[] = {
            {42.4, {}},                                         // the same whole lux, 42
            {42.5, {42.5f}},                                    // 43: half up
            {42.9, {}},      {40.0, {40.0f}}, {-3.0, {-3.0f}},  // 0: a negative level is 0 lux
            {0.3, {}},
    };
    for (const Step& step : steps) {
        level->store(step.level);
        ASSERT_TRUE(samplesPass(sampler, 10));
        EXPECT_EQ(step.sent, drainLevels(firstFd)) << "first channel at " << step.level;
        EXPECT_EQ(step.sent, drainLevels(secondFd)) << "second channel at " << step.level;
    }

    // Enabled again, it is sent the current level at once, though it was sent that whole lux.
    second->enableDisable(1, false, 0);
    second->enableDisable(1, true, 0);
    EXPECT_EQ(std::vector<float>{0.3f}, drainLevels(secondFd));
    ASSERT_TRUE(samplesPass(sampler, 10));
    EXPECT_TRUE(drainLevels(secondFd).empty());
    EXPECT_TRUE(drainLevels(firstFd).empty());
    sampler.stop();
}

TEST(SamplerTest, EverySampleSendsEachSampleToEachChannel) {
    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    const auto level = std::make_shared<std::atomic<double>>(42.2);
    const auto connection = service->createSensorEventConnection(android::String16());
    connection->enableDisable(1, true, 0);
    alsd::Sampler sampler(service, 1000.0, false, nullptr);
    sampler.setSource(std::make_unique<SetLevel>(level));
    sampler.setListeners(1);
    sampler.start();
    ASSERT_TRUE(samplesPass(sampler, 10));
    sampler.stop();
    const std::vector<float> levels = drainLevels(connection->getChannelFd());
    EXPECT_GE(levels.size(), 10u);
    EXPECT_EQ(levels.size(), static_cast<size_t>(std::count(levels.begin(), levels.end(), 42.2f)));
}

// A sampler that stopped for want of listeners holds no level for the next one: the level an
// enable is sent is read from the source once it listens, never the one from before it
// stopped. Either way of delivery.
TEST(SamplerTest, AnEnableAfterTheSamplerStoppedIsSentALevelReadThen) {
    for (const bool onChange : {true, false}) {
        SCOPED_TRACE(onChange ? "on change" : "every sample");
        android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
        const auto level = std::make_shared<std::atomic<double>>(100.0);
        alsd::Sampler sampler(service, 1000.0, onChange, nullptr);
        sampler.setSource(std::make_unique<SetLevel>(level));
        sampler.start();
        const auto before = service->createSensorEventConnection(android::String16());
        before->enableDisable(1, true, 0);
        sampler.setListeners(1);
        ASSERT_TRUE(eventually([&] { return !drainLevels(before->getChannelFd()).empty(); }));
        before->enableDisable(1, false, 0);
        sampler.setListeners(0);
        ASSERT_TRUE(eventually([&] { return sampler.idle(); }));

        level->store(250.0);
        const auto after = service->createSensorEventConnection(android::String16());
        after->enableDisable(1, true, 0);
        sampler.setListeners(1);
        std::vector<float> levels;
        ASSERT_TRUE(eventually([&] {
            levels = drainLevels(after->getChannelFd());
            return !levels.empty();
        })) << "no level after the enable";
        EXPECT_EQ(250.0f, levels.front()) << "the first level was kept from before";
        sampler.stop();
    }
}

// A tree that says it is sysfs, as umockdev's does, whose value is changed by renaming a new
// file over the old: the sampler waits on the source's watch beside its own wake-up, and the
// next sample after the rename reads the new file, where a check of the files once a second
// would read it up to 50 samples late.
long sysfsMagic(int) { return static_cast<long>(0x62656572); }  // SYSFS_MAGIC

TEST(SamplerTest, AFileRenamedOverTheDevicesValueIsReadByTheNextSample) {
    TempDir dir;
    const std::string device = dir.path() + "/iio:device0";
    ASSERT_EQ(0, mkdir(device.c_str(), 0755));
    const auto replace = [&](const std::string& name, const std::string& value) {
        const std::string next = device + "/." + name + ".next";
        std::ofstream(next) << value;
        return rename(next.c_str(), (device + "/" + name).c_str()) == 0;
    };
    ASSERT_TRUE(replace("name", "opt3001\n"));
    ASSERT_TRUE(replace("in_illuminance_input", "100\n"));
    const alslight::IioFileSystemCall previous = alslight::setIioFileSystemCall(sysfsMagic);
    alsd::SourceOptions options;
    options.iioRoot = dir.path();
    std::unique_ptr<alslight::LightSource> iio;
    std::string error;
    ASSERT_EQ(0, alsd::makeSource("iio", options, &iio, &error)) << error;

    android::sp<alstest::TestSensorService> service = new alstest::TestSensorService();
    const auto connection = service->createSensorEventConnection(android::String16());
    connection->enableDisable(1, true, 0);
    alsd::Sampler sampler(service, 50.0, true, nullptr);
    sampler.setSource(std::move(iio));
    sampler.setListeners(1);
    sampler.start();
    ASSERT_TRUE(eventually([&] { return service->currentLevel() == 100.0f; }));
    for (const int lux : {200, 300, 40}) {
        SCOPED_TRACE(lux);
        ASSERT_TRUE(samplesPass(sampler, 3));
        const uint64_t before = sampler.samples();
        ASSERT_TRUE(replace("in_illuminance_input", std::to_string(lux) + "\n"));
        uint64_t taken = 0;
        // The count first: a sample that has published may not have counted itself yet.
        ASSERT_TRUE(eventually([&] {
            taken = sampler.samples();
            return service->currentLevel() == static_cast<float>(lux);
        }));
        // The sample under way at the rename, and the next one.
        EXPECT_LE(taken, before + 2) << "read " << taken - before << " samples after the rename";
    }
    sampler.stop();
    alslight::setIioFileSystemCall(previous);
}

// A command of the daemon's own user, and its answer, which may come from another thread.
std::string ask(alsd::Daemon& daemon, const std::string& command, bool mayOpenPaths = true) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = answer->get_future();
    daemon.control(
            {command, mayOpenPaths ? geteuid() : 5061, mayOpenPaths, android::base::unique_fd()},
            [answer](std::string text) { answer->set_value(std::move(text)); });
    return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? future.get()
                                                                                  : "no answer";
}

TEST(DaemonControlTest, CommandsAreCheckedAndAnswered) {
    TempDir dir;
    alsd::DaemonOptions options;
    options.socket = dir.path() + "/sensorservice";
    options.source = "const:1";
    options.sources.iioRoot = dir.path();
    LogLines log;
    alsd::Daemon daemon(options, log.sink());
    std::string error;
    ASSERT_EQ(0, daemon.start(&error)) << error;

    struct Case {
        std::string command;
        std::string replyStart;
        bool mayOpenPaths = true;
    };
    const Case cases[] = {
            {"set 250", "ok\nsource constant 250 lux\n"},
            {"source const:3", "ok\nsource constant 3 lux\n"},
            {"source moon", "error: --source: unknown source \"moon\""},
            {"set -1", "error: --source const:LUX: \"-1\" is not a level"},
            {"set", "error: set needs LUX"},
            {"hangup", "ok\nhung-up 0\n"},
            {"hangup now", "error: unknown command"},
            {"status",
             "ok\nclients 0\nsessions 0\nenabled 0\nlevel 250\nsource constant 3 lux\nsent 0\n"
             "dropped 0\nqueued 0\n"},
            {"status a b", "error: too many words"},
            {"", "error: unknown command"},
            // Named files and device paths are opened with the daemon's rights, so only for
            // its own user and root.
            {"source trace:" + dir.path() + "/none.csv",
             "error: trace " + dir.path() + "/none.csv: cannot open: No such file"},
            {"source trace:/etc/hostname",
             "error: uid 5061 may not have the daemon open a file by its name", false},
            {"source iio:/sys/bus/iio/devices/iio:device0",
             "error: uid 5061 may not have the daemon open a device by its path", false},
            // A device name is looked for under the daemon's own folder.
            {"source iio:opt3001", "error: iio: no device \"opt3001\" under", false},
    };
    for (const Case& c : cases) {
        const std::string reply = ask(daemon, c.command, c.mayOpenPaths);
        EXPECT_EQ(0u, reply.rfind(c.replyStart, 0)) << c.command << " answered:\n" << reply;
    }
    daemon.stop();
}

// A daemon started as root serves before it drops to its --user: until then a peer of that
// user, which the daemon counts as its own, still has no file opened by its name with root's
// rights, nor a device by its path.
TEST(DaemonControlTest, NamesAreOpenedOnlyWithTheRightsOfThePeerThatGaveThem) {
    constexpr uid_t kBecomes = 5061;  // the --user the daemon is to drop to
    if (geteuid() == kBecomes) GTEST_SKIP() << "runs as the uid it stands in for";
    TempDir dir;
    const std::string trace = dir.path() + "/own.csv";
    {
        std::FILE* file = std::fopen(trace.c_str(), "w");
        ASSERT_NE(nullptr, file);
        std::fputs("0,10\n100,20\n", file);
        std::fclose(file);
    }
    alsd::DaemonOptions options;
    options.socket = dir.path() + "/sensorservice";
    options.source = "const:1";
    options.sources.iioRoot = dir.path();
    options.access.ownUid = kBecomes;
    LogLines log;
    alsd::Daemon daemon(options, log.sink());
    std::string error;
    ASSERT_EQ(0, daemon.start(&error)) << error;
    struct Case {
        std::string command;
        std::string replyStart;
    };
    const Case cases[] = {
            {"source trace:" + trace,
             "error: uid 5061 may not have the daemon open a file by its name"},
            {"source iio:" + dir.path(),
             "error: uid 5061 may not have the daemon open a device by its path"},
    };
    for (const Case& c : cases) {
        auto answer = std::make_shared<std::promise<std::string>>();
        std::future<std::string> future = answer->get_future();
        // As the front end hands on a command of the daemon's own user.
        daemon.control({c.command, kBecomes, true, android::base::unique_fd()},
                       [answer](std::string text) { answer->set_value(std::move(text)); });
        ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(30)));
        const std::string reply = future.get();
        EXPECT_EQ(0u, reply.rfind(c.replyStart, 0)) << c.command << " answered:\n" << reply;
    }
    EXPECT_EQ("constant 1 lux", daemon.sampler().sourceDescription());
    // The same names, given by the one whose rights the daemon holds, are opened.
    EXPECT_EQ(0u, ask(daemon, "source trace:" + trace).rfind("ok\nsource trace " + trace, 0));
    daemon.stop();
}

}  // namespace
}  // namespace sensordtest
