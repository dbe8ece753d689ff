// The daemon's sampler: it samples only while some connection listens, and otherwise waits
// without a timeout; a control command's level reaches the service at once.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

#include "Daemon.h"
#include "Sampler.h"
#include "SensordSupport.h"
#include "Sources.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alstest::eventually;

std::unique_ptr<alsmon::LightSource> source(const std::string& sourceName) {
    std::unique_ptr<alsmon::LightSource> made;
    std::string error;
    EXPECT_EQ(0, alsd::makeSource(sourceName, alsd::SourceOptions(), &made, &error)) << error;
    return made;
}

TEST(SamplerTest, SamplesOnlyWhileSomeoneListens) {
    android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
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
    android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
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
    const uint64_t at = sampler.samples();
    ASSERT_TRUE(eventually([&] { return sampler.samples() >= at + 5; }));
    sampler.stop();
    EXPECT_EQ(2u, service->recordsSent()) << "one for each source, none for the repeats";
}

// On change, a level that a full channel lost is not published again by itself: the reader
// is sent it once it has read its channel.
TEST(SamplerTest, OnChangeAReaderWhoseChannelWasFullGetsTheCurrentLevelOnceItHasRead) {
    android::sp<alshost::HostSensorService> service = new alshost::HostSensorService();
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

// A command of the daemon's own user, and its answer, which may come from another thread.
std::string ask(alsd::Daemon& daemon, const std::string& command, bool mayOpenPaths = true) {
    auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = answer->get_future();
    daemon.control({command, mayOpenPaths ? geteuid() : 5061, mayOpenPaths, -1},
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
        daemon.control({c.command, kBecomes, true, -1},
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
