// The daemon's sampler: it samples only while some connection listens, and otherwise waits
// without a timeout; a control command's level reaches the service at once.
#include <sys/socket.h>

#include <algorithm>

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

TEST(DaemonControlTest, CommandsAreCheckedAndAnswered) {
    TempDir dir;
    alsd::DaemonOptions options;
    options.socket = dir.path() + "/sensorservice";
    options.source = "const:1";
    LogLines log;
    alsd::Daemon daemon(options, log.sink());
    std::string error;
    ASSERT_EQ(0, daemon.start(&error)) << error;

    struct Case {
        const char* command;
        const char* replyStart;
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
    };
    for (const Case& c : cases) {
        const std::string reply = daemon.control(c.command);
        EXPECT_EQ(0u, reply.rfind(c.replyStart, 0)) << c.command << " answered:\n" << reply;
    }
    daemon.stop();
}

}  // namespace
}  // namespace sensordtest
