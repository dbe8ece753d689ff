// Calls that als-dbus must answer with an error and carry on after, and floods of claims and
// releases, from one client and from many: the memory they leave behind, the answers to the
// others, and the daemon, which must never see the library's sensor switched often enough to
// refuse it.
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbusFixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALS_DBUS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALS_DBUS_SANITIZED 1
#endif
#endif
#ifndef ALS_DBUS_SANITIZED
#define ALS_DBUS_SANITIZED 0
#endif

namespace dbustest {
namespace {

// AddressSanitizer keeps freed memory aside for a while, and ThreadSanitizer keeps a history
// of every access and lock, so that a sanitized process's resident memory grows with the work
// it does whatever it keeps; leaks show in AddressSanitizer's report at the exit instead, and
// the plain build measures what is kept.
constexpr bool kResidentMemoryTells = !ALS_DBUS_SANITIZED;

class DbusCallsTest : public DbusTest {
protected:
    void SetUp() override {
        DbusTest::SetUp();
        if (HasFatalFailure()) return;
        startBusAndDaemon();
        if (HasFatalFailure()) return;
        startAlsDbus();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(hasLightBecomes(true)) << alsDbusLog();
        // The start's look at the library is over: it is paused with no claim.
        ASSERT_TRUE(
                eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)));
    }

    // als-dbus answers, and serves what it served.
    void stillServes(int lux) {
        EXPECT_EQ(0, mClient->call(kName, kPath, "org.freedesktop.DBus.Peer", "Ping").result);
        double level = -1;
        EXPECT_TRUE(mClient->getDouble("LightLevel", &level));
        EXPECT_EQ(lux, level);
        bool has = false;
        EXPECT_TRUE(mClient->getBool("HasAmbientLight", &has));
        EXPECT_TRUE(has);
    }

    // The daemon refused none of the library's requests: it was never asked to switch the
    // sensor faster than it allows.
    void daemonRefusedNothing() {
        const std::string log = daemonLog();
        EXPECT_EQ(std::string::npos, log.find("refused")) << log;
        EXPECT_EQ(std::string::npos, log.find("closed")) << log;
    }
};

using Append = std::function<int(sd_bus_message*)>;

TEST_F(DbusCallsTest, BadCallsAreAnsweredWithAnErrorAndNothingElseChanges) {
    struct Case {
        const char* what;
        const char* path;
        const char* interface;
        const char* member;
        Append append;
        const char* error;
    };
    const Case cases[] = {
            {"an unknown method",
             kPath,
             kInterface,
             "ClaimCompass",
             {},
             "org.freedesktop.DBus.Error.UnknownMethod"},
            {"ClaimLight with an argument", kPath, kInterface, "ClaimLight",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
             "org.freedesktop.DBus.Error.InvalidArgs"},
            {"ReleaseLight with two arguments", kPath, kInterface, "ReleaseLight",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 1, 2); },
             "org.freedesktop.DBus.Error.InvalidArgs"},
            {"an unknown property", kPath, kProperties, "Get",
             [](sd_bus_message* m) {
                 return sd_bus_message_append(m, "ss", kInterface, "Brightness");
             },
             "org.freedesktop.DBus.Error.UnknownProperty"},
            {"Get without the property's name", kPath, kProperties, "Get",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kInterface); },
             "org.freedesktop.DBus.Error.InvalidArgs"},
            {"Get with numbers for names", kPath, kProperties, "Get",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "uu", 1u, 2u); },
             "org.freedesktop.DBus.Error.InvalidArgs"},
            {"a property of the absent compass", kPath, kProperties, "Get",
             [](sd_bus_message* m) {
                 return sd_bus_message_append(m, "ss", "net.hadess.SensorProxy.Compass",
                                              "HasCompass");
             },
             "org.freedesktop.DBus.Error.UnknownProperty"},
            {"LightLevel written", kPath, kProperties, "Set",
             [](sd_bus_message* m) {
                 return sd_bus_message_append(m, "ssv", kInterface, "LightLevel", "d", 5.0);
             },
             "org.freedesktop.DBus.Error.PropertyReadOnly"},
            {"HasAmbientLight written with a string", kPath, kProperties, "Set",
             [](sd_bus_message* m) {
                 return sd_bus_message_append(m, "ssv", kInterface, "HasAmbientLight", "s", "yes");
             },
             "org.freedesktop.DBus.Error.PropertyReadOnly"},
            {"GetAll of an unknown interface", kPath, kProperties, "GetAll",
             [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "org.example.None"); },
             "org.freedesktop.DBus.Error.UnknownInterface"},
            {"an unknown object",
             "/net/hadess/SensorProxy/Compass",
             kInterface,
             "ClaimLight",
             {},
             "org.freedesktop.DBus.Error.UnknownObject"},
            {"an unknown interface",
             kPath,
             "org.example.None",
             "Hello",
             {},
             "org.freedesktop.DBus.Error.UnknownMethod"},
            {"a release without a claim",
             kPath,
             kInterface,
             "ReleaseLight",
             {},
             "org.freedesktop.DBus.Error.Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CallResult r = mClient->call(kName, c.path, c.interface, c.member, c.append);
        EXPECT_GT(0, r.result);
        EXPECT_EQ(c.error, r.errorName) << r.errorMessage;
        stillServes(321);
    }
    // None of it took a claim: the library stayed paused.
    EXPECT_EQ(0, enabledConnections());
}

// One claim per client, however often it claims: one release gives it back.
TEST_F(DbusCallsTest, AClientHoldsOneClaimHoweverOftenItClaims) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, mClient->callProxy("ClaimLight").result);
    ASSERT_TRUE(eventually([&] { return enabledConnections() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(0, mClient->callProxy("ReleaseLight").result);
    const CallResult again = mClient->callProxy("ReleaseLight");
    EXPECT_EQ("org.freedesktop.DBus.Error.Failed", again.errorName);
    ASSERT_TRUE(eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)));
}

