// als-dbus end to end: the sensor daemon as a process, als-dbus on a private bus, and clients
// written as desktops write theirs, that claim the light sensor and follow LightLevel.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DbusFixture.h"
#include "FrontEnd.h"
#include "TestSensorService.h"

#if defined(__SANITIZE_THREAD__)
#define ALS_DBUS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ALS_DBUS_TSAN 1
#endif
#endif
#ifndef ALS_DBUS_TSAN
#define ALS_DBUS_TSAN 0
#endif

namespace dbustest {
namespace {

class DbusServiceTest : public DbusTest {
protected:
    void SetUp() override {
        DbusTest::SetUp();
        if (HasFatalFailure()) return;
        startBusForGio();
        if (HasFatalFailure() || IsSkipped()) return;
        startServingDaemon({"--source", "const:321", "--rate", "20"});
        if (HasFatalFailure()) return;
        startAlsDbus({"--debug"});
        if (HasFatalFailure()) return;
        // The start's look at the library is over, and it is paused.
        ASSERT_TRUE(hasLightBecomes(true)) << alsDbusLog();
        ASSERT_TRUE(alsDbusLogs("library paused: no claim"));
    }

    // Sets `lux` in the daemon.
    void set(const std::string& lux) {
        const RunResult r = ctl({"set", lux});
        ASSERT_EQ(0, r.status) << r.err;
    }

    // The claim's client has been seen; the library runs for it.
    void claimedBy(DesktopClient* client) {
        ASSERT_TRUE(client->sees("claimed")) << client->process().out() << client->process().err();
        ASSERT_TRUE(
                eventually([&] { return enabledConnections() == 1; }, std::chrono::seconds(30)));
    }
};

// What a desktop sees: the cached level and HasAmbientLight when its proxy is made, then each
// new whole-lux level once, in the order it was set; levels that round to the one served
// already bring nothing. A release pauses the library, and the daemon stops sampling for it.
TEST_F(DbusServiceTest, ADesktopClientFollowsEachLevelOnceInOrder) {
    DesktopClient client;
    ASSERT_TRUE(client.start(mBus));
    ASSERT_TRUE(client.sees("initial 321 true")) << client.process().out();
    claimedBy(&client);

    const std::vector<std::pair<std::string, std::string>> steps = {
            {"100", "level 100"},   {"2500", "level 2500"}, {"40000", "level 40000"},
            {"2500", "level 2500"}, {"0", "level 0"},       {"99.6", "level 100"},
    };
    for (const auto& [lux, line] : steps) {
        set(lux);
        ASSERT_TRUE(client.sees(line)) << "after set " << lux << ":\n" << client.process().out();
    }
    // Each of these rounds to the level served: none may bring a PropertiesChanged.
    set("100.4");
    set("99.5");
    set("7");
    ASSERT_TRUE(client.sees("level 7"));
    const std::vector<std::string> expected = {"level 100",  "level 2500", "level 40000",
                                               "level 2500", "level 0",    "level 100",
                                               "level 7"};
    EXPECT_EQ(expected, client.linesStartingWith("level "));
    double level = 0;
    ASSERT_TRUE(mClient->getDouble("LightLevel", &level));
    EXPECT_EQ(7.0, level);

    client.signal(SIGUSR1);
    ASSERT_TRUE(client.sees("released"));
    ASSERT_TRUE(eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)))
            << alsDbusLog();
    // The daemon's sampler is idle: nothing it sends any more.
    std::string sent;
    ASSERT_TRUE(alstest::settled(
            [&](std::string* now) {
                for (const std::string& line : ctl({"status"}).lines) {
                    if (line.rfind("sent ", 0) == 0) *now = line;
                }
                return !now->empty();
            },
            &sent));
}

