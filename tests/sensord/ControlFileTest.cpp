// A controller's trace, each side a real process: a controller of another uid names no file for
// the daemon to open and passes the file it may read instead; answers name the line and the
// fault, never what a file holds; a trace has a bound of bytes and of rows, tried at the bound
// and one past it; and while traces parse, status and an honest client are served on.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "HangingFile.h"
#include "HonestClient.h"

namespace sensordtest {
namespace {

// The controller: a uid that --control-allow-uid names, in the control socket's group. The
// watcher is in that group too, but may only ask for status.
constexpr uid_t kController = 5061;
constexpr uid_t kWatcher = 5062;
constexpr gid_t kControlGid = 5061;
// The bounds of a trace, as documented.
constexpr size_t kBoundBytes = size_t{4} << 20;
constexpr size_t kBoundRows = 250000;

// Runs `body` in a forked child of uid `uid` (group kControlGid) and gives what it returned.
// Only this thread runs in the test process when it forks.
std::string asPeer(uid_t uid, const std::function<std::string()>& body) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kControlGid) != 0 || setuid(uid) != 0) _exit(120);
        const std::string text = body();
        for (size_t at = 0; at < text.size();) {
            const ssize_t n = write(out[1], text.data() + at, text.size() - at);
            if (n <= 0) _exit(121);
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "the peer failed: " + std::to_string(status);
    }
    return text;
}

// Sends one command with `fds` attached (SCM_RIGHTS), as PROTOCOL.md lays it out: the text
// alone in the datagram.
bool sendCommand(int socket, const std::string& text, const std::vector<int>& fds) {
    iovec io{const_cast<char*>(text.data()), text.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)), 0);
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// The answer to one command on a session of its own; "closed" when the daemon closed the
// session without one.
std::string ask(const std::string& control, const std::string& text,
                const std::vector<int>& fds = {}) {
    RawClient client(control);
    if (!client.connected()) return "cannot connect";
    if (!sendCommand(client.fd(), text, fds)) return "cannot send";
    std::vector<uint8_t> reply;
    if (!client.receive(&reply, nullptr, std::chrono::seconds(60))) return "closed";
    return std::string(reply.begin(), reply.end());
}

// Opens `path` as the caller and asks for it as the trace: what a controller does.
std::string passTrace(const std::string& control, const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open: ") + std::strerror(errno);
    const std::string answer = ask(control, "source trace:" + path, {fd});
    close(fd);
    return answer;
}

bool startsWith(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

class ControlFileTest : public DaemonFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run controllers of another uid";
        // The controllers must reach the sockets and the files inside.
        useFolder(true);
        mControl = mSocket + ".ctl";
    }
    void TearDown() override {
        mHonest.stop();
        setenv("ALS_SENSOR_SERVICE", "", 1);
        if (HasFailure() && mDaemon) std::cerr << "daemon's stderr:\n" << daemonLog();
    }

    void startDaemon(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--source",
                                      "const:7",
                                      "--rate",
                                      "50",
                                      "--control-group",
                                      std::to_string(kControlGid),
                                      "--control-allow-uid",
                                      std::to_string(kController)};
        args.insert(args.end(), extra.begin(), extra.end());
        startServingDaemon(args);
    }
    std::string status() { return ask(mControl, "status"); }
    std::string file(const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = mDir.path() + "/" + name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
        close(fd);
        EXPECT_EQ(0, chmod(path.c_str(), mode));
        return path;
    }
    // The daemon's descriptors, once they hold still.
    int settledDescriptors() {
        const std::string folder = "/proc/" + std::to_string(mPid) + "/fd";
        int last = -2, now = -1;
        eventually(
                [&] {
                    last = now;
                    now = entries(folder);
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return now == last;
                },
                std::chrono::seconds(10));
        return now;
    }
    // Waits for the daemon's descriptors to come down to `most` at most (a thread that reads a
    // trace keeps its file until it ends, and the count stands still meanwhile); the count last
    // seen.
    int descriptorsDownTo(int most) {
        const std::string folder = "/proc/" + std::to_string(mPid) + "/fd";
        int now = -1;
        eventually(
                [&] {
                    now = entries(folder);
                    return now <= most;
                },
                std::chrono::seconds(30));
        return now;
    }

    std::string mControl;
    HonestClient mHonest;
};

