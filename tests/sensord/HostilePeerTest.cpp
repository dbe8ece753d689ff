// als-sensord against peers it must keep out or put up with, each a real process: a peer of
// another uid is refused until allowed, the control socket gives changes to its owner only,
// and each kind of hostile client is answered or closed while an honest client process keeps
// reading levels with no long gap, and the daemon ends each case with the descriptors it had.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "DaemonFixture.h"
#include "HonestClient.h"

namespace sensordtest {
namespace {

// Another group a peer may be given: neither its own gid nor the socket's group.
constexpr gid_t kThirdGid = 65532;
// The longest gap the honest client may see: generous for a busy two-core machine.
double gapBoundS(int rateHz) { return std::max(10.0 / rateHz, 1.0); }

std::vector<uint8_t> hello(uint32_t serial = 1, uint16_t version = 1) {
    return Bytes::message(1, serial, {}, version);
}

std::vector<uint8_t> listRequest(uint32_t serial) { return Bytes::message(2, serial); }

int32_t replyStatus(const std::vector<uint8_t>& reply) { return at<int32_t>(reply, 16); }

// Runs `body` in a forked child as uid nobody (see kOtherGid), with `groups` as its other
// groups, and gives its exit status. Only calls that are safe after a fork in a threaded
// process happen in the child before `body`, which is kept to sockets and polls.
int asNobody(const std::function<int()>& body, const std::vector<gid_t>& groups = {kNobody}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(kOtherGid) != 0 ||
            setuid(kNobody) != 0) {
            _exit(120);
        }
        _exit(body());
    }
    int status = 0;
    // The child's own polls all have timeouts, so this wait ends.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A session of the child: 0 when the hello is answered with status 0, 1 when the daemon closes
// it without a reply, 2 for anything else.
int helloOutcome(const std::string& socket) {
    RawClient client(socket);
    if (!client.connected()) return 3;
    // A refused peer may be closed before its hello goes out.
    if (!client.send(hello())) return 1;
    std::vector<uint8_t> reply;
    if (client.receive(&reply)) return replyStatus(reply) == 0 ? 0 : 2;
    return 1;
}

struct Attack;

class HostilePeerTest : public DaemonFixture {
public:
    // Records dropped for slow readers, summed over every connection, as status says.
    long droppedInStatus() {
        const RunResult r = ctl({"status"});
        const size_t at = r.out.find("dropped ");
        return at == std::string::npos ? -1 : std::stol(r.out.substr(at + 8));
    }

protected:
    void SetUp() override {
        // Peers of another uid need root to make; CI runs these as root.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers of another uid";
        // The other user must reach the sockets inside.
        useFolder(true);
    }
    void TearDown() override {
        stopHonest();
        setenv("ALS_SENSOR_SERVICE", "", 1);
        if (HasFailure() && mDaemon) std::cerr << "daemon's stderr:\n" << mDaemon->err();
    }

    void startDaemon(const std::vector<std::string>& extra, int rateHz = 50) {
        mRateHz = rateHz;
        std::vector<std::string> args{"--source", "sim",    "--day",
                                      "2",        "--rate", std::to_string(rateHz)};
        args.insert(args.end(), extra.begin(), extra.end());
        startServingDaemon(args);
    }
    // As the other user (see kOtherGid), als-sensorctl runs staged: the build tree may lie
    // where that user cannot enter.
    RunResult ctl(const std::vector<std::string>& args, bool asOther = false) {
        if (!asOther) return DaemonFixture::ctl(args);
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        if (!mStagedCtl) mStagedCtl = std::make_unique<StagedProgram>(ALS_SENSORCTL_PATH);
        return mStagedCtl->run(all, {kNobody, kOtherGid, {kNobody}}, 30);
    }

    // The honest client: a library client process whose every line is timed.
    void startHonest() {
        ASSERT_TRUE(mHonest.start(ALS_READ_CLIENT_PATH));
        ASSERT_TRUE(eventually([&] { return honestLines() > 10; }, std::chrono::seconds(30)))
                << "the honest client never read";
    }
    void stopHonest() { mHonest.stop(); }
    size_t honestLines() { return mHonest.lines(); }
    void resetGap() { mHonest.resetGap(); }
    double longestGapS() { return mHonest.longestGapS(); }

