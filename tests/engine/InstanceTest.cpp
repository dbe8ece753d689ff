// The instance, its construction from the debug property, the entry point and the defaults.
#include <dlfcn.h>

#include <android/log.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace {

using alstest::AlsTest;
using alstest::LogCapture;

class InstanceTest : public AlsTest {};

TEST_F(InstanceTest, GetSensorAlwaysReturnsTheOneInstance) {
    ALS* first = getSensor();
    EXPECT_EQ(first, getSensor());
    EXPECT_EQ(first, static_cast<ALS*>(sensor()));
}

// Relies on the fixture not having built the instance yet, so that the threads race for its
// construction and not merely for a lookup.
TEST_F(InstanceTest, RacingFirstCallsBuildOneInstance) {
    std::atomic<bool> go{false};
    // Sized before the threads start and never resized, so each thread keeps a valid reference to
    // its own element and needs no lock. The joins make the writes visible to the checks.
    std::vector<ALS*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (ALS*& slot : seen) {
        threads.emplace_back([&go, &slot] {
            while (!go.load()) std::this_thread::yield();
            slot = getSensor();
        });
    }
    // The threads spin until this store, which makes their calls overlap far more than thread
    // start-up alone would.
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1u, std::set<ALS*>(seen.begin(), seen.end()).size());
    EXPECT_EQ(seen[0], static_cast<ALS*>(sensor()));
}

TEST_F(InstanceTest, EntryPointIsFoundByItsPlainNameThroughDlopen) {
    // The comparison below holds only if dlopen gives back the copy of the library this binary
    // already uses; a second copy would have an instance of its own.
    void* handle = dlopen(ALS_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    using GetSensor = ALS* (*)();
    auto entry = reinterpret_cast<GetSensor>(dlsym(handle, "getSensor"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(static_cast<ALS*>(sensor()), entry());
    dlclose(handle);
}

TEST_F(InstanceTest, FieldsStartAsDocumented) {
    NativeLightSensorTestPeer p = peer();
    // mDebug, the two leading reserved values (0, 0, 5) and the two trailing flags.
    EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 5, 0, 0}), p.baseFields());
    EXPECT_EQ(NativeLightSensor::kThreadStopped, p.status());
    EXPECT_FALSE(p.threadRunning());
    EXPECT_FALSE(p.dataReady());
    EXPECT_FALSE(p.looperHalt());
    EXPECT_FALSE(p.sensorEnabled());
    EXPECT_EQ(0, p.value());
}

struct PropertyCase {
    const char* value;  // null: absent (an empty value reads the same: length 0)
    bool debug;
};

void PrintTo(const PropertyCase& c, std::ostream* os) {
    *os << '"' << (c.value != nullptr ? c.value : "(absent)") << '"';
}

class DebugPropertyTest : public AlsTest, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(DebugPropertyTest, IsReadOnceWhenTheInstanceIsBuilt) {
    // Has to precede peer(), whose first use builds the instance. A null case is written as an
    // empty value.
    alstest::setDebugProperty(GetParam().value != nullptr ? GetParam().value : "");
    EXPECT_EQ(GetParam().debug, peer().debug());
    // Changing the property later has no effect on this instance.
    alstest::setDebugProperty(GetParam().debug ? "0" : "1");
    EXPECT_EQ(GetParam().debug, peer().debug());
}

// Only a number above zero turns the flag on: "abc" counts as 0 and "-3" is too small, while " 7"
// passes despite its leading space. The last value does not fit in 64 bits and must still count as
// positive, not wrap or fall back to 0.
INSTANTIATE_TEST_SUITE_P(Table, DebugPropertyTest,
                         ::testing::Values(PropertyCase{nullptr, false}, PropertyCase{"", false},
                                           PropertyCase{"0", false}, PropertyCase{"-3", false},
                                           PropertyCase{"abc", false}, PropertyCase{"1", true},
                                           PropertyCase{" 7", true},
                                           PropertyCase{"99999999999999999999", true}));

TEST_F(InstanceTest, DebugLinesFollowTheFlag) {
    alstest::setDebugProperty("1");
    sensor()->ALSReadSensor();  // not running: a debug-only line
    EXPECT_EQ(1,
              LogCapture::count("ALSReadSensor: Sensor Thread is not running", ANDROID_LOG_ERROR));
}

TEST_F(InstanceTest, DebugLinesStayOutWithoutTheFlag) {
    sensor()->ALSReadSensor();
    EXPECT_EQ(0, LogCapture::count("ALSReadSensor: Sensor Thread is not running"));
}

struct UnsupportedCase {
    const char* signature;
    int (*call)(ALS*);
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.signature; }

class UnsupportedTest : public AlsTest, public ::testing::WithParamInterface<UnsupportedCase> {};

