// The daemon's limits against real client processes: the per-uid limit counts the sessions a
// uid holds, whatever processes hold them, and the per-process one sessions, each at the value
// it allows and one past it; no uid takes more than its share, and the last places are root's
// and the daemon's user's; a full daemon answers busy and serves again once a place frees; the
// control socket keeps places for each right and answers its owner whatever the others hold;
// running out of descriptors neither spins nor floods the log; and quick connect and close
// cycles are never refused.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"

namespace sensordtest {
namespace {

constexpr uid_t kOther = 65533;
constexpr gid_t kNogroup = 65534;  // the socket's group in these tests
constexpr int32_t kBusy = -16;
constexpr int32_t kClosed = 1;  // closed without a reply

std::vector<uint8_t> hello() { return Bytes::message(1, 1); }

// A session's hello: its reply's status, or kClosed.
int32_t greet(RawClient& client) {
    // A refused session may be closed before its hello goes out; its answer waits all the same.
    client.send(hello());
    std::vector<uint8_t> reply;
    if (!client.receive(&reply)) return kClosed;
    return at<int32_t>(reply, 16);
}

// A control session's first command, status: 0 when answered, kBusy when told busy, else
// kClosed.
int32_t askStatus(RawClient& client) {
    const std::string command = "status";
    client.send(std::vector<uint8_t>(command.begin(), command.end()));
    std::vector<uint8_t> answer;
    if (!client.receive(&answer)) return kClosed;
    const std::string text(answer.begin(), answer.end());
    if (text.rfind("ok\n", 0) == 0) return 0;
    return text.rfind("error: busy: ", 0) == 0 ? kBusy : kClosed;
}

// A client process, forked, of uid `uid` (or of this one's with -1) and the socket's group: it
// opens `sessions` sessions one after another, makes `connections` connections on each one
// greeted, and holds them all until it is let go. With `control`, the sessions are of the
// control socket, each greeted with a status. With `forkEvery`, after every `forkEvery`
// sessions it forks and its child goes on with all of them while it ends: one process holds
// every session at the end, though they came from as many pids.
class Holder {
public:
    Holder(const std::string& socket, int sessions, int connections, uid_t uid = -1,
           bool control = false, int forkEvery = 0) {
        int report[2], go[2];
        if (pipe(report) != 0 || pipe(go) != 0) return;
        mPid = fork();
        if (mPid == 0) {
            // Nothing of the parent's stays open here: another holder's end of its go pipe
            // would keep that one from ever seeing its end.
            for (int fd = 3; fd < 4096; ++fd) {
                if (fd != report[1] && fd != go[0]) close(fd);
            }
            if (uid != static_cast<uid_t>(-1) &&
                (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(uid) != 0)) {
                _exit(120);
            }
            rlimit files{};
            if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
                files.rlim_cur = files.rlim_max;
                setrlimit(RLIMIT_NOFILE, &files);
            }
            std::vector<std::unique_ptr<RawClient>> held;
            std::vector<int> channels;
            for (int i = 0; i < sessions; ++i) {
                if (forkEvery > 0 && i > 0 && i % forkEvery == 0) {
                    const pid_t next = fork();
                    if (next < 0) _exit(122);
                    if (next > 0) _exit(0);
                }
                held.push_back(std::make_unique<RawClient>(control ? socket + ".ctl" : socket));
                int32_t status = control ? askStatus(*held.back()) : greet(*held.back());
                for (int c = 0; status == 0 && c < connections; ++c) {
                    std::vector<uint8_t> reply;
                    int channel = -1;
                    if (!held.back()->send(Bytes::message(3, 2 + c)) ||
                        !held.back()->receive(&reply, &channel) || channel < 0) {
                        status = 2;
                    }
                    channels.push_back(channel);
                }
                if (write(report[1], &status, sizeof(status)) != sizeof(status)) _exit(121);
            }
            char byte;
            // Until the parent closes its end (or ends).
            while (read(go[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(report[1]);
        close(go[0]);
        mReport = report[0];
        mGo = go[1];
        mSessions = sessions;
    }
    ~Holder() { release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The statuses of its sessions' hellos, in order, once it has reported them all.
    std::vector<int32_t> statuses() {
        while (static_cast<int>(mStatuses.size()) < mSessions) {
            pollfd p{mReport, POLLIN, 0};
            int32_t status = 0;
            if (poll(&p, 1, 120000) != 1 ||
                read(mReport, &status, sizeof(status)) != sizeof(status)) {
                break;
            }
            mStatuses.push_back(status);
        }
        return mStatuses;
    }
    // Lets it go: its sessions close as it ends.
    void release() {
        if (mGo >= 0) close(mGo);
        if (mReport >= 0) close(mReport);
        mGo = mReport = -1;
        if (mPid > 0) waitpid(mPid, nullptr, 0);
        mPid = -1;
    }

private:
    pid_t mPid = -1;
    int mReport = -1;
    int mGo = -1;
    int mSessions = 0;
    std::vector<int32_t> mStatuses;
};

std::vector<int32_t> times(int n, int32_t status) { return std::vector<int32_t>(n, status); }

class LimitsProcessTest : public DaemonFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients of other uids";
        useFolder(true);
    }
    void TearDown() override {
        unsetenv("ALS_SENSOR_SERVICE");
        if (HasFailure() && mDaemon) std::cerr << "daemon's log:\n" << daemonLog();
    }

    // Starts the daemon (through `wrapper`, when given, which execs it) and waits for it to
    // serve, without a session of its own that would count.
    void startDaemon(const std::vector<std::string>& extra,
                     const std::vector<std::string>& wrapper = {}) {
        mDaemon = std::make_unique<ChildProcess>();
        std::vector<std::string> args = wrapper;
        if (!args.empty()) args.push_back(ALS_SENSORD_PATH);
        for (const char* a : {"--socket", "", "--source", "const:300", "--group", "65534"}) {
            args.push_back(*a == '\0' ? mSocket : a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(mDaemon->start(
                wrapper.empty() ? ALS_SENSORD_PATH : wrapper[0],
                wrapper.empty() ? args : std::vector<std::string>(args.begin() + 1, args.end())));
        ASSERT_TRUE(daemonLogs("serving " + mSocket)) << "the daemon never served";
        mPid = servingPid(mSocket);
        ASSERT_GT(mPid, 0);
    }
    size_t logLines() {
        const std::string log = daemonLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
    RunResult status() {
        return runProgram(ALS_SENSORCTL_PATH, {"--socket", mSocket, "status"}, 5);
    }
    // A field of `status`, -1 when it does not answer.
    long statusField(const std::string& key) {
        const RunResult r = status();
        const size_t at = r.out.find("\n" + key + " ");
        if (r.status != 0 && r.out.rfind(key + " ", 0) != 0) return -1;
        if (r.out.rfind(key + " ", 0) == 0) return std::stol(r.out.substr(key.size() + 1));
        return at == std::string::npos ? -1 : std::stol(r.out.substr(at + key.size() + 2));
    }
};

// A uid may hold 8 sessions (--max-clients-per-uid 4: four library clients' worth) however
// many processes hold them, and a process 3: a process with four sessions gets three, a
// second its three, a third two of its three (the eighth of the uid, and one past it), a new
// process of the uid is answered busy while a process of another uid is served, and once a
// process goes its places serve a new one.
TEST_F(LimitsProcessTest, ThePerUidLimitCountsSessionsWhateverProcessesHoldThem) {
    startDaemon({"--allow-uid", std::to_string(kOther), "--max-clients-per-uid", "4",
                 "--max-sessions-per-client", "3"});
    Holder first(mSocket, 4, 1, kNobody);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, kBusy}), first.statuses())
            << "3 sessions of one process, and one past";
    Holder second(mSocket, 3, 1, kNobody);
    EXPECT_EQ(times(3, 0), second.statuses());
    Holder third(mSocket, 3, 1, kNobody);
    EXPECT_EQ((std::vector<int32_t>{0, 0, kBusy}), third.statuses())
            << "8 sessions of the uid, and one past";
    Holder fourth(mSocket, 2, 0, kNobody);
    EXPECT_EQ(times(2, kBusy), fourth.statuses()) << "a fourth process of the uid";
    Holder otherUid(mSocket, 2, 0, kOther);
    EXPECT_EQ(times(2, 0), otherUid.statuses()) << "another uid counts apart";
    EXPECT_EQ(10, statusField("sessions"));
    EXPECT_TRUE(daemonLogs("8 sessions of uid 65534 open already; answered busy"));
    EXPECT_TRUE(daemonLogs("3 sessions of its process open already; answered busy"));

    second.release();
    EXPECT_TRUE(eventually([&] { return statusField("sessions") == 7; }, std::chrono::seconds(30)));
    Holder fifth(mSocket, 3, 1, kNobody);
    EXPECT_EQ(times(3, 0), fifth.statuses()) << "the places that freed";
    stopDaemon();
}

// At the defaults, a uid holds 1024 sessions (512 library clients' worth) and no more, however
// many processes opened them: a chain of processes that each open 8 (the most of one process)
// and pass them on to a child of their own gets its 1024 and is then answered busy, while
// another uid and root are served. (Counted by pid, 256 such processes took all 2048 places.)
TEST_F(LimitsProcessTest, AtTheDefaultsAUidHoldsItsShareWhateverProcessesOpenedItsSessions) {
    startDaemon({"--allow-uid", std::to_string(kOther)});
    Holder greedy(mSocket, 1040, 0, kNobody, false, 8);
    std::vector<int32_t> expected = times(1024, 0);
    expected.resize(1040, kBusy);
    const std::vector<int32_t> got = greedy.statuses();
    EXPECT_EQ(expected, got) << std::count(got.begin(), got.end(), 0) << " served";
    Holder other(mSocket, 2, 0, kOther);
    EXPECT_EQ(times(2, 0), other.statuses()) << "another uid beside it";
    Holder root(mSocket, 2, 0);
    EXPECT_EQ(times(2, 0), root.statuses()) << "root beside it";
    EXPECT_EQ(1028, statusField("sessions"));
    EXPECT_TRUE(daemonLogs("1024 sessions of uid 65534 open already; answered busy"));
    greedy.release();
    root.release();
    other.release();
    stopDaemon();
}

// One uid that opens every session it can takes its share and no more: with 64 sessions in
// all, 32 of one uid (half, as the total is below twice the default share), and the last 2
// kept for root and the daemon's user, another uid finds the rest and root the last two, the
// one past them answered busy. Sessions are what counts, so one process holding them all is
// the same as many.
TEST_F(LimitsProcessTest, OneUidTakesItsShareAndLeavesTheRestToOthersAndTheLastPlacesToRoot) {
    startDaemon({"--allow-uid", std::to_string(kOther), "--max-sessions", "64",
                 "--max-sessions-per-client", "64"});
    Holder greedy(mSocket, 40, 0, kNobody);
    std::vector<int32_t> expected = times(32, 0);
    expected.resize(40, kBusy);
    EXPECT_EQ(expected, greedy.statuses()) << "32 of 64, and the ones past them";
    Holder other(mSocket, 32, 0, kOther);
    expected = times(30, 0);
    expected.resize(32, kBusy);
    EXPECT_EQ(expected, other.statuses()) << "the rest but the 2 kept";
    EXPECT_TRUE(daemonLogs("the last 2 of 64 places are for root and the daemon's user"));
    Holder root(mSocket, 3, 0);
    EXPECT_EQ((std::vector<int32_t>{0, 0, kBusy}), root.statuses())
            << "root takes the 2 kept for it; the 65th session is past them all";
    EXPECT_EQ(64, statusField("sessions"));
    stopDaemon();
}

// The default limits serve 40 library clients of one uid (each holds two sessions), which the
// earlier per-uid count of sessions, 64, did not; status answers meanwhile.
TEST_F(LimitsProcessTest, FortyLibraryClientsOfOneUidAllReadAndStatusAnswers) {
    startDaemon({});
    // Staged: the build tree may lie where uid 65534 cannot enter.
    const alsprocess::StagedProgram staged(ALS_READ_CLIENT_PATH);
    ASSERT_TRUE(staged.ready()) << staged.error();
    const alsprocess::Identity nobody{65534, 65534, {}};
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<ChildProcess>());
        ASSERT_TRUE(staged.start(clients.back().get(), {}, nobody));
    }
    int read = 0;
    for (auto& client : clients) read += client->waitForLines(1, 120) ? 1 : 0;
    EXPECT_EQ(40, read);
    EXPECT_EQ(40, statusField("clients"));
    EXPECT_EQ(80, statusField("sessions"));
    EXPECT_EQ(std::string::npos, daemonLog().find("refused"));
    clients.clear();
    stopDaemon();
}

// A library client holds two sessions, and one that reconnects lets its old ones go first: with
// two allowed per process, it is served after every hang-up.
TEST_F(LimitsProcessTest, ALibraryClientReconnectsAgainAndAgainWithinTwoSessions) {
    startDaemon({"--max-sessions-per-client", "2", "--rate", "20"});
    ChildProcess client;
    ASSERT_TRUE(client.start(ALS_READ_CLIENT_PATH, {}));
    for (int round = 0; round < 5; ++round) {
        const int lux = 100 + round;
        ASSERT_EQ(0,
                  runProgram(ALS_SENSORCTL_PATH, {"--socket", mSocket, "set", std::to_string(lux)})
                          .status);
        EXPECT_TRUE(eventually(
                [&] {
                    client.waitForLines(std::numeric_limits<size_t>::max(), 0.05);
                    // On a line of its own, the first line too: in steady light the
                    // client is sent each level once.
                    return ("\n" + client.out()).find("\n" + std::to_string(lux) + "\n") !=
                           std::string::npos;
                },
                std::chrono::seconds(60)))
                << "round " << round;
        ASSERT_EQ(0, runProgram(ALS_SENSORCTL_PATH, {"--socket", mSocket, "hangup"}).status);
    }
    EXPECT_EQ(std::string::npos, daemonLog().find("refused")) << daemonLog();
    EXPECT_TRUE(eventually([&] { return statusField("sessions") == 2; }, std::chrono::seconds(30)));
    stopDaemon();
}

// Quick connect and close cycles leave sessions that the daemon has not read yet; they are
// reaped before anyone is refused for them. Without --debug none of it is logged, nor are a
// session's enables and disables.
TEST_F(LimitsProcessTest, FiveThousandQuickConnectAndCloseCyclesAreNeverRefusedNorLogged) {
    startDaemon({});
    const size_t linesBefore = logLines();
    for (int i = 0; i < 5000; ++i) {
        RawClient client(mSocket);
        ASSERT_TRUE(client.connected()) << i;
    }
    RawClient session(mSocket);
    ASSERT_EQ(0, greet(session));
    std::vector<uint8_t> reply;
    int channel = -1;
    ASSERT_TRUE(session.send(Bytes::message(3, 2)) && session.receive(&reply, &channel));
    ASSERT_GE(channel, 0);
    for (uint32_t i = 0; i < 40; ++i) {
        const std::vector<uint8_t> enable = Bytes().put<uint32_t>(at<uint32_t>(reply, 20))
                                                    .put<int32_t>(1)
                                                    .put<uint32_t>(i % 2)
                                                    .put<uint32_t>(0)
                                                    .put<int64_t>(0)
                                                    .data();
        std::vector<uint8_t> answer;
        ASSERT_TRUE(session.send(Bytes::message(4, 3 + i, enable)) && session.receive(&answer));
        EXPECT_EQ(0, at<int32_t>(answer, 16));
    }
    close(channel);
    EXPECT_TRUE(eventually([&] { return statusField("sessions") == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(linesBefore, logLines()) << daemonLog();
    stopDaemon();
}

// The control socket keeps 8 places for each right: a status-only member of its group holds
// 8, each answered, and a ninth is told busy; a --control-allow-uid controller still gets its
// own 8 (and its set and hangup go through), and root its own, while the service socket's
// sessions take nothing from them. Root's long-lived session is never closed to make room,
// and neither is anyone else's: a ninth of root's own is told busy.
TEST_F(LimitsProcessTest, TheControlSocketKeepsPlacesForEachRightAndClosesNoOneToMakeRoom) {
    startDaemon({"--control-group", "65534", "--control-allow-uid", std::to_string(kOther),
                 "--max-sessions", "4"});
    Holder clients(mSocket, 4, 0);
    ASSERT_EQ(times(4, 0), clients.statuses()) << "the service socket full";
    // Root's session from before the others came, kept open and used at the end.
    RawClient rootsOwn(mSocket + ".ctl");
    ASSERT_EQ(0, askStatus(rootsOwn));
    Holder member(mSocket, 9, 0, kNobody, true);
    std::vector<int32_t> expected = times(8, 0);
    expected.push_back(kBusy);
    EXPECT_EQ(expected, member.statuses());
    EXPECT_TRUE(daemonLogs("8 control sessions for status only open already; answered busy"));
    Holder controller(mSocket, 9, 0, kOther, true);
    EXPECT_EQ(expected, controller.statuses()) << "the controllers' own places";
    // With the controllers' places full, a controller's als-sensorctl says what the daemon
    // answered, not what its send then met.
    const StagedProgram ctl(ALS_SENSORCTL_PATH);
    ASSERT_TRUE(ctl.ready()) << ctl.error();
    const RunResult refused =
            ctl.run({"--socket", mSocket, "set", "99"}, Identity{kOther, kNogroup, {kNogroup}}, 30);
    EXPECT_NE(0, refused.status);
    EXPECT_NE(std::string::npos,
              refused.err.find("busy: 8 control sessions of --control-allow-uid"))
            << refused.err;
    EXPECT_EQ(std::string::npos, refused.err.find("Broken pipe")) << refused.err;
    // Their places full, the member's and the controller's, a controller's commands go
    // through on a session of its own once one of its own frees.
    controller.release();
    std::string changed;
    for (int i = 0; i < 20; ++i) {
        const RunResult set = ctl.run({"--socket", mSocket, "set", std::to_string(100 + i)},
                                      Identity{kOther, kNogroup, {kNogroup}}, 30);
        changed += set.status == 0 ? "+" : "-";
    }
    EXPECT_EQ(std::string(20, '+'), changed) << "a controller's sets while the member holds 8";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(4, statusField("sessions")) << "root, time " << i;
    Holder roots(mSocket, 8, 0, static_cast<uid_t>(-1), true);
    expected = times(7, 0);
    expected.push_back(kBusy);
    EXPECT_EQ(expected, roots.statuses()) << "root's own 8 places, one held from before";
    ASSERT_EQ(0, askStatus(rootsOwn)) << "root's long-lived session was closed";
    EXPECT_EQ(std::string::npos, daemonLog().find("closed control")) << daemonLog();
    stopDaemon();
}

// An idle control session is closed after 10 s; one that sends a command more often than that
// stays open, and so does one waiting for its answer.
TEST_F(LimitsProcessTest, IdleControlSessionsAreClosedAfterTenSeconds) {
    startDaemon({});
    RawClient idle(mSocket + ".ctl");
    RawClient busy(mSocket + ".ctl");
    ASSERT_EQ(0, askStatus(idle));
    ASSERT_EQ(0, askStatus(busy));
    const Clock::time_point asked = Clock::now();
    // Every 4 s for 20 s: never 10 s without a command.
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(4));  // the pace of its commands
        ASSERT_EQ(0, askStatus(busy)) << "a session that asks every 4 s was closed";
    }
    EXPECT_TRUE(idle.closedByPeer(std::chrono::seconds(1))) << "not closed after 20 s idle";
    // Not closed before its 10 s: it was open when the busy one asked at 4 s and 8 s (the
    // daemon answers in order, and closes the idle one in the same round as it comes due).
    RawClient fresh(mSocket + ".ctl");
    ASSERT_EQ(0, askStatus(fresh));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // half the timeout
    EXPECT_EQ(0, askStatus(fresh)) << "closed after 5 s";
    EXPECT_GE(Clock::now() - asked, std::chrono::seconds(20));
    stopDaemon();
}

// Two uids, each of 8 processes holding 8 sessions of 8 connections, would need some 1200
// descriptors; under a limit of 1024 the daemon serves the 101 sessions that fit (50 of a uid at
// most, the last 3 kept for root and the daemon's user), says so at the start, answers the
// rest busy, and stays idle and answering; root then gets the places kept for it.
TEST_F(LimitsProcessTest, TwoUidsFillingSessionsUnderADescriptorLimitOf1024FindItFullNotStuck) {
    startDaemon({"--allow-uid", std::to_string(kOther)},
                {"/usr/bin/prlimit", "--nofile=1024:1024"});
    EXPECT_TRUE(
            daemonLogs("1024 descriptors may be open and 4096 sessions need 36976: serving "
                       "at most 101 sessions"));
    std::vector<std::unique_ptr<Holder>> holders;
    for (int i = 0; i < 16; ++i) {
        holders.push_back(std::make_unique<Holder>(mSocket, 8, 8, i % 2 == 0 ? kNobody : kOther));
    }
    int served = 0, busy = 0;
    for (auto& holder : holders) {
        for (int32_t status : holder->statuses()) {
            served += status == 0 ? 1 : 0;
            busy += status == kBusy ? 1 : 0;
        }
    }
    // A new process comes in only with room for two sessions; one already in takes the last.
    EXPECT_EQ(98, served);
    EXPECT_EQ(128 - 98, busy);

    const long ticks = cpuTicks(mPid);
    const size_t lines = logLines();
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a span to measure, not a wait
    const long spent = cpuTicks(mPid) - ticks;
    const size_t logged = logLines() - lines;
    const int fds = entries("/proc/" + std::to_string(mPid) + "/fd");
    const RunResult answer = status();
    Holder root(mSocket, 4, 0);
    const std::vector<int32_t> rootStatuses = root.statuses();
    RawClient newcomer(mSocket);
    const int32_t newcomerStatus = greet(newcomer);
    std::printf(
            "under 1024 descriptors: %d sessions served, %d answered busy; over 2 s the daemon "
            "spent %ld clock ticks and logged %zu lines; %d descriptors open; status %s; a "
            "new client: %d\n",
            served, busy, spent, logged, fds, answer.status == 0 ? "answered" : "failed",
            newcomerStatus);
    EXPECT_LE(spent, 20);
    EXPECT_LE(logged, 2u);
    EXPECT_LT(fds, 1024);
    EXPECT_EQ(0, answer.status) << answer.err;
    EXPECT_NE(std::string::npos, answer.out.find("sessions 98\n")) << answer.out;
    EXPECT_EQ((std::vector<int32_t>{0, 0, 0, kBusy}), rootStatuses) << "the places kept for root";
    EXPECT_EQ(kBusy, newcomerStatus);
    holders.clear();
    stopDaemon();
}

// A daemon whose descriptors run out all the same (here its limit lowered under it) takes each
// waiting connection with its spare descriptor and answers it busy, instead of spinning on a
// listening socket that stays readable; status still answers its owner, the log says it once
// a burst, and once descriptors free, clients are served again.
TEST_F(LimitsProcessTest, OutOfDescriptorsTheDaemonAnswersBusyWithoutSpinningAndStatusAnswers) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's build also checks each virtual call's vtable, which it reads
    // through a pipe of its own: with no descriptor left, every such call is reported as one on
    // a bad object, so the daemon is stopped for a fault it does not have.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs a free descriptor for its vptr checks";
#endif
    startDaemon({});
    const std::string fdFolder = "/proc/" + std::to_string(mPid) + "/fd";
    const int open = entries(fdFolder);
    ASSERT_GT(open, 0);
    // The soft limit alone, so that it can be raised again after.
    const std::string pid = std::to_string(mPid);
    ASSERT_EQ(0, runProgram("/usr/bin/prlimit",
                            {"--pid", pid, "--nofile=" + std::to_string(open + 2) + ":"})
                         .status);

    std::vector<std::unique_ptr<RawClient>> clients;
    int served = 0, busy = 0;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(mSocket));
        const int32_t status = greet(*clients.back());
        served += status == 0 ? 1 : 0;
        busy += status == kBusy ? 1 : 0;
    }
    // The spare and what holes the descriptors had below the limit.
    EXPECT_LE(served, 4);
    EXPECT_EQ(40, served + busy) << "every client answered";

