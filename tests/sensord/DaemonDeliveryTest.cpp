// The daemon in this process, over its socket: its front end answers at once whatever its light
// source's reads take, and by default it sends a client a level only when the whole lux
// changes, and the current one whenever the client enables the sensor.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "Daemon.h"
#include "IioSource.h"
#include "SensordSupport.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alstest::eventually;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEnable = 4;

std::vector<uint8_t> enableRequest(uint32_t connection, bool enabled) {
    return Bytes()
            .put<uint32_t>(connection)
            .put<int32_t>(1)
            .put<uint32_t>(enabled ? 1 : 0)
            .put<uint32_t>(0)
            .put<int64_t>(0)
            .data();
}

// Sends a request and waits for its answer: how long that took, or a minute when none came.
Clock::duration answerTime(RawClient& client, const std::vector<uint8_t>& request) {
    std::vector<uint8_t> reply;
    const Clock::time_point sent = Clock::now();
    if (!client.send(request) || !client.receive(&reply, nullptr, std::chrono::seconds(60))) {
        return std::chrono::minutes(1);
    }
    return Clock::now() - sent;
}

// A read of the device that takes half a second, as an I2C sensor mid-conversion may.
constexpr auto kSlowRead = std::chrono::milliseconds(500);
std::atomic<int> sSlowReads{0};

ssize_t slowRead(int fd, void* buffer, size_t size, off_t offset) {
    std::this_thread::sleep_for(kSlowRead);
    sSlowReads.fetch_add(1);
    return pread(fd, buffer, size, offset);
}

class SlowSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string device = mDir.path() + "/iio/iio:device0";
        ASSERT_EQ(0, system(("mkdir -p '" + device + "'").c_str()));
        std::ofstream(device + "/name") << "opt3001\n";
        std::ofstream(device + "/in_illuminance_input") << "250\n";
        alsd::DaemonOptions options;
        options.socket = mDir.path() + "/sensorservice";
        options.source = "iio";
        options.sources.iioRoot = mDir.path() + "/iio";
        options.rateHz = 20;
        mSocket = options.socket;
        alslight::setIioReadCall(slowRead);
        mDaemon = std::make_unique<alsd::Daemon>(options, mLog.sink());
        std::string error;
        ASSERT_EQ(0, mDaemon->start(&error)) << error;
    }
    void TearDown() override {
        if (mDaemon) mDaemon->stop();
        alslight::setIioReadCall(nullptr);
    }

    TempDir mDir;
    LogLines mLog;
    std::string mSocket;
    std::unique_ptr<alsd::Daemon> mDaemon;
};