// What a file holds that must never show in an answer.
const char* const kSecrets[] = {"root:*:20228", "s3cr3t-token", "r--p", "hunter2"};

std::string leaked(const std::string& answer) {
    for (const char* secret : kSecrets) {
        if (answer.find(secret) != std::string::npos) return secret;
    }
    return "";
}

// Counts the opens of files and folders, as the kernel reports them, whoever opens them.
class OpenWatch {
public:
    OpenWatch() : mFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(mFd); }
    bool watch(const std::string& path) {
        return mFd >= 0 && inotify_add_watch(mFd, path.c_str(), IN_OPEN) >= 0;
    }
    // The opens reported since the last call.
    int opens() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(mFd, buffer, sizeof(buffer))) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    const int mFd;
};

TEST_F(ControlFileTest, AControllerOfAnotherUidNamesNoFileForTheDaemonToOpen) {
    const std::string secret = file("secret", "root:*:20228:0:99999:7:::\ns3cr3t-token\n", 0600);
    startDaemon();
    // Whatever the answers say, the daemon must not even open what the controller named.
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(secret));
    ASSERT_TRUE(watch.watch(mDir.path()));
    struct Case {
        std::string command;
        std::string answer;  // its start
    };
    const std::string byName = "error: uid 5061 may not have the daemon open a file by its name";
    const Case cases[] = {
            {"source trace:" + secret, byName},
            {"source trace:/proc/self/maps", byName},
            {"source iio:" + mDir.path(),
             "error: uid 5061 may not have the daemon open a device by its path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string answer = asPeer(kController, [&] { return ask(mControl, c.command); });
        EXPECT_TRUE(startsWith(answer, c.answer)) << answer;
        EXPECT_EQ("", leaked(answer)) << answer;
    }
    EXPECT_NE(std::string::npos, status().find("source constant 7 lux\n")) << "the source changed";
    EXPECT_NE(std::string::npos, daemonLog().find("refused a trace by name of uid 5061"));
    EXPECT_EQ(0, watch.opens()) << "a file or folder named by uid 5061 was opened";

    // Root names files for the daemon to open, and still learns only the line and the fault;
    // the daemon opened the file before it answered, so the watch saw it.
    EXPECT_EQ("error: trace " + secret + " line 1: expected two fields time_ms,lux",
              ask(mControl, "source trace:" + secret));
    EXPECT_GE(watch.opens(), 1);
    stopDaemon();
}

TEST_F(ControlFileTest, AControllerPassesTheFileItMayRead) {
    const std::string good = file("good.csv", "0,10\n100,20\n", 0644);
    const std::string looksSecret = file("looks-secret.csv", "password=hunter2\n", 0644);
    startDaemon();
    EXPECT_EQ("ok\nsource trace " + good + ": 2 rows over 0.100 s, speed 1\n",
              asPeer(kController, [&] { return passTrace(mControl, good); }));
    EXPECT_NE(std::string::npos, status().find("source trace " + good + ": 2 rows")) << status();
    const std::string refused =
            asPeer(kController, [&] { return passTrace(mControl, looksSecret); });
    EXPECT_EQ("error: trace " + looksSecret + " line 1: expected two fields time_ms,lux", refused);
    EXPECT_EQ("", leaked(refused));
    stopDaemon();
}