// Claims are kept per client: one that is killed without releasing is released when it leaves
// the bus, and the other keeps its levels; the last release pauses the library.
TEST_F(DbusServiceTest, AClaimerThatIsKilledIsReleasedAndTheOtherKeepsItsLevels) {
    DesktopClient killed, kept;
    ASSERT_TRUE(killed.start(mBus));
    ASSERT_TRUE(kept.start(mBus));
    ASSERT_TRUE(killed.sees("claimed"));
    claimedBy(&kept);
    ASSERT_TRUE(alsDbusLogs("(2 claims)"));

    killed.signal(SIGKILL);
    ASSERT_TRUE(alsDbusLogs("released (left the bus) by")) << alsDbusLog();
    ASSERT_TRUE(alsDbusLogs("(1 claims)"));
    set("555");
    ASSERT_TRUE(kept.sees("level 555"));
    // The library ran on for the one left.
    EXPECT_EQ(1, enabledConnections());

    kept.signal(SIGUSR1);
    ASSERT_TRUE(kept.sees("released"));
    ASSERT_TRUE(eventually([&] { return enabledConnections() == 0; }, std::chrono::seconds(30)));
    // Released twice is no claim: the second is refused, and nothing else changes.
    kept.signal(SIGUSR1);
    ASSERT_TRUE(
            kept.sees("error GDBus.Error:org.freedesktop.DBus.Error.Failed: this client holds "
                      "no claim on the light sensor"))
            << kept.process().out();
    EXPECT_EQ(0, enabledConnections());
}

// The daemon killed and started again under a claimed client: the library reconnects, and the
// levels go on with no new claim.
TEST_F(DbusServiceTest, TheDaemonRestartedUnderAClaimChangesNothingForTheClient) {
    DesktopClient client;
    ASSERT_TRUE(client.start(mBus));
    claimedBy(&client);
    set("640");
    ASSERT_TRUE(client.sees("level 640"));

    mDaemon->sendSignal(SIGKILL);
    mDaemon->wait(30);
    startServingDaemon({"--source", "const:777", "--rate", "20"});
    ASSERT_TRUE(client.sees("level 777", 60)) << client.process().out() << alsDbusLog();
    set("778");
    ASSERT_TRUE(client.sees("level 778"));
    EXPECT_EQ(std::vector<std::string>{"claimed"}, client.linesStartingWith("claimed"));
    bool has = false;
    ASSERT_TRUE(mClient->getBool("HasAmbientLight", &has));
    EXPECT_TRUE(has);
}

// Idle with no claim, nothing in als-dbus wakes up: its threads' voluntary switches hold still.
TEST_F(DbusServiceTest, IdleWithNoClaimNothingWakesUp) {
    if (ALS_DBUS_TSAN) {
        GTEST_SKIP() << "SKIPPED under ThreadSanitizer: its runtime's own thread wakes every "
                        "process it is in";
    }
    const pid_t pid = alsDbusPid();
    ASSERT_GT(pid, 0);
    long long before = -1;
    ASSERT_TRUE(alstest::settled(
            [pid](long long* now) {
                *now = wakeUps(pid);
                return *now >= 0;
            },
            &before));
    // Held still for four readings 50 ms apart; a second more shows no timer either.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(before, wakeUps(pid));
    EXPECT_EQ(0, enabledConnections());
}

// A dark room from the start, from a daemon that publishes only changes: the library's one
// level is 0, the same it reads before any level, and only the reader waiting again in the
// library shows that it was delivered fresh. HasAmbientLight comes all the same.
class DbusDarkRoomTest : public DbusTest {};

TEST_F(DbusDarkRoomTest, AFirstLevelOfZeroThatNeverChangesIsServed) {
    startBus();
    startServingDaemon({"--source", "const:0", "--rate", "20", "--on-change"});
    startAlsDbus();
    ASSERT_TRUE(hasLightBecomes(true)) << alsDbusLog();
    double level = -1;
    ASSERT_TRUE(mClient->getDouble("LightLevel", &level));
    EXPECT_EQ(0.0, level);
}

// als-dbus on its own: with a source hosted in its process, or a stand-in library.
class DbusWithoutDaemonTest : public DbusTest {};