// The base's defaults, reached through a plain ALS: one error line each, no tag, result 0.
TEST_P(UnsupportedTest, BaseDefaultAnswersWithItsLineAndZero) {
    // A plain base object, so no override can answer in place of the defaults; it needs neither
    // the service nor a worker.
    ALS base;
    EXPECT_EQ(0, GetParam().call(&base));
    const std::vector<alstest::LogLine> lines = LogCapture::lines();
    // An assertion that stops the test, because lines[0] is read next and would be out of range on
    // an empty log.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(ANDROID_LOG_ERROR, lines[0].priority);
    EXPECT_EQ(std::string(GetParam().signature) + " is not supported", lines[0].text);
}

// The lambdas capture nothing and so convert to the plain function pointer in the case. The bool
// passed does not matter: the expected answer is the same line and 0.
INSTANTIATE_TEST_SUITE_P(
        AllSlots, UnsupportedTest,
        ::testing::Values(UnsupportedCase{"virtual int ALS::ALSInfoQuery()",
                                          [](ALS* a) { return a->ALSInfoQuery(); }},
                          UnsupportedCase{"virtual int ALS::ALSRegister()",
                                          [](ALS* a) { return a->ALSRegister(); }},
                          UnsupportedCase{"virtual int ALS::ALSDeRegister()",
                                          [](ALS* a) { return a->ALSDeRegister(); }},
                          UnsupportedCase{"virtual int ALS::ALSRun(bool)",
                                          [](ALS* a) { return a->ALSRun(true); }},
                          UnsupportedCase{"virtual int ALS::ALSCleanup()",
                                          [](ALS* a) { return a->ALSCleanup(); }},
                          UnsupportedCase{"virtual int ALS::ALSPauseControl(bool)",
                                          [](ALS* a) { return a->ALSPauseControl(true); }},
                          UnsupportedCase{"virtual int ALS::ALSReadSensor()",
                                          [](ALS* a) { return a->ALSReadSensor(); }}));

TEST_F(InstanceTest, InheritedOperationsAreUnsupportedWhateverTheFlag) {
    // With the flag off, debug-only lines are dropped, so the two lines counted below show that
    // this error does not depend on it. The total of 2 rules out any extra line.
    alstest::setDebugProperty("0");
    ALS* als = sensor();
    EXPECT_EQ(0, als->ALSInfoQuery());
    EXPECT_EQ(0, als->ALSPauseControl(true));
    EXPECT_EQ(1, LogCapture::count("virtual int ALS::ALSInfoQuery() is not supported",
                                   ANDROID_LOG_ERROR));
    EXPECT_EQ(1, LogCapture::count("virtual int ALS::ALSPauseControl(bool) is not supported",
                                   ANDROID_LOG_ERROR));
    EXPECT_EQ(2u, LogCapture::lines().size());
}

TEST_F(InstanceTest, RegisterAnswersZeroAndWritesNothing) {
    // Debug is on so that a debug-only line would show up too; an empty log then means the call
    // writes nothing at all.
    alstest::setDebugProperty("1");
    EXPECT_EQ(0, sensor()->ALSRegister());
    EXPECT_TRUE(LogCapture::lines().empty()) << LogCapture::dump();
}

TEST_F(InstanceTest, EngineLinesCarryNoTagOfTheirOwn) {
    alstest::setDebugProperty("1");
    startAndWaitEnabled();
    sensor()->ALSCleanup();
    bool sawEngineLine = false;
    for (const alstest::LogLine& line : LogCapture::lines()) {
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        if (line.text.rfind("ALSRun: ", 0) == 0 ||
            line.text.rfind("ProcessNativeLightSensorWork", 0) == 0) {
            sawEngineLine = true;
            EXPECT_NE("Sensors", line.tag) << line.text;
        }
        // Lines from the sensor manager do carry the tag, which shows that the capture keeps tags
        // and that the check above can fail.
        if (line.text.rfind("SensorManager: ", 0) == 0) {
            EXPECT_EQ("Sensors", line.tag);
        }
    }
    // Without this the loop would pass on a log that holds no engine line.
    EXPECT_TRUE(sawEngineLine);
}

TEST_F(InstanceTest, DeletingARunningInstanceEndsItsWorkerAndAllowsAFreshOne) {
    startAndWaitEnabled();
    // The test takes the instance over and deletes it while its worker is still running. The
    // service losing its last live connection shows that the worker's side was torn down as well.
    delete takeSensor();
    EXPECT_TRUE(alstest::eventually([&] { return mService->liveConnections() == 0; }));
    // Must build a new object: if the deleted instance were still remembered, this would return a
    // dangling pointer. The stopped status and inactive worker show that no state was carried
    // over.
    NativeLightSensor* fresh = NativeLightSensor::getInstance();
    NativeLightSensorTestPeer p(fresh);
    EXPECT_EQ(NativeLightSensor::kThreadStopped, p.status());
    EXPECT_FALSE(p.workerActive());
    // The fresh instance works as the first did.
    ASSERT_EQ(0, fresh->ALSRun(false));
    // ALSRun can return before the worker has enabled the sensor, so the connection is polled for.
    EXPECT_TRUE(alstest::eventually([&] { return mService->enabledConnections() == 1; }));
    // Obtained directly and not through the fixture's sensor(), so the test deletes it itself,
    // again with the worker running.
    delete fresh;
}

}  // namespace