// Run as nobody, the daemon could not open root's file by its name: als-sensorctl, run by
// root, opens it and passes it, and the daemon reads what it was handed.
TEST_F(ControlFileTest, AlsSensorctlPassesTheTraceItOpens) {
    const std::string trace = file("root-only.csv", "0,30\n200,40\n", 0600);
    mSocket = mDir.path() + "/run/sensorservice";
    mControl = mSocket + ".ctl";
    startDaemon({"--user", "nobody"});
    const RunResult passed =
            runProgram(ALS_SENSORCTL_PATH, {"--socket", mSocket, "source", "trace:" + trace}, 30);
    EXPECT_EQ(0, passed.status) << passed.err;
    EXPECT_EQ("source trace " + trace + ": 2 rows over 0.200 s, speed 1\n", passed.out);
    // By its name, the daemon opens it with its own rights.
    EXPECT_EQ("error: trace " + trace + ": cannot open: Permission denied",
              ask(mControl, "source trace:" + trace));
    const RunResult missing = runProgram(
            ALS_SENSORCTL_PATH, {"--socket", mSocket, "source", "trace:" + trace + ".none"}, 30);
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ(
            "als-sensorctl: cannot open the trace " + trace + ".none: No such file or directory\n",
            missing.err);
    stopDaemon();
}

// Exactly one descriptor, with source trace:FILE alone: anything else closes the session
// without an answer, and every descriptor that came is closed.
TEST_F(ControlFileTest, OneDescriptorComesWithSourceTraceAndNothingElse) {
    const std::string good = file("good.csv", "0,10\n100,20\n", 0644);
    startDaemon();
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    const int trace = open(good.c_str(), O_RDONLY | O_CLOEXEC);
    const int folder = open(mDir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(trace, 0);
    ASSERT_GE(folder, 0);
    const int before = settledDescriptors();
    struct Case {
        const char* what;
        std::string command;
        std::vector<int> fds;
        std::string answer;
    };
    // The two first: the closings that follow are logged as a count of lines like it.
    const Case cases[] = {
            {"two with a trace", "source trace:x", {trace, trace}, "closed"},
            {"with status", "status", {trace}, "closed"},
            {"with set", "set 5", {trace}, "closed"},
            {"with another source", "source const:5", {trace}, "closed"},
            {"a pipe as the trace",
             "source trace:x",
             {pipeFds[0]},
             "error: trace x: not a regular file"},
            {"a folder as the trace",
             "source trace:x",
             {folder},
             "error: trace x: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.answer, ask(mControl, c.command, c.fds));
    }
    // A peer that may only ask for status gets no further with a file.
    EXPECT_TRUE(startsWith(asPeer(kWatcher, [&] { return passTrace(mControl, good); }),
                           "error: uid 5062 may only ask for status"));
    EXPECT_NE(std::string::npos,
              daemonLog().find("2 descriptors came with a command; only source trace:FILE "
                               "takes one"));
    EXPECT_EQ(before, settledDescriptors()) << "a descriptor that came was kept";
    EXPECT_NE(std::string::npos, status().find("source constant 7 lux\n"));
    close(pipeFds[0]);
    close(pipeFds[1]);
    close(trace);
    close(folder);
    stopDaemon();
}

// A file of `bytes` bytes: rows of `rows`, then a comment to make up the size.
std::string traceText(size_t rows, size_t bytes = 0) {
    std::string text;
    for (size_t i = 0; i < rows; ++i) text += std::to_string(i * 10) + ",1\n";
    if (bytes > text.size() + 2) text += "#" + std::string(bytes - text.size() - 2, 'x') + "\n";
    return text;
}

TEST_F(ControlFileTest, ATraceAtTheBoundIsTakenAndOnePastItRefused) {
    startDaemon();
    struct Case {
        const char* what;
        std::string text;
        bool taken;
        std::string answer;  // its start, after the file's name
    };
    const Case cases[] = {
            {"4 MiB", traceText(10, kBoundBytes), true, ": 10 rows"},
            {"4 MiB and a byte", traceText(10, kBoundBytes + 1), false, ": larger than 4 MiB"},
            {"250000 rows", traceText(kBoundRows), true, ": 250000 rows"},
            {"250001 rows", traceText(kBoundRows + 1), false,
             " line 250001: more than 250000 rows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = file("bound.csv", c.text, 0644);
        const long rssBefore = residentKiB(mPid);
        const std::string answer = asPeer(kController, [&] { return passTrace(mControl, path); });
        EXPECT_TRUE(startsWith(answer,
                               (c.taken ? "ok\nsource trace " : "error: trace ") + path + c.answer))
                << answer;
        std::printf("trace of %s (%zu bytes): daemon VmRSS %ld -> %ld KiB\n", c.what, c.text.size(),
                    rssBefore, residentKiB(mPid));
        std::fflush(stdout);
    }
    stopDaemon();
}

// Starts `body` in a forked child of uid `uid` (group kControlGid), which exits 0 after it.
pid_t startPeer(uid_t uid, const std::function<void()>& body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kControlGid) != 0 || setuid(uid) != 0) _exit(120);
        body();
        _exit(0);
    }
    return pid;
}