    void runCase(const Attack& attack);

    int mRateHz = 50;
    std::unique_ptr<StagedProgram> mStagedCtl;
    HonestClient mHonest;
};

TEST_F(HostilePeerTest, APeerOfAnotherUidIsRefusedUntilAllowed) {
    startDaemon({"--group", std::to_string(kNobody)});
    struct stat st {};
    ASSERT_EQ(0, stat(mSocket.c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(kNobody, st.st_gid);
    ASSERT_EQ(0, stat((mSocket + ".ctl").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Outside the socket's group, the file itself keeps the peer out.
    EXPECT_EQ(3, asNobody([&] { return helloOutcome(mSocket); }, {kOtherGid}));
    // The control socket is the daemon user's alone.
    EXPECT_NE(0, ctl({"status"}, true).status);
    stopDaemon();

    // Each with the socket's mode widened after start, so that the daemon alone decides.
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::vector<gid_t> peerGroups;
        int outcome;  // of helloOutcome: 0 served, 1 closed unanswered
    };
    const Case cases[] = {
            {"in no allowed group", {}, {kOtherGid}, 1},
            {"a member of the socket's group through another of its groups", {}, {kNobody}, 0},
            {"named by --allow-uid", {"--allow-uid", std::to_string(kNobody)}, {kOtherGid}, 0},
            {"of an --allow-gid group as its own",
             {"--allow-gid", std::to_string(kOtherGid)},
             {kOtherGid},
             0},
            {"of an --allow-gid group as another",
             {"--allow-gid", std::to_string(kThirdGid)},
             {kThirdGid},
             0},
            {"of a group that only --allow-gid of another names",
             {"--allow-gid", std::to_string(kThirdGid)},
             {kOtherGid},
             1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> extra{"--group", std::to_string(kNobody)};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        startDaemon(extra);
        ASSERT_EQ(0, chmod(mSocket.c_str(), 0666));
        EXPECT_EQ(c.outcome, asNobody([&] { return helloOutcome(mSocket); }, c.peerGroups));
        if (c.outcome != 0) {
            // Closed before a byte is read: no reply at all, and one line naming its ids.
            EXPECT_TRUE(daemonLogs("uid " + std::to_string(kNobody) + ", gid " +
                                   std::to_string(kOtherGid) + "): not allowed"));
        }
        stopDaemon();
    }
}

// A library client outside the socket's group: the file keeps it out, and it says why once
// while its lookups go on, instead of waiting for a daemon that is there in silence.
TEST_F(HostilePeerTest, AClientThatMayNotOpenTheSocketSaysSoOnceAndWaitsOn) {
    startDaemon({"--group", std::to_string(kNobody)});
    const StagedProgram readClient(ALS_READ_CLIENT_PATH);
    ASSERT_TRUE(readClient.ready()) << readClient.error();
    ChildProcess client;
    ASSERT_TRUE(readClient.start(&client, {}, Identity{kNobody, kOtherGid, {kOtherGid}}));
    const auto said = [&] {
        client.waitForLines(std::numeric_limits<size_t>::max(), 0.05);
        const std::string line = "no permission to connect to the sensor service at " + mSocket;
        size_t count = 0;
        for (size_t at = client.err().find(line); at != std::string::npos;
             at = client.err().find(line, at + 1)) {
            ++count;
        }
        return count;
    };
    ASSERT_TRUE(eventually([&] { return said() >= 1; }, std::chrono::seconds(30))) << client.err();
    // Its lookups go on four times a second; the line stays one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(1u, said()) << client.err();
    EXPECT_NE(std::string::npos,
              client.err().find("(Permission denied); members of its socket's group may connect\n"))
            << client.err();
    EXPECT_TRUE(client.outLines().empty());
    client.sendSignal(SIGKILL);
}

TEST_F(HostilePeerTest, AWidenedControlSocketGivesStatusToItsGroupAndChangesToTheOwner) {
    startDaemon({"--control-group", std::to_string(kNobody)});
    struct stat st {};
    ASSERT_EQ(0, stat((mSocket + ".ctl").c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
    EXPECT_EQ(kNobody, st.st_gid);

    const RunResult status = ctl({"status"}, true);
    EXPECT_EQ(0, status.status) << status.err;
    EXPECT_NE(std::string::npos, status.out.find("source "));
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"set", "5"}, {"source", "const:7"}, {"hangup"}}) {
        const RunResult r = ctl(change, true);
        EXPECT_EQ(1, r.status) << change[0];
        EXPECT_NE(std::string::npos, r.err.find("may only ask for status")) << r.err;
    }
    EXPECT_TRUE(daemonLogs("only status is open to it"));
    // The source never changed, and the owner still changes it.
    EXPECT_NE(std::string::npos, ctl({"status"}).out.find("source simulated"));
    EXPECT_EQ(0, ctl({"set", "5"}).status);
    stopDaemon();

    startDaemon({"--control-group", std::to_string(kNobody), "--control-allow-uid",
                 std::to_string(kNobody)});
    EXPECT_EQ(0, ctl({"set", "5"}, true).status);
    stopDaemon();
}

// A controller that the control socket's permissions keep out is told that the daemon is
// there, and who may use it: the socket's group by name, or only its owner and root.
TEST_F(HostilePeerTest, AControllerKeptOutByTheSocketsPermissionsIsToldWhoMayUseIt) {
    const struct group* daemonGroup = getgrgid(1);
    if (daemonGroup == nullptr) GTEST_SKIP() << "no group of gid 1 to open the socket to";
    const std::string groupName = daemonGroup->gr_name;
    const struct {
        std::vector<std::string> options;
        std::string says;
    } cases[] = {
            {{}, "only root may (the daemon's --control-group opens it to a group)"},
            {{"--control-group", "1"}, "members of its group \"" + groupName + "\" may, and root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        startDaemon(c.options);
        const RunResult r = ctl({"status"}, true);
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("the sensor daemon is there on " + mSocket +
                                                ".ctl, but uid " + std::to_string(kNobody) +
                                                " may not use it (Permission denied): " + c.says))
                << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("no sensor daemon answers")) << r.err;
        stopDaemon();
    }
}

// Each case: what the attacker does, from this process or a child of another uid. It returns
// whether the daemon answered it as PROTOCOL.md says; the log line it leaves is checked after.
struct Attack {
    const char* name;
    const char* logged;  // a part of the daemon's line about it
    std::function<bool(HostilePeerTest&, const std::string& socket)> run;
};

bool closedWithoutReply(const std::string& socket, const std::vector<uint8_t>& bytes, bool greet) {
    RawClient client(socket);
    if (greet) client.greet();
    return client.send(bytes) && client.closedByPeer();
}

bool answeredWith(const std::string& socket, const std::vector<uint8_t>& bytes, int32_t status) {
    RawClient client(socket);
    client.greet();
    std::vector<uint8_t> reply;
    if (!client.send(bytes) || !client.receive(&reply) || replyStatus(reply) != status) {
        return false;
    }
    // The session serves on.
    return client.send(listRequest(9)) && client.receive(&reply) && replyStatus(reply) == 0;
}

// A request with a descriptor attached, sent by hand.
bool sendsDescriptor(const std::string& socket) {
    RawClient client(socket);
    client.greet();
    return client.sendWithDescriptor(listRequest(2), STDIN_FILENO) && client.closedByPeer();
}

// Requests in batches of 100, each batch's replies read: beyond the rate they are EBUSY.
bool floodsRequests(const std::string& socket) {
    RawClient client(socket);
    client.greet();
    int busy = 0;
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 100; ++i) {
            if (!client.send(listRequest(i))) return busy > 0;
        }
        for (int i = 0; i < 100; ++i) {
            std::vector<uint8_t> reply;
            if (!client.receive(&reply)) return busy > 0;
            busy += replyStatus(reply) == -16 ? 1 : 0;
        }
    }
    return busy > 0;
}

// Requests at twice the rate, each reply read, so that about half of them are served and it is
// never 1000 refused in a row: over the rate for most of a 5 s window, the session is closed.
bool floodsSteadily(const std::string& socket) {
    RawClient client(socket);
    client.greet();
    int served = 0, busy = 0;
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (uint32_t serial = 2; Clock::now() < end;) {
        const auto next = Clock::now() + std::chrono::milliseconds(50);
        // 20 in 50 ms: 400 a second, against the daemon's 200.
        for (int i = 0; i < 20; ++i, ++serial) {
            if (!client.send(listRequest(serial))) return busy > 0 && served > 0;
            std::vector<uint8_t> reply;
            if (!client.receive(&reply)) return busy > 0 && served > 0;
            served += replyStatus(reply) == 0 ? 1 : 0;
            busy += replyStatus(reply) == -16 ? 1 : 0;
        }
        std::this_thread::sleep_until(next);  // the pace of the flood, not a wait for a state
    }
    return false;  // never closed
}

// Sessions of one process of another uid, held open, past the limit of one process (16
// here), while another uid's session is still served.
bool floodsConnections(const std::string& socket) {
    RawClient other(socket);  // of uid 0, made before and served after
    const int outcome = asNobody([&] {
        std::vector<std::unique_ptr<RawClient>> held;
        int greeted = 0, busy = 0;
        for (int i = 0; i < 40; ++i) {
            held.push_back(std::make_unique<RawClient>(socket));
            // A refused session may be closed before its hello goes out.
            held.back()->send(hello());
            std::vector<uint8_t> reply;
            if (!held.back()->receive(&reply)) continue;
            greeted += replyStatus(reply) == 0 ? 1 : 0;
            busy += replyStatus(reply) == -16 ? 1 : 0;
        }
        // The refused ones were answered busy and closed; the others are still served.
        return busy == 24 ? greeted : 100 + greeted;
    });
    std::vector<uint8_t> reply;
    return outcome == 16 && other.send(hello()) && other.receive(&reply) && replyStatus(reply) == 0;
}

// An event connection whose channel is never read, until the daemon says it dropped records.
bool neverReadsItsChannel(HostilePeerTest& test, const std::string& socket);

const Attack kAttacks[] = {
        {"oversize", "more than any valid one",
         [](HostilePeerTest&, const std::string& s) {
             return closedWithoutReply(s, Bytes::message(2, 2, std::vector<uint8_t>(300, 'x')),
                                       true);
         }},
        {"truncated", "shorter than a header",
         [](HostilePeerTest&, const std::string& s) {
             return closedWithoutReply(s, std::vector<uint8_t>(8, 0), false);
         }},
        {"unknown type", "unknown request type 99",
         [](HostilePeerTest&, const std::string& s) {
             return answeredWith(s, Bytes::message(99, 2), -38);
         }},
        {"wrong version", "protocol version 7",
         [](HostilePeerTest&, const std::string& s) {
             // Answered with the service's version, then closed.
             RawClient client(s);
             std::vector<uint8_t> reply;
             return client.send(hello(1, 7)) && client.receive(&reply) &&
                    replyStatus(reply) == -93 && client.closedByPeer();
         }},
        {"out-of-range field", "period -5 ns",
         [](HostilePeerTest&, const std::string& s) {
             RawClient client(s);
             client.greet();
             std::vector<uint8_t> reply;
             int channel = -1;
             if (!client.send(Bytes::message(3, 2)) || !client.receive(&reply, &channel)) {
                 return false;
             }
             if (channel >= 0) close(channel);
             const uint32_t id = at<uint32_t>(reply, 20);
             Bytes enable;
             enable.put<uint32_t>(id)
                     .put<int32_t>(1)
                     .put<uint32_t>(1)
                     .put<uint32_t>(0)
                     .put<int64_t>(-5);
             return client.send(Bytes::message(4, 3, enable.data())) && client.receive(&reply) &&
                    replyStatus(reply) == -22;
         }},
        {"descriptor passed", "a descriptor came with a request",
         [](HostilePeerTest&, const std::string& s) { return sendsDescriptor(s); }},
        {"request flood", "requests/s",
         [](HostilePeerTest&, const std::string& s) { return floodsRequests(s); }},
        {"steady request flood", "requests/s for most of 5 s; session closed",
         [](HostilePeerTest&, const std::string& s) { return floodsSteadily(s); }},
        {"connection flood", "16 sessions of its process open already",
         [](HostilePeerTest&, const std::string& s) { return floodsConnections(s); }},
};

bool neverReadsItsChannel(HostilePeerTest& test, const std::string& socket) {
    const long before = test.droppedInStatus();
    RawClient client(socket);
    client.greet();
    std::vector<uint8_t> reply;
    int channel = -1;
    if (!client.send(Bytes::message(3, 2)) || !client.receive(&reply, &channel) || channel < 0) {
        return false;
    }
    Bytes enable;
    enable.put<uint32_t>(at<uint32_t>(reply, 20))
            .put<int32_t>(1)
            .put<uint32_t>(1)
            .put<uint32_t>(0)
            .put<int64_t>(0);
    const bool dropped =
            client.send(Bytes::message(4, 3, enable.data())) && client.receive(&reply) &&
            replyStatus(reply) == 0 &&
            eventually([&] { return test.droppedInStatus() > before; }, std::chrono::seconds(60));
    close(channel);
    return dropped;
}

}  // namespace