// Calls sent without waiting for each answer, `window` at a time; false when one went
// unanswered.
bool flood(BusClient* client, const std::vector<const char*>& members, int rounds, int window) {
    int pending = 0;
    int failed = 0;
    struct Counts {
        int* pending;
        int* failed;
    } counts{&pending, &failed};
    auto onReply = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
        Counts* c = static_cast<Counts*>(data);
        --*c->pending;
        if (sd_bus_message_is_method_error(reply, nullptr) &&
            !sd_bus_message_is_method_error(reply, "org.freedesktop.DBus.Error.Failed")) {
            ++*c->failed;
        }
        return 0;
    };
    for (int i = 0; i < rounds; ++i) {
        for (const char* member : members) {
            if (sd_bus_call_method_async(client->bus(), nullptr, kName, kPath, kInterface, member,
                                         onReply, &counts, "") < 0) {
                return false;
            }
            ++pending;
        }
        while (pending > window) {
            const int processed = sd_bus_process(client->bus(), nullptr);
            if (processed < 0) return false;
            if (processed == 0 && sd_bus_wait(client->bus(), 30 * 1000000ULL) <= 0) return false;
        }
    }
    while (pending > 0) {
        const int processed = sd_bus_process(client->bus(), nullptr);
        if (processed < 0) return false;
        if (processed == 0 && sd_bus_wait(client->bus(), 30 * 1000000ULL) <= 0) return false;
    }
    return failed == 0;
}

// A client that claims and releases as fast as the bus carries its calls, while a desktop's
// client follows the level: the desktop's levels go on, the daemon refuses none of the
// library's requests, and als-dbus keeps no more memory than before.
TEST_F(DbusCallsTest, AFloodOfClaimsAndReleasesFromOneClient) {
    const std::string why = whyNoGio();
    if (!why.empty()) ALS_SKIP_FOR_PACKAGE(why);
    DesktopClient desktop;
    ASSERT_TRUE(desktop.start(mBus));
    ASSERT_TRUE(desktop.sees("claimed"));
    const pid_t pid = alsDbusPid();
    const long before = kResidentMemoryTells ? settledRssKiB(pid) : 0;
    ASSERT_GE(before, 0);

    BusClient flooder(mBus.address());
    ASSERT_TRUE(flooder.connected());
    BusClient other(mBus.address());
    constexpr int kRounds = 2000;
    for (int part = 0; part < 4; ++part) {
        ASSERT_TRUE(flood(&flooder, {"ClaimLight", "ReleaseLight"}, kRounds / 4, 64));
        // Answered while the flood goes on, and the level set meanwhile reaches the desktop.
        EXPECT_EQ(0, other.call(kName, kPath, "org.freedesktop.DBus.Peer", "Ping").result);
        ASSERT_EQ(0, ctl({"set", std::to_string(400 + part)}).status);
        ASSERT_TRUE(desktop.sees("level " + std::to_string(400 + part)));
    }
    // Claims and releases alone, with nobody else: the library is paused a while after.
    desktop.signal(SIGUSR1);
    ASSERT_TRUE(desktop.sees("released"));
    ASSERT_TRUE(flood(&flooder, {"ClaimLight", "ReleaseLight", "ReleaseLight"}, kRounds, 64));
    ASSERT_TRUE(eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)));
    daemonRefusedNothing();
    if (kResidentMemoryTells) {
        const long after = settledRssKiB(pid);
        // Room for the allocator's own caches; a claim left behind per round would take far
        // more.
        EXPECT_LE(after, before + 512)
                << "VmRSS " << before << " KiB before, " << after << " after";
    }
    stillServes(403);
    // Under a sanitizer a leak makes the exit status another.
    EXPECT_EQ(0, stopAlsDbus());
}

// Many clients, each with its claim, that leave the bus without releasing: every claim goes
// with its client, the library is paused once they have all gone, and a second wave leaves no
// more memory behind than the first.
TEST_F(DbusCallsTest, ClaimsOfManyClientsThatLeaveTheBus) {
    const pid_t pid = alsDbusPid();
    constexpr int kClients = 300;
    long afterWave[2] = {-1, -1};
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave + 1));
        {
            std::vector<std::unique_ptr<BusClient>> clients;
            for (int k = 0; k < kClients; ++k) {
                clients.push_back(std::make_unique<BusClient>(mBus.address()));
                ASSERT_TRUE(clients.back()->connected()) << "client " << k;
                ASSERT_EQ(0, clients.back()->callProxy("ClaimLight").result) << "client " << k;
            }
            EXPECT_EQ(1, enabledConnections());
            // Half of them release first, the others just go.
            for (int k = 0; k < kClients; k += 2) {
                EXPECT_EQ(0, clients[static_cast<size_t>(k)]->callProxy("ReleaseLight").result);
            }
            EXPECT_EQ(0, mClient->call(kName, kPath, "org.freedesktop.DBus.Peer", "Ping").result);
        }
        ASSERT_TRUE(
                eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)));
        if (kResidentMemoryTells) afterWave[wave] = settledRssKiB(pid);
    }
    EXPECT_LE(afterWave[1], afterWave[0] + 256)
            << "VmRSS " << afterWave[0] << " KiB after the first wave, " << afterWave[1]
            << " after the second";
    daemonRefusedNothing();
    stillServes(321);
    // Under a sanitizer a leak makes the exit status another.
    EXPECT_EQ(0, stopAlsDbus());
}

}  // namespace
}  // namespace dbustest