// Whether the child `pid` of startPeer() exits 0; `watch` is called every 10 ms until it ends.
bool peerEnds(
        pid_t pid, const std::function<void()>& watch = [] {}) {
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
        watch();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A controller that sends `source trace:` with its file and hangs up at once, 3000 times:
// each job goes with its session, descriptor and all, so the daemon never holds more than its
// budget for control sessions and trace files (24 and 20) beyond what it held before, and is
// back at that once the controller stops; root's own trace is answered after it. (A job used to
// keep its descriptor until it was read: 11 to 19,987 descriptors in 4 s.)
TEST_F(ControlFileTest, TracesOfAControllerThatHangsUpAtOnceGoWithTheirDescriptors) {
    // At the bound of rows, so that each parse takes a while.
    const std::string trace = file("flood.csv", traceText(kBoundRows), 0644);
    startDaemon();
    const int before = settledDescriptors();
    const std::string fds = "/proc/" + std::to_string(mPid) + "/fd";
    int most = before;
    const pid_t controller = startPeer(kController, [&] {
        for (int i = 0; i < 3000; ++i) {
            RawClient client(mControl);
            const int fd = open(trace.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) _exit(122);
            (void)sendCommand(client.fd(), "source trace:" + trace, {fd});
            close(fd);
        }
    });
    ASSERT_TRUE(peerEnds(controller, [&] { most = std::max(most, entries(fds)); }));
    // The job that was reading as the controller stopped keeps its file until it has parsed it
    // (a while under a sanitizer).
    const int after = descriptorsDownTo(before);
    const auto asked = Clock::now();
    const std::string answer = passTrace(mControl, trace);
    const double rootS = std::chrono::duration<double>(Clock::now() - asked).count();
    std::printf(
            "3000 traces sent and hung up: daemon descriptors %d, at most %d, then %d; "
            "root's trace answered in %.2f s\n",
            before, most, after, rootS);
    EXPECT_LE(most, before + 24 + 20);
    EXPECT_LE(after, before);
    EXPECT_TRUE(startsWith(answer, "ok\n")) << answer;
    stopDaemon();
}

// Two uids that flood the daemon with refused commands for 5 s (traces by name; changes asked
// by a status-only member), each on sessions over the request rate, make it log at most 9
// lines of at most 254 bytes every 5 s each (LogLimiter: 458 bytes a second per uid), so over
// the flood and the 5 s after it at most 18 lines each; and a third uid's one refusal
// meanwhile is logged all the same. (Refused traces by name were logged every one: 157,590
// lines in 5 s.)
TEST_F(ControlFileTest, ALogFloodIsBoundedPerUidAndHidesNoOtherUid) {
    constexpr uid_t kThird = 5063;
    startDaemon();
    const size_t before = daemonLog().size();
    const auto flood = [&](uid_t uid, const std::string& command) {
        return startPeer(uid, [this, command] {
            const auto until = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < until) {
                RawClient client(mControl);
                for (int i = 0; i < 300; ++i) (void)sendCommand(client.fd(), command, {});
            }
        });
    };
    const auto started = Clock::now();
    const pid_t controller = flood(kController, "source trace:/etc/shadow");
    const pid_t watcher = flood(kWatcher, "set 5");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // into the flood
    const std::string third = asPeer(kThird, [&] { return ask(mControl, "hangup"); });
    EXPECT_TRUE(startsWith(third, "error: uid 5063 may only ask for status")) << third;
    EXPECT_TRUE(peerEnds(controller));
    EXPECT_TRUE(peerEnds(watcher));
    // The counts of the flood's last holds come 5 s after their first lines at most.
    std::this_thread::sleep_for(started + std::chrono::seconds(11) - Clock::now());
    const std::string log = daemonLog().substr(before);
    std::printf("two uids flooding for 5 s: %zu bytes of log in 11 s (%.0f bytes/s)\n", log.size(),
                static_cast<double>(log.size()) / 11);
    EXPECT_NE(std::string::npos, log.find("uid 5063: only status is open to it")) << log;
    size_t lines = 0, longest = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        ++lines;
        longest = std::max(longest, end + 1 - at);
    }
    EXPECT_LE(lines, 2u * 18 + 1) << log;
    EXPECT_LE(longest, 254u) << log;
    EXPECT_LE(log.size(), (2u * 18 + 1) * 254) << log;
    stopDaemon();
}