// One attack beside the honest client: it is answered as documented and logged, the honest
// client reads on with no gap beyond the bound, and the daemon settles at the descriptors it
// had. A line per case gives the figures.
void HostilePeerTest::runCase(const Attack& attack) {
    SCOPED_TRACE(attack.name);
    // Settled: the honest client's sessions are open, and a session of the case before (or a
    // status query) still on its way out has gone.
    const std::string fdPath = "/proc/" + std::to_string(mPid) + "/fd";
    const auto descriptorsNow = [&](int* count) {
        *count = entries(fdPath);
        return *count > 0;
    };
    int fdBefore = -1;
    ASSERT_TRUE(alstest::settled(descriptorsNow, &fdBefore));
    const long rssBefore = residentKiB(mPid);
    const long cpuBefore = cpuTicks(mPid);
    const size_t linesBefore = honestLines();
    resetGap();

    EXPECT_TRUE(attack.run(*this, mSocket)) << "not answered as documented";
    if (attack.logged[0] != '\0') {
        EXPECT_TRUE(daemonLogs(attack.logged));
    }

    // The honest client read on during the attack and after it.
    EXPECT_TRUE(
            eventually([&] { return honestLines() > linesBefore + 10; }, std::chrono::seconds(30)));
    const double gap = longestGapS();
    // None beyond the count before: a descriptor the attack left shows, one still on its way
    // out at the count before only makes that higher.
    int fdAfter = -1;
    EXPECT_TRUE(eventually(
            [&] {
                return alstest::settled(descriptorsNow, &fdAfter, std::chrono::seconds(5)) &&
                       fdAfter <= fdBefore;
            },
            std::chrono::seconds(30)))
            << fdAfter << " descriptors after, " << fdBefore << " before";
    const long rssAfter = residentKiB(mPid);
    const long cpu = cpuTicks(mPid) - cpuBefore;
    std::printf(
            "case %-24s largest gap %.3f s (bound %.1f s at %d/s), daemon fds %d -> %d, "
            "VmRSS %ld -> %ld KiB, daemon cpu %ld ticks\n",
            attack.name, gap, gapBoundS(mRateHz), mRateHz, fdBefore, fdAfter, rssBefore, rssAfter,
            cpu);
    std::fflush(stdout);
    EXPECT_LE(gap, gapBoundS(mRateHz));
}

