// How als-sensord comes to its sockets: daemons started at the same moment over stale sockets,
// of which one serves and every other exits 1; and sockets passed as a service manager passes
// them (socket activation), taken when they are the two it serves and refused in one line
// otherwise.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace sensordtest {
namespace {

// Whether a hello on `path` is answered with status 0.
bool answersHello(const std::string& path) {
    RawClient client(path);
    std::vector<uint8_t> reply;
    return client.connected() && client.send(Bytes::message(1, 1)) && client.receive(&reply) &&
           reply.size() == 24 && at<int32_t>(reply, 16) == 0;
}

bool says(const ChildProcess& daemon, const char* text) {
    return daemon.err().find(text) != std::string::npos;
}

class StartTest : public DaemonFixture {
protected:
    void SetUp() override { useFolder(false); }
};

// Four daemons started at once over the stale sockets of a killed one, twenty times: in each
// round exactly one says "serving" and answers on both sockets, and every other exits 1. (Two
// that both found the names stale both renamed their sockets over them, and the loser served
// on with no reachable socket.)
TEST_F(StartTest, OfDaemonsStartedAtOnceOverStaleSocketsOneServesAndTheOthersExitOne) {
    constexpr int kRounds = 20, kDaemons = 4;
    int bothServing = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        leaveStaleSocket(mSocket);
        leaveStaleSocket(mSocket + ".ctl");
        std::vector<std::unique_ptr<ChildProcess>> daemons;
        for (int i = 0; i < kDaemons; ++i) {
            daemons.push_back(std::make_unique<ChildProcess>());
            ASSERT_TRUE(daemons.back()->start(ALS_SENSORD_PATH,
                                              {"--socket", mSocket, "--source", "const:5"}));
        }
        // Each either serves or ends.
        ASSERT_TRUE(eventually(
                [&] {
                    return std::all_of(daemons.begin(), daemons.end(), [](const auto& d) {
                        d->collect();
                        return says(*d, "serving ") || d->outputClosed();
                    });
                },
                std::chrono::seconds(30)));
        int serving = 0;
        for (auto& d : daemons) {
            if (says(*d, "serving ")) {
                ++serving;
            } else {
                EXPECT_EQ(1, d->wait(30)) << d->err();
            }
        }
        bothServing += serving > 1 ? 1 : 0;
        EXPECT_EQ(1, serving);
        EXPECT_TRUE(answersHello(mSocket));
        const RunResult status = ctl({"status"});
        EXPECT_EQ(0, status.status) << status.err;
        for (auto& d : daemons) {
            if (!says(*d, "serving ")) continue;
            d->sendSignal(SIGTERM);
            EXPECT_EQ(0, d->wait(30)) << d->err();
        }
        // The winner removed its sockets; the next round makes stale ones again.
        unlink(mSocket.c_str());
        unlink((mSocket + ".ctl").c_str());
    }
    std::printf("%d rounds of %d daemons at once over stale sockets: more than one serving in %d\n",
                kRounds, kDaemons, bothServing);
}

// The daemon run with sockets passed by tests/sensord/PassSockets.cpp, as systemd passes them.
struct Passed {
    std::unique_ptr<ChildProcess> daemon;
    int status = -1;  // its exit status once it ended; -1 while it serves
};

class PassedSocketsTest : public StartTest {
protected:
    void SetUp() override {
        StartTest::SetUp();
#ifndef ALS_DAEMON_TAKES_PASSED_SOCKETS
        // Such a daemon refuses passed sockets in one line, which is all there is to try.
        const Passed p = startPassed({"seqpacket:" + mSocket, "seqpacket:" + mSocket + ".ctl"});
        EXPECT_EQ(1, p.status);
        EXPECT_TRUE(says(*p.daemon, "this build takes none")) << p.daemon->err();
        GTEST_SKIP() << "this build's daemon takes no passed sockets (built without libsystemd)";
#endif
    }
    // Starts the daemon with `sockets` passed (PassSockets' KIND:PATH, and --count N), and
    // waits until it serves or ends.
    Passed startPassed(const std::vector<std::string>& sockets,
                       const std::vector<std::string>& extra = {}) {
        Passed p;
        p.daemon = std::make_unique<ChildProcess>();
        std::vector<std::string> args = sockets;
        for (const std::string& a :
             {std::string("--"), std::string(ALS_SENSORD_PATH), std::string("--socket"), mSocket,
              std::string("--source"), std::string("const:9")}) {
            args.push_back(a);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(p.daemon->start(ALS_PASS_SOCKETS_PATH, args));
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!says(*p.daemon, "serving ") && !p.daemon->outputClosed() &&
               Clock::now() < deadline) {
            p.daemon->waitForLines(std::numeric_limits<size_t>::max(), 0.02);
        }
        if (!says(*p.daemon, "serving ")) p.status = p.daemon->wait(30);
        return p;
    }
};