// A trace on a file system whose reads never return (a FUSE file system that holds every
// read): the session is answered after 3 s that its file gave no answer, status is answered
// meanwhile, a second such trace the same, and a third is answered busy at once (2 reads left
// behind per right); once the reads return (EIO), their descriptors are closed and a trace is
// taken again. (Read on the job thread, a hung read held every trace after it for good.)
TEST_F(ControlFileTest, AFileWhoseReadsNeverReturnHoldsOnlyItsOwnThread) {
    const std::string mountPoint = mDir.path() + "/hung";
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755));
    HangingFile hung(mountPoint);
    if (!hung.ready()) GTEST_SKIP() << hung.error();
    const std::string good = file("good.csv", "0,10\n100,20\n", 0644);
    startDaemon();
    const int before = settledDescriptors();
    const std::string late = "error: trace " + hung.path() +
                             ": its file gave no answer to a read within 3 s; not read";
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        std::atomic<bool> answered{false};
        std::string answer;
        std::thread asker([&] {
            answer = passTrace(mControl, hung.path());
            answered.store(true);
        });
        EXPECT_TRUE(eventually([&] { return hung.heldReads() == i; }, std::chrono::seconds(30)));
        const std::string meanwhile = status();
        const bool statusFirst = !answered.load();
        asker.join();
        EXPECT_TRUE(startsWith(meanwhile, "ok\n")) << meanwhile;
        EXPECT_TRUE(statusFirst) << "status waited for the hung read";
        EXPECT_EQ(late, answer);
    }
    EXPECT_EQ(
            "error: busy: 2 trace files of root and the daemon's user have not answered a read; "
            "try again",
            passTrace(mControl, hung.path()));
    EXPECT_EQ(2, hung.heldReads()) << "a third read was started";
    hung.release();
    EXPECT_TRUE(eventually([&] { return startsWith(passTrace(mControl, good), "ok\n"); },
                           std::chrono::seconds(30)));
    EXPECT_LE(descriptorsDownTo(before), before);
    stopDaemon();
}