    const long ticks = cpuTicks(mPid);
    const size_t lines = logLines();
    // Connections left waiting, never greeted: taken and answered all the same.
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < 40; ++i) waiting.push_back(std::make_unique<RawClient>(mSocket));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // a span to measure, not a wait
    const long spent = cpuTicks(mPid) - ticks;
    const size_t logged = logLines() - lines;
    const RunResult answer = status();
    std::printf(
            "out of descriptors: %d served, %d answered busy; over 2 s with 40 more waiting "
            "the daemon spent %ld clock ticks and logged %zu lines; status %s\n",
            served, busy, spent, logged, answer.status == 0 ? "answered" : "failed");
    EXPECT_LE(spent, 20);
    EXPECT_LE(logged, 2u);
    EXPECT_EQ(0, answer.status) << answer.err;
    EXPECT_EQ(0, status().status) << "and again";
    const std::string log = daemonLog();
    EXPECT_NE(std::string::npos, log.find("out of descriptors; answered busy")) << log;
    EXPECT_LE(std::count(log.begin(), log.end(), '\n'), 8) << log;

    ASSERT_EQ(0, runProgram("/usr/bin/prlimit", {"--pid", pid, "--nofile=4096:"}).status);
    clients.clear();
    waiting.clear();
    RawClient later(mSocket);
    EXPECT_EQ(0, greet(later)) << "served once descriptors are free";
    stopDaemon();
}

}  // namespace
}  // namespace sensordtest
