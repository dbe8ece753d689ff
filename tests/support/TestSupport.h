// What every test of the library shares: a registered host sensor service, every log line
// captured, every wait recorded, and a look at the instance's fields under their locks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NativeLightSensor.h"
#include "TestPeer.h"
#include "TestSensorService.h"
#include "sensor/SensorEventQueue.h"

namespace alstest {

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// Installs a liblog logger that keeps every line; one per process, shared by all tests.
class LogCapture {
public:
    static void install();
    static std::vector<LogLine> lines();
    static void clear();
    // Lines whose text equals `text` exactly, and whose priority matches when given.
    static int count(const std::string& text, int priority = -1);
    static int countPrefix(const std::string& prefix, int priority = -1);
    static std::string dump();
};

// Records the waits asked for through the platform's sleep seam; they return at once.
class SleepRecorder {
public:
    static void install();
    static void uninstall();
    static std::vector<uint64_t> waits();
    static void clear();
    static uint64_t totalUs();
    static int count(uint64_t us);
    // While closed, a wait blocks (after it is recorded) until the gate opens again, so a
    // test can hold a thread inside a retry.
    static void closeGate();
    static void openGate();
    static int blockedAtGate();
};

// Polls `predicate` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& predicate,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Reads a value with `read(&value)` (false: it cannot be read now) until four readings in a
// row, 50 ms apart, agree, and gives that value in *value; false when it does not hold still
// within `timeout`. For counts (descriptors, threads) that something on its way in or out
// changes for a moment: a count taken at such a moment is off for every comparison made
// with it.
template <typename T, typename Read>
bool settled(Read read, T* value, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    constexpr int kAgreeing = 4;
    std::optional<T> last;
    int agreeing = 0;
    return eventually(
            [&] {
                T now{};
                if (!read(&now)) {
                    last.reset();
                    agreeing = 0;
                    return false;
                }
                agreeing = last && *last == now ? agreeing + 1 : 1;
                last = now;
                if (agreeing >= kAgreeing) {
                    *value = now;
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            },
            timeout);
}

// Sets "debug.als.logs"; an instance reads it when it is built.
void setDebugProperty(const char* value);

}  // namespace alstest

namespace alstest {

// One fixture for the library's tests: a fresh host service registered as "sensorservice",
// the log captured (and printed when a test fails), waits recorded, and a fresh instance that
// the test's end cleans up and deletes.
class AlsTest : public ::testing::Test {
public:
    // A client thread blocked in ALSReadSensor; join() collects its result.
    class Reader;

protected:
    void SetUp() override;
    void TearDown() override;

    // The instance, built on first use (so that a test may set the property first).
    NativeLightSensor* sensor();
    NativeLightSensorTestPeer peer() { return NativeLightSensorTestPeer(sensor()); }
    // Hands the instance over to the test, which deletes it itself.
    NativeLightSensor* takeSensor() {
        NativeLightSensor* s = sensor();
        mSensor = nullptr;
        return s;
    }
    // Starts sensing and waits until the light sensor is enabled on a connection.
    void startAndWaitEnabled();
    // Publishes `lux` and waits until a reader would find it.
    void publishAndWait(float lux);
    android::sp<alstest::TestSensorService> mService;

private:
    NativeLightSensor* mSensor = nullptr;
};

class AlsTest::Reader {
public:
    explicit Reader(NativeLightSensor* sensor);
    ~Reader();
    bool done() const;
    // Waits for the read to return (fails the test after `timeout`) and gives its value.
    int join(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    struct State;
    State* mState;
};

}  // namespace alstest