// Traces waiting or read at once are 16 at most, one for each control session that may change
// things (8 places each for root and the controllers): behind one of root whose read hangs, 7
// more of root and 8 of a controller wait and are each taken once it is answered, and root's
// ninth session is answered busy for its place.
TEST_F(ControlFileTest, SixteenTracesWaitOneForEachSessionThatMayChangeThings) {
    const std::string mountPoint = mDir.path() + "/hung";
    ASSERT_EQ(0, mkdir(mountPoint.c_str(), 0755));
    HangingFile hung(mountPoint);
    if (!hung.ready()) GTEST_SKIP() << hung.error();
    const std::string good = file("good.csv", "0,10\n100,20\n", 0644);
    startDaemon();
    const int hungFd = open(hung.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int goodFd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hungFd, 0);
    ASSERT_GE(goodFd, 0);
    // The first holds the job thread for the read's 3 s; the others come meanwhile.
    std::vector<std::unique_ptr<RawClient>> roots;
    for (int i = 0; i < 8; ++i) roots.push_back(std::make_unique<RawClient>(mControl));
    ASSERT_TRUE(sendCommand(roots[0]->fd(), "source trace:" + hung.path(), {hungFd}));
    ASSERT_TRUE(eventually([&] { return hung.heldReads() == 1; }, std::chrono::seconds(30)));
    for (int i = 1; i < 8; ++i) {
        ASSERT_TRUE(sendCommand(roots[i]->fd(), "source trace:" + good, {goodFd}));
    }
    int report[2];
    ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
    const pid_t controller = startPeer(kController, [&] {
        std::vector<std::unique_ptr<RawClient>> own;
        for (int i = 0; i < 8; ++i) {
            own.push_back(std::make_unique<RawClient>(mControl));
            const int fd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || !sendCommand(own.back()->fd(), "source trace:" + good, {fd})) _exit(122);
            close(fd);
        }
        char oks = 0;
        for (auto& session : own) {
            std::vector<uint8_t> reply;
            if (session->receive(&reply, nullptr, std::chrono::seconds(60)) &&
                startsWith(std::string(reply.begin(), reply.end()), "ok\n")) {
                ++oks;
            }
        }
        if (write(report[1], &oks, 1) != 1) _exit(123);
    });
    close(report[1]);
    RawClient ninth(mControl);
    // Refused at once: the daemon may have answered and closed before this is sent, and its
    // answer is read all the same.
    (void)sendCommand(ninth.fd(), "source trace:" + good, {goodFd});
    std::vector<std::string> answers;
    for (auto& session : roots) {
        std::vector<uint8_t> reply;
        answers.push_back(session->receive(&reply, nullptr, std::chrono::seconds(60))
                                  ? std::string(reply.begin(), reply.end())
                                  : "closed");
    }
    std::vector<uint8_t> busy;
    ASSERT_TRUE(ninth.receive(&busy, nullptr, std::chrono::seconds(60)));
    char controllerOks = 0;
    EXPECT_EQ(1, read(report[0], &controllerOks, 1));
    close(report[0]);
    EXPECT_TRUE(peerEnds(controller));
    close(hungFd);
    close(goodFd);
    EXPECT_TRUE(startsWith(answers[0], "error: trace " + hung.path() + ": its file gave no answer"))
            << answers[0];
    for (int i = 1; i < 8; ++i) EXPECT_TRUE(startsWith(answers[i], "ok\n")) << i << answers[i];
    EXPECT_EQ(8, controllerOks) << "the controller's traces taken";
    EXPECT_TRUE(startsWith(std::string(busy.begin(), busy.end()),
                           "error: busy: 8 control sessions of root and the daemon's user"))
            << std::string(busy.begin(), busy.end());
    hung.release();
    stopDaemon();
}