TEST_F(HostilePeerTest, EachHostileClientIsAnsweredAloneWhileAnHonestClientReadsOn) {
    startDaemon({"--group", std::to_string(kNobody), "--allow-uid", std::to_string(kNobody),
                 "--max-sessions-per-client", "16"});
    startHonest();
    for (const Attack& attack : kAttacks) runCase(attack);
    stopHonest();
    stopDaemon();
}

// At 1000 samples/s, so that the channel's buffer fills within a few samples.
TEST_F(HostilePeerTest, AClientThatNeverReadsItsChannelLosesOnlyItsOwnRecords) {
    startDaemon({}, 1000);
    startHonest();
    runCase({"never reads its channel", "",
             [](HostilePeerTest& t, const std::string& s) { return neverReadsItsChannel(t, s); }});
    stopHonest();
    stopDaemon();
}

}  // namespace sensordtest

namespace sensordtest {
namespace {

// Started as root with --user nobody: it serves as nobody from sockets nobody owns, cannot
// become root again (the kernel's ids say so), and still removes its sockets at the stop.
TEST_F(HostilePeerTest, WithUserTheDaemonServesAsThatUserAndCleansUp) {
    // A folder the daemon makes, and so gives to the user, for its socket files.
    const std::string folder = mDir.path() + "/run";
    mSocket = folder + "/sensorservice";
    setenv("ALS_SENSOR_SERVICE", mSocket.c_str(), 1);
    startDaemon({"--user", "nobody"});
    EXPECT_TRUE(daemonLogs("running as nobody"));
    std::ifstream status("/proc/" + std::to_string(mPid) + "/status");
    std::string line, uids, gids;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) uids = line;
        if (line.rfind("Gid:", 0) == 0) gids = line;
    }
    // Real, effective, saved and filesystem ids all dropped.
    EXPECT_EQ("Uid:\t65534\t65534\t65534\t65534", uids);
    EXPECT_EQ("Gid:\t65534\t65534\t65534\t65534", gids);
    struct stat st {};
    ASSERT_EQ(0, stat(mSocket.c_str(), &st));
    EXPECT_EQ(kNobody, st.st_uid);
    startHonest();
    stopHonest();
    stopDaemon();
    EXPECT_NE(0, access(mSocket.c_str(), F_OK));
    EXPECT_NE(0, access((mSocket + ".ctl").c_str(), F_OK));
}