// With a source hosted in its own process, it serves that source's level, and says nothing of
// a daemon it does not use.
TEST_F(DbusWithoutDaemonTest, AHostedSourceIsServedWithoutTheDaemon) {
    startBus();
    startAlsDbus({"--source", "const:250.4"});
    ASSERT_TRUE(hasLightBecomes(true)) << alsDbusLog();
    double level = 0;
    ASSERT_TRUE(mClient->getDouble("LightLevel", &level));
    EXPECT_EQ(250.0, level);
    ASSERT_EQ(0, mClient->callProxy("ClaimLight").result);
    ASSERT_EQ(0, mClient->callProxy("ReleaseLight").result);
    EXPECT_EQ(0, stopAlsDbus());
    EXPECT_EQ(std::string::npos, alsDbusLog().find("socket")) << alsDbusLog();
}

// A sensor service with no light sensor (served here by the daemon's own front end): the
// library's worker ends at once, and the desktop never sees a light sensor.
TEST_F(DbusWithoutDaemonTest, ADaemonWithoutALightSensorHasNoAmbientLight) {
    startBus();
    const android::sp<alstest::TestSensorService> service =
            new alstest::TestSensorService(alshost::SensorLists::noLight());
    sensordtest::LogLines frontEndLog;
    alsd::FrontEnd frontEnd(service, mSocket, frontEndLog.sink());
    std::string error;
    ASSERT_EQ(0, frontEnd.start(&error)) << error;
    startAlsDbus({"--debug"});
    ASSERT_TRUE(alsDbusLogs("HasAmbientLight is false")) << alsDbusLog();
    bool has = true;
    ASSERT_TRUE(mClient->getBool("HasAmbientLight", &has));
    EXPECT_FALSE(has);
    EXPECT_EQ(std::string::npos, alsDbusLog().find("HasAmbientLight is true"));
    EXPECT_EQ(0, stopAlsDbus());
    frontEnd.stop();
}

// HasAmbientLight follows the library: true from its first level, false once it stops sensing
// (here a stand-in library whose worker ends after three levels), and a claim after the pause
// starts it again.
TEST_F(DbusWithoutDaemonTest, HasAmbientLightFollowsWhetherTheLibrarySenses) {
    startBus();
    struct Case {
        const char* levels;
        bool sensedFirst;  // HasAmbientLight was true for a while
        double lastLevel;
    };
    for (const Case& c : {Case{"0", false, 0}, Case{"3", true, 102}}) {
        SCOPED_TRACE(std::string("levels before the end: ") + c.levels);
        startAlsDbus({"--debug", "--library", ALS_ENDING_LIBRARY_PATH},
                     {std::string("ALS_ENDING_LEVELS=") + c.levels});
        ASSERT_TRUE(alsDbusLogs("HasAmbientLight is false")) << alsDbusLog();
        EXPECT_EQ(c.sensedFirst, alsDbusLog().find("HasAmbientLight is true") != std::string::npos);
        ASSERT_TRUE(hasLightBecomes(false));
        double level = -1;
        ASSERT_TRUE(mClient->getDouble("LightLevel", &level));
        EXPECT_EQ(c.lastLevel, level);
        ASSERT_TRUE(alsDbusLogs("library paused: no claim"));

        // A claim after the pause starts the library again; this one ends at once again.
        BusClient claimer(mBus.address());
        ASSERT_EQ(0, claimer.callProxy("ClaimLight").result);
        ASSERT_TRUE(eventually(
                [&] {
                    const std::string log = alsDbusLog();
                    const size_t first = log.find("the library stopped sensing");
                    return first != std::string::npos &&
                           log.find("the library stopped sensing", first + 1) != std::string::npos;
                },
                std::chrono::seconds(30)))
                << alsDbusLog();
        ASSERT_EQ(0, stopAlsDbus());
    }
}

}  // namespace
}  // namespace dbustest