// Traces at the bound, parsed one after another for several controllers, while a status poller
// and an honest client carry on: both are answered all along, and a session's next command
// waits for its trace's answer.
TEST_F(ControlFileTest, StatusAndAnHonestClientAreServedWhileTracesParse) {
    const std::string path = file("bound.csv", traceText(kBoundRows), 0644);
    // Every sample sent, so that the honest client's gaps show how it was served.
    startDaemon({"--max-request-rate", "100000", "--every-sample"});
    ASSERT_TRUE(mHonest.start(ALS_READ_CLIENT_PATH));
    ASSERT_TRUE(eventually([&] { return mHonest.lines() > 10; }, std::chrono::seconds(30)));

    std::mutex lock;
    std::vector<Clock::time_point> statusTimes;  // guarded by lock
    std::atomic<bool> polling{true};
    std::thread poller([&] {
        RawClient client(mControl);
        std::vector<uint8_t> reply;
        while (polling.load() && sendCommand(client.fd(), "status", {}) && client.receive(&reply)) {
            std::lock_guard<std::mutex> guard(lock);
            statusTimes.push_back(Clock::now());
        }
    });
    // Ended on every way out, a failed assertion's too.
    struct Join {
        std::atomic<bool>& flag;
        std::thread& thread;
        ~Join() {
            flag.store(false);
            if (thread.joinable()) thread.join();
        }
    } join{polling, poller};
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(lock);
        return statusTimes.size() > 10;
    }));
    mHonest.resetGap();

    constexpr int kControllers = 6;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::unique_ptr<RawClient>> sessions;
    const Clock::time_point sent = Clock::now();
    for (int i = 0; i < kControllers; ++i) {
        sessions.push_back(std::make_unique<RawClient>(mControl));
        ASSERT_TRUE(sendCommand(sessions.back()->fd(), "source trace:" + path, {fd}));
    }
    // Asked right behind the trace on the same session: answered after it.
    ASSERT_TRUE(sendCommand(sessions[0]->fd(), "status", {}));
    Clock::time_point firstAnswer = Clock::time_point::max();
    for (int i = 0; i < kControllers; ++i) {
        std::vector<uint8_t> reply;
        ASSERT_TRUE(sessions[i]->receive(&reply, nullptr, std::chrono::seconds(60)));
        firstAnswer = std::min(firstAnswer, Clock::now());
        EXPECT_TRUE(startsWith(std::string(reply.begin(), reply.end()),
                               "ok\nsource trace " + path + ": 250000 rows"));
    }
    const Clock::time_point lastAnswer = Clock::now();
    std::vector<uint8_t> next;
    ASSERT_TRUE(sessions[0]->receive(&next));
    EXPECT_TRUE(startsWith(std::string(next.begin(), next.end()), "ok\nclients "));
    close(fd);
    polling.store(false);
    poller.join();
    std::lock_guard<std::mutex> guard(lock);

    size_t during = 0;
    double statusGapS = 0;
    for (size_t i = 0; i < statusTimes.size(); ++i) {
        during += statusTimes[i] > sent && statusTimes[i] < firstAnswer ? 1 : 0;
        if (i > 0 && statusTimes[i] > sent && statusTimes[i - 1] < lastAnswer) {
            statusGapS = std::max(
                    statusGapS,
                    std::chrono::duration<double>(statusTimes[i] - statusTimes[i - 1]).count());
        }
    }
    const double honestGapS = mHonest.longestGapS();
    std::printf(
            "%d traces of %zu rows parsed in %.3f s (first answer after %.3f s): %zu status "
            "answers before the first, largest status gap %.3f s, honest client's %.3f s\n",
            kControllers, kBoundRows, std::chrono::duration<double>(lastAnswer - sent).count(),
            std::chrono::duration<double>(firstAnswer - sent).count(), during, statusGapS,
            honestGapS);
    std::fflush(stdout);
    // The front end answered while the first trace parsed; a front end that parsed would
    // answer nothing in between.
    EXPECT_GE(during, 3u);
    // Generous for a busy two-core machine.
    EXPECT_LE(statusGapS, 1.0);
    EXPECT_LE(honestGapS, 1.0);
    mHonest.stop();
    stopDaemon();
}

}  // namespace
}  // namespace sensordtest
