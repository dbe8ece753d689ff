// What the tests of als-dbus share: a private dbus-daemon that plays the system bus (its
// configuration from this folder, its socket in the test's own folder, DBUS_SYSTEM_BUS_ADDRESS
// naming it for every child), the sensor daemon as a real process (DaemonFixture), als-dbus
// itself as a process on that bus, clients written as desktops write theirs (GIO, in Python),
// and a connection of the test's own (sd-bus) for the calls it makes itself.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace dbustest {

using sensordtest::ChildProcess;
using sensordtest::Clock;
using sensordtest::eventually;
using sensordtest::Identity;
using sensordtest::RunResult;

constexpr const char kName[] = "net.hadess.SensorProxy";
constexpr const char kPath[] = "/net/hadess/SensorProxy";
constexpr const char kInterface[] = "net.hadess.SensorProxy";
constexpr const char kProperties[] = "org.freedesktop.DBus.Properties";

// Debian's python3, which has python3-gi; another python3 first on PATH may not.
constexpr const char kPython[] = "/usr/bin/python3";
// Why the GIO clients cannot run here, or empty when they can.
std::string whyNoGio();

// A test that cannot run for want of a package: skipped, unless scripts/test installed the
// test packages (ALS_TESTS_HAVE_PACKAGES), where the package's absence is the installer's
// fault and the test fails. Inside a test body or SetUp.
#define ALS_SKIP_FOR_PACKAGE(why)                                               \
    do {                                                                        \
        if (std::getenv("ALS_TESTS_HAVE_PACKAGES") != nullptr) FAIL() << (why); \
        GTEST_SKIP() << "SKIPPED: " << (why);                                   \
    } while (0)

// A dbus-daemon of the test's own.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Starts it with `config` (a file), listening on a socket at `socketPath`; false with
    // *error when it does not come up.
    bool start(const std::string& config, const std::string& socketPath, std::string* error);
    void stop();
    const std::string& address() const { return mAddress; }
    // For a child's environment.
    std::string variable() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + mAddress; }

private:
    std::unique_ptr<ChildProcess> mProcess;
    std::string mAddress;
};

// What a call brought back: 0 with `reply`, or a negative errno with the error's name.
struct CallResult {
    int result = 0;
    std::string errorName;
    std::string errorMessage;
    sd_bus_message* reply = nullptr;
    CallResult() = default;
    CallResult(CallResult&& other) noexcept;
    CallResult& operator=(CallResult&& other) noexcept;
    ~CallResult();
};

// A connection of the test's own to a bus (sd-bus).
class BusClient {
public:
    explicit BusClient(const std::string& address);
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;
    bool connected() const { return mBus != nullptr; }
    sd_bus* bus() const { return mBus; }
    std::string uniqueName() const;

    // A method call that waits for its answer; `append` adds the arguments.
    CallResult call(const std::string& destination, const std::string& path,
                    const std::string& interface, const std::string& member,
                    const std::function<int(sd_bus_message*)>& append = {});
    // The same, to als-dbus's object and interface.
    CallResult callProxy(const std::string& member) {
        return call(kName, kPath, kInterface, member);
    }
    // Properties.Get of one property of the interface; false when it fails or has another type.
    bool getBool(const std::string& property, bool* value);
    bool getDouble(const std::string& property, double* value);
    bool getString(const std::string& property, std::string* value);
    // The unique name that owns `name`, or "" when nobody does.
    std::string owner(const std::string& name);
    // RequestName with `flags` (SD_BUS_NAME_*): what sd_bus_request_name returns.
    int requestName(const std::string& name, uint64_t flags);
    int releaseName(const std::string& name);

private:
    sd_bus* mBus = nullptr;
};

// A client written as desktops write theirs (desktop_client.py): watches the name, claims the
// light sensor (unless told not to) and prints what it sees, one line each.
class DesktopClient {
public:
    bool start(const PrivateBus& bus, const std::vector<std::string>& args = {});
    // Waits until a whole line after those looked at so far is `line`; it and the lines before
    // it count as looked at.
    bool sees(const std::string& line, double timeoutS = 30);
    // The lines that begin with `prefix`, in order.
    std::vector<std::string> linesStartingWith(const std::string& prefix);
    void signal(int number) { mProcess.sendSignal(number); }
    ChildProcess& process() { return mProcess; }

private:
    ChildProcess mProcess;
    size_t mSeen = 0;
};

// The sensor daemon, the private bus, and als-dbus on it.
class DbusTest : public sensordtest::DaemonFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the bus with `config` (a file name of this folder).
    void startBus(const std::string& config = "private-bus.conf");
    // The bus, after the GIO clients are found usable (else the test is skipped, or fails
    // where the test packages were installed): the caller returns on IsSkipped() too.
    void startBusForGio();
    // The bus, and the daemon serving const:321 at 20 samples a second.
    void startBusAndDaemon();
    // Starts als-dbus with `args` (and `environment`, NAME=VALUE), and waits until it owns the
    // name.
    void startAlsDbus(const std::vector<std::string>& args = {},
                      const std::vector<std::string>& environment = {});
    // Starts it without waiting for anything.
    void launchAlsDbus(const std::vector<std::string>& args,
                       const std::vector<std::string>& environment = {});
    // Its stderr so far, and whether it comes to hold `text` within 30 s.
    std::string alsDbusLog();
    bool alsDbusLogs(const std::string& text);
    // Stops it with SIGTERM and gives its exit status.
    int stopAlsDbus();
    // The pid of als-dbus, and whether the library in it has the daemon's light sensor
    // enabled, from als-sensorctl status ("enabled N").
    pid_t alsDbusPid() const;
    int enabledConnections();
    // Waits until HasAmbientLight reads `value`.
    bool hasLightBecomes(bool value);

    PrivateBus mBus;
    std::unique_ptr<BusClient> mClient;  // the test's own connection
    std::unique_ptr<ChildProcess> mAlsDbus;
};

// VmRSS of `pid` once it holds still, in KiB; -1 when it does not.
long settledRssKiB(pid_t pid);
// The voluntary context switches of every thread of `pid`, summed; -1 when unreadable.
long long wakeUps(pid_t pid);

}  // namespace dbustest