// The two sockets, in either order, are served as they are: the daemon makes none, answers on
// both, says it took them, and leaves their files to whoever made them at its stop.
TEST_F(PassedSocketsTest, TheTwoListeningSocketsPassedAreServedInEitherOrder) {
    const std::string service = "seqpacket:" + mSocket, control = "seqpacket:" + mSocket + ".ctl";
    const std::vector<std::string> orders[] = {{service, control}, {control, service}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order[0]);
        Passed p = startPassed(order);
        ASSERT_EQ(-1, p.status) << p.daemon->err();
        EXPECT_TRUE(says(*p.daemon, "(sockets passed)")) << p.daemon->err();
        EXPECT_TRUE(answersHello(mSocket));
        const RunResult status = ctl({"status"});
        EXPECT_EQ(0, status.status) << status.err;
        EXPECT_NE(std::string::npos, status.out.find("source constant 9 lux")) << status.out;
        p.daemon->sendSignal(SIGTERM);
        EXPECT_EQ(0, p.daemon->wait(30)) << p.daemon->err();
        struct stat st {};
        EXPECT_EQ(0, lstat(mSocket.c_str(), &st)) << "the passed socket's file was removed";
        EXPECT_EQ(0, unlink(mSocket.c_str()));
        EXPECT_EQ(0, unlink((mSocket + ".ctl").c_str()));
    }
}

// Sockets passed wrongly: each makes the start fail with status 1 and one line saying what is
// wrong, and the daemon makes no socket of its own.
TEST_F(PassedSocketsTest, WrongSocketsPassedAreRefusedInOneLine) {
    const std::string s = mSocket, c = mSocket + ".ctl", other = mDir.path() + "/other";
    struct Case {
        const char* what;
        std::vector<std::string> sockets;
        const char* line;
    };
    const Case cases[] = {
            {"a stream socket", {"stream:" + s, "seqpacket:" + c}, "is not a listening Unix"},
            {"a socket not listening",
             {"seqpacket:" + s, "unlistened:" + c},
             "is not a listening Unix"},
            {"one socket", {"seqpacket:" + s}, "1 socket was passed (LISTEN_FDS)"},
            {"three sockets",
             {"seqpacket:" + s, "seqpacket:" + c, "seqpacket:" + other},
             "3 sockets were passed (LISTEN_FDS)"},
            {"a count past the sockets",
             {"--count", "3", "seqpacket:" + s, "seqpacket:" + c},
             "cannot take the sockets passed (LISTEN_FDS)"},
            {"a socket bound elsewhere",
             {"seqpacket:" + other, "seqpacket:" + c},
             "is bound to neither"},
            {"no service socket",
             {"seqpacket:" + c, "seqpacket:" + other + ".ctl"},
             "is bound to neither"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Passed p = startPassed(k.sockets);
        const std::string& err = p.daemon->err();
        EXPECT_EQ(1, p.status) << err;
        EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
        EXPECT_NE(std::string::npos, err.find(k.line)) << err;
        EXPECT_FALSE(answersHello(s)) << "something serves";
        for (const std::string& path : {s, c, other, other + ".ctl"}) unlink(path.c_str());
    }
}

// What a peer of `uid` and primary group `gid` is answered to "status" on `control`, from a
// forked child that takes that uid: the answer, or "closed".
std::string statusAs(uid_t uid, gid_t gid, const std::string& control) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(120);
        RawClient client(control);
        const std::string command = "status";
        std::vector<uint8_t> reply;
        std::string answer = "closed";
        if (client.send(std::vector<uint8_t>(command.begin(), command.end())) &&
            client.receive(&reply, nullptr, std::chrono::seconds(10))) {
            answer.assign(reply.begin(), reply.end());
        }
        (void)!write(out[1], answer.data(), answer.size());
        _exit(0);
    }
    close(out[1]);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return answer;
}

// Passed sockets have the mode and group their maker gave them (a socket unit has one mode for
// both), which may let anyone open the control socket: the daemon itself serves it only to
// root, its own user and --control-allow-uid, and status to members of --control-group.
TEST_F(PassedSocketsTest, APassedControlSocketServesOnlyThoseTheOptionsName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run peers of other uids";
    useFolder(true);
    constexpr uid_t kMember = 5071, kStranger = 5072;
    constexpr gid_t kControlGid = 5061, kStrangerGid = 5072;
    const std::string control = mSocket + ".ctl";
    Passed p = startPassed({"seqpacket:" + mSocket, "seqpacket:" + control},
                           {"--control-group", std::to_string(kControlGid)});
    ASSERT_EQ(-1, p.status) << p.daemon->err();
    // Anyone may open both, as a unit's SocketMode=0666 would let them.
    ASSERT_EQ(0, chmod(mSocket.c_str(), 0666));
    ASSERT_EQ(0, chmod(control.c_str(), 0666));
    EXPECT_EQ("closed", statusAs(kStranger, kStrangerGid, control));
    const std::string member = statusAs(kMember, kControlGid, control);
    EXPECT_EQ(0u, member.rfind("ok\n", 0)) << member;
    p.daemon->sendSignal(SIGTERM);
    EXPECT_EQ(0, p.daemon->wait(30)) << p.daemon->err();
    EXPECT_NE(std::string::npos, p.daemon->err().find("refused a control client (pid"))
            << p.daemon->err();
    unlink(mSocket.c_str());
    unlink(control.c_str());
}

}  // namespace
}  // namespace sensordtest