// A control socket whose daemon answers garbage: als-sensorctl fails, and prints a bounded
// amount of it with no control bytes.
TEST(ControlClientTest, AGarbageAnswerIsPrintedBoundedAndWithoutControlBytes) {
    TempDir dir;
    std::unique_ptr<alsd::SocketFolder> folder;
    std::vector<alsd::SocketFile> files;
    std::string error;
    ASSERT_EQ(0, alsd::SocketFolder::open(dir.path() + "/sensorservice", false, &folder, &error))
            << error;
    ASSERT_EQ(0, folder->listen({{"sensorservice.ctl", 0600}}, nullptr, &files, &error)) << error;
    const int listener = files[0].fd;
    struct Case {
        const char* name;
        std::string answer;
    };
    std::string escapes(60000, '\x1b');
    for (size_t i = 0; i < escapes.size(); i += 3) escapes[i] = static_cast<char>(i % 256);
    const Case cases[] = {
            {"escape bytes", escapes},
            {"ok glued to garbage", "okAY\x07\x1b[2J" + std::string(9000, 'x')},
            {"ok then garbage", "ok\n" + escapes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread server([&] {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1) return;
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            char command[1024];
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 30000) == 1 && recv(fd, command, sizeof(command), 0) > 0) {
                ::send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
            }
            close(fd);
        });
        const RunResult r = runProgram(ALS_SENSORCTL_PATH,
                                       {"--socket", dir.path() + "/sensorservice", "status"}, 30);
        server.join();
        const std::string shown = r.out + r.err;
        EXPECT_LT(shown.size(), 4400u);
        for (const char ch : shown) {
            const unsigned char u = static_cast<unsigned char>(ch);
            ASSERT_TRUE(u == '\n' || u == '\t' || (u >= 0x20 && u < 0x7F)) << int(u);
        }
        EXPECT_EQ(c.answer.rfind("ok\n", 0) == 0 ? 0 : 1, r.status);
    }
    close(listener);
    folder->remove(files[0], nullptr);
}

}  // namespace
}  // namespace sensordtest