// With a listener, the sampler reads without a pause; meanwhile sessions come and go and
// enable and disable, and a new client's first request and a status are each answered within
// 20 ms, right behind another session's enable or disable.
TEST_F(SlowSourceTest, ANewClientAndAStatusAreAnsweredWhileEachReadTakesHalfASecond) {
    RawClient listener(mSocket);
    ASSERT_NO_FATAL_FAILURE(listener.greet());
    const int channel = listener.openChannel(2);
    ASSERT_GE(channel, 0);
    ASSERT_TRUE(eventually([] { return sSlowReads.load() >= 2; }, std::chrono::seconds(30)))
            << "the sampler never read";

    RawClient toggler(mSocket);
    ASSERT_NO_FATAL_FAILURE(toggler.greet());
    const int togglerChannel = toggler.openChannel(2);
    ASSERT_GE(togglerChannel, 0);
    struct Case {
        const char* what;
        bool control;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
            {"a new client's hello", false, Bytes::message(1, 1)},
            {"status", true, Bytes().text("status").data()},
    };
    uint32_t serial = 10;
    bool enabled = true;
    for (const Case& c : cases) {
        Clock::duration longest{};
        for (int round = 0; round < 4; ++round) {
            // Answered before the front end tells the sampler of the change.
            enabled = !enabled;
            ASSERT_LT(answerTime(toggler,
                                 Bytes::message(kEnable, serial++, enableRequest(1, enabled))),
                      std::chrono::minutes(1));
            RawClient client(c.control ? mSocket + ".ctl" : mSocket);
            ASSERT_TRUE(client.connected());
            longest = std::max(longest, answerTime(client, c.request));
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
        std::printf("%s: answered within %lld ms\n", c.what, static_cast<long long>(ms));
        EXPECT_LE(ms, 20) << c.what;
    }
    close(togglerChannel);
    close(channel);
}

// Delivery as the daemon does it by default, and with --every-sample.
class DeliveryTest : public ::testing::Test {
protected:
    // `onChange` as --on-change or --every-sample ask; none: the daemon's default.
    void start(std::optional<bool> onChange) {
        alsd::DaemonOptions options;
        options.socket = mDir.path() + "/sensorservice";
        options.source = "const:42.2";
        options.rateHz = 200;
        if (onChange) options.onChange = *onChange;
        mSocket = options.socket;
        mDaemon = std::make_unique<alsd::Daemon>(options, mLog.sink());
        std::string error;
        ASSERT_EQ(0, mDaemon->start(&error)) << error;
    }
    void TearDown() override {
        if (mDaemon) mDaemon->stop();
    }
    bool samplesPass(uint64_t count) {
        const uint64_t from = mDaemon->sampler().samples();
        return eventually([&] { return mDaemon->sampler().samples() >= from + count; });
    }

    TempDir mDir;
    LogLines mLog;
    std::string mSocket;
    std::unique_ptr<alsd::Daemon> mDaemon;
};

TEST_F(DeliveryTest, InSteadyLightAClientIsSentTheLevelOnceAndAgainOnEachEnable) {
    ASSERT_NO_FATAL_FAILURE(start(std::nullopt));
    RawClient first(mSocket), second(mSocket);
    ASSERT_NO_FATAL_FAILURE(first.greet());
    ASSERT_NO_FATAL_FAILURE(second.greet());
    const int firstChannel = first.openChannel(2);
    ASSERT_GE(firstChannel, 0);
    std::vector<float> levels;
    ASSERT_TRUE(eventually([&] {
        levels = drainLevels(firstChannel);
        return !levels.empty();
    }));
    ASSERT_TRUE(samplesPass(20));
    const std::vector<float> more = drainLevels(firstChannel);
    levels.insert(levels.end(), more.begin(), more.end());
    EXPECT_EQ(std::vector<float>{42.2f}, levels) << "one level over 20 samples of steady light";

    const int secondChannel = second.openChannel(2);
    ASSERT_GE(secondChannel, 0);
    ASSERT_TRUE(eventually([&] { return !drainLevels(secondChannel).empty(); }))
            << "a new client had no level";
    // Paused and resumed: the current level at once, though it is the one sent before.
    std::vector<uint8_t> reply;
    ASSERT_TRUE(first.send(Bytes::message(kEnable, 10, enableRequest(1, false))));
    ASSERT_TRUE(first.receive(&reply));
    ASSERT_TRUE(first.send(Bytes::message(kEnable, 11, enableRequest(1, true))));
    ASSERT_TRUE(first.receive(&reply));
    EXPECT_EQ(std::vector<float>{42.2f}, drainLevels(firstChannel)) << "after the resume's enable";
    ASSERT_TRUE(samplesPass(20));
    EXPECT_TRUE(drainLevels(firstChannel).empty());
    EXPECT_TRUE(drainLevels(secondChannel).empty());
    close(firstChannel);
    close(secondChannel);
}

TEST_F(DeliveryTest, EverySampleSendsEachSampleToEachClient) {
    ASSERT_NO_FATAL_FAILURE(start(false));
    RawClient client(mSocket);
    ASSERT_NO_FATAL_FAILURE(client.greet());
    const int channel = client.openChannel(2);
    ASSERT_GE(channel, 0);
    std::vector<float> levels;
    ASSERT_TRUE(eventually([&] {
        const std::vector<float> more = drainLevels(channel);
        levels.insert(levels.end(), more.begin(), more.end());
        return levels.size() >= 10;
    }));
    EXPECT_EQ(levels.size(), static_cast<size_t>(std::count(levels.begin(), levels.end(), 42.2f)));
    close(channel);
}

}  // namespace
}  // namespace sensordtest
