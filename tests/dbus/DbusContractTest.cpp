// The interface as served against its published description: interface_check.py reads the
// interface's reference manual (Debian's iio-sensor-proxy installs it), or where it is missing
// the script's transcription of it, and compares the object's introspection, every property's
// type and value and the methods' answers with it. The same check passes against
// iio-sensor-proxy itself on an emulated light sensor, where it and umockdev are installed:
// so the check holds what the interface's own implementation does, not what ours does.
#include <unistd.h>

#include <string>
#include <vector>

#include "DbusFixture.h"

namespace dbustest {
namespace {

constexpr const char kManual[] =
        "/usr/share/gtk-doc/html/iio-sensor-proxy/gdbus-net.hadess.SensorProxy.html";
constexpr const char kPeer[] = "/usr/sbin/iio-sensor-proxy";

class DbusContractTest : public DbusTest {
protected:
    void SetUp() override {
        DbusTest::SetUp();
        if (HasFatalFailure()) return;
        startBusForGio();
    }

    // Runs the check; its lines go to the test's output.
    void check(const std::vector<std::string>& args) {
        std::vector<std::string> all{ALS_DBUS_TEST_DIR "/interface_check.py"};
        all.insert(all.end(), args.begin(), args.end());
        // Where the manual is installed the check must read it, not only the transcription.
        if (access(kManual, R_OK) == 0) all.emplace_back("--need-manual");
        const RunResult r = sensordtest::runProgram(kPython, all, 60, {mBus.variable()});
        std::cout << r.out;
        EXPECT_EQ(0, r.status) << r.out << r.err;
    }
};

TEST_F(DbusContractTest, OursAgreesWithThePublishedDescription) {
    startServingDaemon({"--source", "const:321", "--rate", "20"});
    startAlsDbus();
    ASSERT_TRUE(hasLightBecomes(true)) << alsDbusLog();
    check({"--light", "true", "--level", "321"});
}

// Before the library's first level (here no daemon answers yet), the light sensor is not
// there for the desktop, and every other answer is as published.
TEST_F(DbusContractTest, OursAgreesBeforeAnyLevel) {
    startAlsDbus();
    check({"--light", "false", "--level", "0"});
}

TEST_F(DbusContractTest, TheInterfacesOwnImplementationPassesTheSameCheck) {
    if (access(kPeer, X_OK) != 0) {
        ALS_SKIP_FOR_PACKAGE(std::string("iio-sensor-proxy is not installed (") + kPeer + ")");
    }
    const RunResult probe =
            sensordtest::runProgram("/usr/bin/umockdev-run",
                                    {"-d", ALS_DBUS_TEST_DIR "/iio-light.umockdev", "--",
                                     "/bin/cat", "/sys/bus/iio/devices/iio:device0/name"},
                                    30);
    if (probe.status != 0 || probe.out.rfind("opt3001", 0) != 0) {
        GTEST_SKIP() << "SKIPPED: umockdev-run cannot emulate the light sensor here (status "
                     << probe.status << "): " << probe.out << probe.err;
    }
    ChildProcess peer;
    ASSERT_TRUE(peer.start("/usr/bin/umockdev-run",
                           {"-d", ALS_DBUS_TEST_DIR "/iio-light.umockdev", "--", kPeer},
                           {mBus.variable()}));
    ASSERT_TRUE(
            eventually([&] { return !mClient->owner(kName).empty(); }, std::chrono::seconds(30)))
            << peer.err();
    check({"--light", "true"});
    peer.sendSignal(SIGTERM);
    peer.wait(30);
}

}  // namespace
}  // namespace dbustest