namespace sensordtest {
namespace {

// Beyond --max-clients in all (the old name of --max-sessions), a new session is answered busy
// at once and logged, whoever it is, and the sessions already open (the honest client's two)
// are served on.
TEST_F(HostilePeerTest, SessionsBeyondTheLimitInAllAreRefusedAndTheOthersServedOn) {
    startDaemon({"--max-clients", "6"});
    startHonest();
    runCase({"sessions beyond 6 in all", "6 sessions in all, no room for more",
             [](HostilePeerTest&, const std::string& s) {
                 std::vector<std::unique_ptr<RawClient>> held;
                 int greeted = 0, busy = 0;
                 for (int i = 0; i < 10; ++i) {
                     held.push_back(std::make_unique<RawClient>(s));
                     held.back()->send(hello());
                     std::vector<uint8_t> reply;
                     if (!held.back()->receive(&reply)) continue;
                     greeted += replyStatus(reply) == 0 ? 1 : 0;
                     busy += replyStatus(reply) == -16 ? 1 : 0;
                 }
                 return greeted == 4 && busy == 6;
             }});
    stopHonest();
    stopDaemon();
}

}  // namespace
}  // namespace sensordtest

namespace sensordtest {
namespace {

// Bytes the kernel holds in the daemon's connected sockets for their peers: the Send-Q that
// `ss` gives for each (listening sockets give their backlog there, and are left out). -1
// where ss is missing or says nothing of the daemon.
long long sendQueueFromSs(pid_t pid) {
    const RunResult r = runProgram("/usr/bin/ss", {"-x", "-p", "-n"}, 30);
    if (r.status != 0) return -1;
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    long long total = -1;
    for (const std::string& line : r.lines) {
        std::istringstream fields(line);
        std::string netid, state;
        long long receiveQueue = 0, sendQueue = 0;
        if (line.find(owner) == std::string::npos ||
            !(fields >> netid >> state >> receiveQueue >> sendQueue) || state != "ESTAB") {
            continue;
        }
        total = std::max(total, 0LL) + sendQueue;
    }
    return total;
}

constexpr int kChannels = 32;
// What the 32 channels may hold, and the honest client's channel, which it reads.
constexpr long long kBound = (kChannels + 1) * kMostQueuedPerChannel;

long statusValue(const std::string& status, const std::string& key) {
    const size_t at = status.find("\n" + key + " ");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 2));
}

