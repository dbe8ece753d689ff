// The name net.hadess.SensorProxy: never taken from another owner (iio-sensor-proxy serves it
// too), waited for with --wait-name, let go at the stop; and who may own it and call it under
// the bus policy as installed.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "DbusFixture.h"

namespace dbustest {
namespace {

int lineCount(const std::string& text) {
    int n = 0;
    for (const char c : text) n += c == '\n' ? 1 : 0;
    return n;
}

class DbusNameTest : public DbusTest {
protected:
    void SetUp() override {
        DbusTest::SetUp();
        if (HasFatalFailure()) return;
        startBusAndDaemon();
    }
};

// Owned by another program, which would even let itself be replaced: als-dbus says so in one
// line and exits 1, and the owner keeps the name.
TEST_F(DbusNameTest, ANameTakenByAnotherProgramIsLeftToItWithOneLine) {
    ASSERT_EQ(1, mClient->requestName(kName, SD_BUS_NAME_ALLOW_REPLACEMENT));
    launchAlsDbus({});
    EXPECT_EQ(1, mAlsDbus->wait(30));
    const std::string log = mAlsDbus->err();
    EXPECT_EQ(1, lineCount(log)) << log;
    EXPECT_NE(std::string::npos,
              log.find("als-dbus: net.hadess.SensorProxy is taken on the system bus by process " +
                       std::to_string(getpid())))
            << log;
    EXPECT_EQ(mClient->uniqueName(), mClient->owner(kName));
    // Nothing of the library ran: the daemon never saw a client.
    EXPECT_EQ(0, enabledConnections());
}

// With --wait-name it queues behind the owner, takes the name once the owner lets it go,
// serves, and lets it go again at its stop.
TEST_F(DbusNameTest, WaitNameServesOnceTheOwnerLetsTheNameGo) {
    ASSERT_EQ(1, mClient->requestName(kName, SD_BUS_NAME_ALLOW_REPLACEMENT));
    launchAlsDbus({"--wait-name"});
    ASSERT_TRUE(alsDbusLogs("net.hadess.SensorProxy is taken on the system bus: waiting for it"));
    EXPECT_EQ(mClient->uniqueName(), mClient->owner(kName));

    ASSERT_EQ(0, mClient->releaseName(kName) < 0 ? -1 : 0);
    ASSERT_TRUE(alsDbusLogs("net.hadess.SensorProxy is ours now: serving it")) << alsDbusLog();
    const std::string owner = mClient->owner(kName);
    EXPECT_FALSE(owner.empty());
    EXPECT_NE(mClient->uniqueName(), owner);
    ASSERT_TRUE(hasLightBecomes(true));
    double level = 0;
    ASSERT_TRUE(mClient->getDouble("LightLevel", &level));
    EXPECT_EQ(321.0, level);

    EXPECT_EQ(0, stopAlsDbus());
    EXPECT_EQ("", mClient->owner(kName));
}

// A bus that goes away ends the run with status 1 and a line, so that its unit's restart
// policy, not a loop of its own, decides what comes next.
TEST_F(DbusNameTest, TheBusGoingAwayEndsTheRunWithStatusOne) {
    startAlsDbus();
    ASSERT_TRUE(hasLightBecomes(true));
    mClient.reset();
    mBus.stop();
    EXPECT_EQ(1, mAlsDbus->wait(30));
    EXPECT_NE(std::string::npos,
              mAlsDbus->err().find("als-dbus: stopped (the connection to the bus was lost)"))
            << mAlsDbus->err();
}

// What a process of `uid` gets from `body`, run in a child that has become that user.
int asUser(uid_t uid, gid_t gid, const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Under the policy as installed, on a bus that otherwise lets nobody own a name or call a
// method: any user may call the interface and its standard companions, but nothing else of
// the service; only the user als-dbus may own the name.
class DbusPolicyTest : public DbusTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root, to run peers as other users";
        DbusTest::SetUp();
        if (HasFatalFailure()) return;
        useFolder(true);
        startBus("policy-bus.conf");
    }
};

TEST_F(DbusPolicyTest, AnyoneMayCallTheInterfaceAndOnlyItsOwnUserOwnTheName) {
    constexpr uid_t kNobody = 65534;
    const std::string address = mBus.address();
    // nobody may not own it.
    EXPECT_EQ(EACCES, asUser(kNobody, kNobody, [&] {
                  BusClient client(address);
                  return client.connected() ? -client.requestName(kName, 0) : 99;
              }));
    // The user als-dbus may, where it exists (the package makes it).
    if (const passwd* user = getpwnam("als-dbus")) {
        EXPECT_EQ(0, asUser(user->pw_uid, user->pw_gid, [&] {
                      BusClient client(address);
                      return client.connected() && client.requestName(kName, 0) == 1 ? 0 : 1;
                  }));
    } else {
        std::cout << "SKIPPED in part: no user als-dbus here, so its owning the name is not "
                     "tried\n";
    }

    startServingDaemon({"--source", "const:321", "--rate", "20"});
    startAlsDbus();
    ASSERT_TRUE(hasLightBecomes(true));
    struct Case {
        const char* what;
        const char* interface;
        const char* member;
        std::function<int(sd_bus_message*)> append;
        const char* error;  // "" when it is to be answered
    };
    const std::vector<Case> cases = {
            {"ClaimLight", kInterface, "ClaimLight", {}, ""},
            // Through the policy, and answered by als-dbus: this client holds no claim.
            {"ReleaseLight", kInterface, "ReleaseLight", {}, "org.freedesktop.DBus.Error.Failed"},
            {"ClaimProximity", kInterface, "ClaimProximity", {}, ""},
            {"Get", kProperties, "Get",
             [](sd_bus_message* m) {
                 return sd_bus_message_append(m, "ss", kInterface, "LightLevel");
             },
             ""},
            {"GetAll", kProperties, "GetAll",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kInterface); }, ""},
            {"Introspect", "org.freedesktop.DBus.Introspectable", "Introspect", {}, ""},
            {"Ping", "org.freedesktop.DBus.Peer", "Ping", {}, ""},
            {"another interface of the service",
             "org.freedesktop.DBus.ObjectManager",
             "GetManagedObjects",
             {},
             "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = c.error;
        EXPECT_EQ(0, asUser(kNobody, kNobody, [&] {
                      BusClient client(address);
                      if (!client.connected()) return 99;
                      const CallResult r =
                              client.call(kName, kPath, c.interface, c.member, c.append);
                      return r.errorName == expected ? 0 : 1;
                  }));
    }
}

}  // namespace
}  // namespace dbustest