// Waits up to `timeoutMs` for `size` bytes from a pipe.
bool readFromPipe(int fd, void* data, size_t size, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1 && read(fd, data, size) == static_cast<ssize_t>(size);
}

// What the peer that never reads saw on its own channels: records waiting on the least and
// the most full of them, and their bytes in all.
struct WaitingOnChannels {
    int least = -1;
    int most = -1;
    long long bytes = -1;
};

// The peer: a process of uid nobody with 32 event connections (4 sessions of 8) enabled,
// which it never reads. It says how many it opened through `ready`, then waits for a byte on
// `ask` (or two minutes), answers it with what waits on its channels, and exits, closing them.
int neverReadingPeer(const std::string& socket, int ready, int ask) {
    std::vector<std::unique_ptr<RawClient>> sessions;
    std::vector<int> channels;
    for (int s = 0; s < kChannels / 8; ++s) {
        sessions.push_back(std::make_unique<RawClient>(socket));
        if (!sessions.back()->connected()) break;
        sessions.back()->greet();
        for (uint32_t c = 0; c < 8; ++c) {
            const int fd = sessions.back()->openChannel(2 + 2 * c);
            if (fd >= 0) channels.push_back(fd);
        }
    }
    const unsigned char opened = static_cast<unsigned char>(channels.size());
    if (write(ready, &opened, 1) != 1) return 1;
    char go = 0;
    readFromPipe(ask, &go, 1, 120000);
    WaitingOnChannels seen{INT32_MAX, 0, 0};
    for (int fd : channels) {
        const int records = waitingRecords(fd);
        seen.least = std::min(seen.least, records);
        seen.most = std::max(seen.most, records);
        seen.bytes += records * static_cast<long long>(sizeof(ASensorEvent));
    }
    return write(ready, &seen, sizeof(seen)) == static_cast<ssize_t>(sizeof(seen)) ? 0 : 1;
}

// 32 event connections of a peer process of another uid, enabled and never read, at 1000
// samples/s: each channel holds a bounded queue and drops the rest, the daemon's queued bytes
// stay within 32 times the bound through a window of sampling (as status says, and ss and the
// channels' own counts agree), the honest client reads on, and the queues are given back once
// the peer is gone.
TEST_F(HostilePeerTest, ThirtyTwoChannelsThatAreNeverReadHoldABoundedQueueEach) {
    // The socket's group lets the peer reach it, and so lets it in.
    startDaemon({"--group", std::to_string(kNobody)}, 1000);
    startHonest();
    runCase({"32 channels never read", "", [this](HostilePeerTest&, const std::string& socket) {
                 int toParent[2], toPeer[2];
                 if (pipe2(toParent, O_CLOEXEC) != 0) return false;
                 if (pipe2(toPeer, O_CLOEXEC) != 0) return false;
                 const long droppedBefore = droppedInStatus();
                 const pid_t peer = fork();
                 if (peer == 0) {
                     const gid_t groups[] = {kNobody};
                     if (setgroups(1, groups) != 0 || setgid(kOtherGid) != 0 ||
                         setuid(kNobody) != 0) {
                         _exit(120);
                     }
                     _exit(neverReadingPeer(socket, toParent[1], toPeer[0]));
                 }
                 close(toParent[1]);
                 close(toPeer[0]);
                 unsigned char opened = 0;
                 const bool started = peer > 0 && readFromPipe(toParent[0], &opened, 1, 60000);
                 // Every channel full, and each has refused about 500 records since.
                 const bool dropping =
                         started && opened == kChannels &&
                         eventually(
                                 [&] {
                                     return droppedInStatus() > droppedBefore + kChannels * 500;
                                 },
                                 std::chrono::seconds(60));
                 // The most the daemon holds, through two seconds of 1000 samples/s.
                 long queued = -1, lowest = LONG_MAX;
                 long long fromSs = sendQueueFromSs(mPid);
                 std::string status;
                 const auto until = Clock::now() + std::chrono::seconds(2);
                 while (dropping && Clock::now() < until) {
                     status = ctl({"status"}).out;
                     const long now = statusValue(status, "queued");
                     queued = std::max(queued, now);
                     lowest = std::min(lowest, now);
                 }
                 fromSs = std::max(fromSs, sendQueueFromSs(mPid));
                 WaitingOnChannels seen;
                 const char go = 1;
                 const bool answered = started && write(toPeer[1], &go, 1) == 1 &&
                                       readFromPipe(toParent[0], &seen, sizeof(seen), 60000);
                 close(toPeer[1]);
                 close(toParent[0]);
                 int exitStatus = -1;
                 if (peer > 0) waitpid(peer, &exitStatus, 0);
                 std::printf(
                         "32 channels never read, peer of uid %d: daemon queued %ld to %ld "
                         "bytes over 2 s (ss: at most %lld), bound %lld; %d to %d records "
                         "waiting per channel (%lld bytes of records); dropped %ld\n",
                         static_cast<int>(kNobody), lowest, queued, fromSs, kBound, seen.least,
                         seen.most, seen.bytes, statusValue(status, "dropped"));
                 std::fflush(stdout);
                 EXPECT_EQ(kChannels, opened) << "channels the peer opened";
                 EXPECT_TRUE(dropping) << "the channels never filled";
                 EXPECT_TRUE(answered) << "the peer never said what waits on its channels";
                 EXPECT_GE(seen.least, 16) << "a channel held less than it should";
                 EXPECT_GT(lowest, seen.bytes) << "a record's buffer counts more than its bytes";
                 EXPECT_LE(queued, kBound);
                 if (fromSs >= 0) {
                     EXPECT_LE(fromSs, kBound);
                 } else {
                     std::printf("ss gave nothing: its cross-check is left out\n");
                 }
                 return dropping && answered && queued >= 0 && queued <= kBound &&
                        WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0;
             }});
    EXPECT_TRUE(eventually([&] {
        const long queued = statusValue(ctl({"status"}).out, "queued");
        return queued >= 0 && queued <= kMostQueuedPerChannel;
    })) << "the released channels' queues were not given back";
    stopHonest();
    stopDaemon();
}

}  // namespace
}  // namespace sensordtest
