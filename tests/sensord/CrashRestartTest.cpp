// Crashes on either side of the daemon's socket, each program a process of its own: the daemon
// killed under its clients and started again, clients that start before any daemon, clients
// killed by the hundred, and a service that accepts and never answers.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ALS_CRASH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ALS_CRASH_SANITIZED 1
#endif
#endif
#ifndef ALS_CRASH_SANITIZED
#define ALS_CRASH_SANITIZED 0
#endif

namespace sensordtest {
namespace {

// Every program of a sanitized build starts and runs many times slower.
constexpr bool kSanitized = ALS_CRASH_SANITIZED != 0;

int envInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? static_cast<int>(value) : fallback;
}

std::string tail(const std::string& text, size_t bytes = 4000) {
    return text.size() <= bytes ? text : "...\n" + text.substr(text.size() - bytes);
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Reads what a child has written so far without waiting for anything in particular, so that
// a talkative child never blocks on a full pipe.
void drain(ChildProcess& child) { child.waitForLines(std::numeric_limits<size_t>::max(), 0.001); }

struct Counts {
    int threads = -1;
    int descriptors = -1;
    bool operator==(const Counts& o) const {
        return threads == o.threads && descriptors == o.descriptors;
    }
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << c.threads << " threads, " << c.descriptors << " descriptors";
}

// A client process of the library (ReadClient) and the lines it has printed, looked at in
// order.
class Client {
public:
    explicit Client(std::vector<std::string> args = {}) : mArgs(std::move(args)) {}
    bool start() { return mProcess.start(ALS_READ_CLIENT_PATH, mArgs); }
    ChildProcess& process() { return mProcess; }

    // Waits until a whole line after those looked at so far matches; that line and the ones
    // before it count as looked at.
    bool nextLine(const std::function<bool(const std::string&)>& matches, double timeoutS,
                  std::string* found = nullptr) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutS);
        bool ended = false;
        for (;;) {
            const std::vector<std::string> lines = mProcess.outLines();
            // The last line may still be on its way.
            const size_t whole = lines.empty() || mProcess.out().back() == '\n' ? lines.size()
                                                                                : lines.size() - 1;
            while (mSeen < whole) {
                const std::string& line = lines[mSeen++];
                if (matches(line)) {
                    if (found != nullptr) *found = line;
                    return true;
                }
            }
            if (ended || Clock::now() > deadline) return false;
            const auto asked = Clock::now();
            constexpr double kSliceS = 0.2;
            // Back before its slice without a line: both pipes closed, the child is gone.
            if (!mProcess.waitForLines(whole + 1, kSliceS) &&
                Clock::now() - asked < std::chrono::duration<double>(kSliceS)) {
                ended = true;
            }
        }
    }

    bool reads(int lux, double timeoutS = 60) {
        const std::string wanted = std::to_string(lux);
        return nextLine([&](const std::string& line) { return line == wanted; }, timeoutS);
    }

    // Asks a --report client for its thread and descriptor counts.
    bool counts(Counts* counts, double timeoutS = 30) {
        mProcess.sendSignal(SIGUSR1);
        std::string line;
        if (!nextLine([](const std::string& l) { return l.rfind("counts ", 0) == 0; }, timeoutS,
                      &line)) {
            return false;
        }
        return std::sscanf(line.c_str(), "counts %d %d", &counts->threads, &counts->descriptors) ==
               2;
    }

    // Counts once they hold still: nothing is coming or going.
    bool settledCounts(Counts* counts,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return alstest::settled([this](Counts* now) { return this->counts(now); }, counts, timeout);
    }

    bool saysOnStderr(const std::string& text, double timeoutS = 30) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (mProcess.err().find(text) == std::string::npos) {
            if (Clock::now() > deadline) return false;
            mProcess.waitForLines(std::numeric_limits<size_t>::max(), 0.05);
        }
        return true;
    }

private:
    std::vector<std::string> mArgs;
    ChildProcess mProcess;
    size_t mSeen = 0;
};

class CrashRestartTest : public DaemonFixture {
protected:
    void SetUp() override { useFolder(false); }
    void TearDown() override {
        setenv("ALS_SENSOR_SERVICE", "", 1);
        unsetenv("ALS_SENSOR_SERVICE_TIMEOUT_MS");
        forgetProcesses();
    }

    // Ends the daemons and clients, with what they wrote on stderr when something failed, so
    // that the next case of a table starts from nothing.
    void forgetProcesses() {
        if (HasFailure()) {
            for (const auto* daemon : {&mDaemon, &mSecondDaemon}) {
                if (*daemon) std::cerr << "daemon's stderr:\n" << tail((*daemon)->err());
            }
            for (size_t i = 0; i < mClients.size(); ++i) {
                std::cerr << "client " << i << "'s stderr:\n" << tail(mClients[i]->process().err());
            }
        }
        mClients.clear();
        mDaemon.reset();
        mSecondDaemon.reset();
    }

    // Starts a daemon and waits until it answers on the socket.
    void startDaemon(std::unique_ptr<ChildProcess>* daemon, const std::string& source,
                     const char* rate = "20", const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--source", source, "--rate", rate};
        args.insert(args.end(), extra.begin(), extra.end());
        startDaemonIn(daemon, args);
    }
    Client& startClient(std::vector<std::string> args = {}) {
        mClients.push_back(std::make_unique<Client>(std::move(args)));
        EXPECT_TRUE(mClients.back()->start());
        return *mClients.back();
    }
    bool statusSays(const std::string& line) {
        return ctl({"status"}).out.find(line + "\n") != std::string::npos;
    }

    std::unique_ptr<ChildProcess> mSecondDaemon;
    std::vector<std::unique_ptr<Client>> mClients;
};

TEST_F(CrashRestartTest, ClientsOfAKilledDaemonReadFromItsSuccessorWithNothingLeftBehind) {
    constexpr int kClients = 3;
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:100"));
    for (int i = 0; i < kClients; ++i) startClient({"--report"});
    std::vector<Counts> before(kClients);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        ASSERT_TRUE(mClients[i]->reads(100));
        ASSERT_TRUE(mClients[i]->settledCounts(&before[i]));
    }

    mDaemon->sendSignal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, mDaemon->wait(30));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_TRUE(mClients[i]->saysOnStderr("error Server HANGUP")) << "client " << i;
    }
    // At once, while the clients are in their first lookups after the hang-up.
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mSecondDaemon, "const:900"));
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(mClients[i]->reads(900)) << "client " << i;
    ASSERT_EQ(0, ctl({"set", "950"}).status);
    for (int i = 0; i < kClients; ++i) EXPECT_TRUE(mClients[i]->reads(950)) << "client " << i;
    EXPECT_TRUE(statusSays("clients 3"));
    EXPECT_TRUE(statusSays("enabled 3"));

    // The old manager, proxy, sessions and queue are gone once a reconnection has settled:
    // nothing beyond the counts before (one still on its way out then makes those higher,
    // never these).
    for (int i = 0; i < kClients; ++i) {
        Counts after;
        EXPECT_TRUE(eventually(
                [&] {
                    return mClients[i]->settledCounts(&after, std::chrono::seconds(5)) &&
                           after.threads <= before[i].threads &&
                           after.descriptors <= before[i].descriptors;
                },
                std::chrono::seconds(30)))
                << "client " << i << ": " << before[i] << " before the kill, " << after << " after";
    }
}

struct AbsentDaemon {
    const char* name;
    bool staleSocket;  // the file a killed daemon leaves, with nobody listening on it
};

TEST_F(CrashRestartTest, AClientStartedBeforeTheDaemonReadsOnceItServes) {
    const AbsentDaemon cases[] = {{"no socket file", false}, {"a stale socket file", true}};
    for (const AbsentDaemon& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.staleSocket) {
            ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:1"));
            mDaemon->sendSignal(SIGKILL);
            ASSERT_EQ(128 + SIGKILL, mDaemon->wait(30));
        }
        struct stat st {};
        ASSERT_EQ(c.staleSocket, lstat(mSocket.c_str(), &st) == 0);

        Client& client = startClient();
        // Logged as its first lookup begins; the daemon comes while it retries.
        ASSERT_TRUE(client.saysOnStderr("new SensorManager()"));
        ASSERT_NO_FATAL_FAILURE(startDaemon(&mSecondDaemon, "const:250"));
        ASSERT_TRUE(client.reads(250));
        // No reading came before the daemon's: the first one printed is its level.
        EXPECT_EQ("250", client.process().outLines().front());

        mSecondDaemon->sendSignal(SIGTERM);
        ASSERT_EQ(0, mSecondDaemon->wait(30));
        EXPECT_EQ(c.staleSocket,
                  mSecondDaemon->err().find("removed the stale socket") != std::string::npos);
        forgetProcesses();
    }
}

TEST_F(CrashRestartTest, ClientsKilledOneAfterAnotherLeaveTheDaemonsDescriptorsAndMemoryFlat) {
    const int kills = envInt("ALS_CRASH_CLIENT_KILLS", kSanitized ? 100 : 500);
    const int warmUp = std::min(50, kills / 2);
    // Allocator noise; a leaked connection per kill would pass it within a few hundred kills.
    const long slackKiB = kSanitized ? 4096 : 1024;
    // With a line for each enable and release, which the end counts.
    ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:100", "100", {"--debug"}));
    const pid_t daemon = servingPid(mSocket);
    ASSERT_GT(daemon, 0);
    // The daemon's descriptors once they hold still: a session or a control connection on its
    // way out keeps one a moment longer.
    const auto descriptorsNow = [&](int* count) {
        drain(*mDaemon);
        *count = entries("/proc/" + std::to_string(daemon) + "/fd");
        return *count > 0;
    };

    int baseDescriptors = -1;
    long baseKiB = -1;
    for (int i = 0; i < kills; ++i) {
        if (i == warmUp) {
            ASSERT_TRUE(
                    eventually([&] { return statusSays("clients 0"); }, std::chrono::seconds(30)));
            ASSERT_TRUE(alstest::settled(descriptorsNow, &baseDescriptors));
            baseKiB = residentKiB(daemon);
            ASSERT_GT(baseKiB, 0);
        }
        Client client;
        ASSERT_TRUE(client.start());
        // A reading means it has connected and enabled the sensor.
        ASSERT_TRUE(client.process().waitForLines(1, 30)) << "kill " << i << ":\n"
                                                          << client.process().err();
        client.process().sendSignal(SIGKILL);
        ASSERT_EQ(128 + SIGKILL, client.process().wait(30)) << "kill " << i;
        drain(*mDaemon);
    }

    // A descriptor kept per kill would be hundreds beyond the count before; one still on its
    // way out at either count is within the slack.
    constexpr int kDescriptorSlack = 2;
    int descriptors = -1;
    EXPECT_TRUE(eventually([&] { return statusSays("clients 0"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(alstest::settled(descriptorsNow, &descriptors));
    EXPECT_LE(descriptors, baseDescriptors + kDescriptorSlack)
            << descriptors << " descriptors after " << kills << " kills, " << baseDescriptors
            << " after " << warmUp;
    const long grownKiB = residentKiB(daemon) - baseKiB;
    RecordProperty("vmrss_growth_kib", static_cast<int>(grownKiB));
    EXPECT_LT(grownKiB, slackKiB) << "VmRSS grew by " << grownKiB << " KiB from kill " << warmUp
                                  << " to kill " << kills;
    const RunResult status = ctl({"status"});
    for (const char* line : {"clients 0", "sessions 0", "enabled 0"}) {
        EXPECT_NE(std::string::npos, status.out.find(std::string(line) + "\n")) << status.out;
    }
    // Each client's one connection was released with its session, and nothing was refused.
    drain(*mDaemon);
    const std::string log = mDaemon->err();
    EXPECT_EQ(kills, occurrences(log, "sensor 1 enabled"));
    EXPECT_EQ(kills, occurrences(log, ", 1 connection released"));
    EXPECT_EQ(0, occurrences(log, "refused")) << tail(log);
}

// Accepts every session on a socket and never answers, but for the hello when it greets.
class SilentService {
public:
    SilentService(const std::string& path, bool greets) : mPath(path), mGreets(greets) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        mWakeFd = eventfd(0, EFD_CLOEXEC);
        EXPECT_EQ(0, bind(mListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        EXPECT_EQ(0, listen(mListenFd, 16));
        mThread = std::thread([this] { run(); });
    }
    ~SilentService() {
        const uint64_t one = 1;
        EXPECT_EQ(8, write(mWakeFd, &one, sizeof(one)));
        mThread.join();
        for (int fd : mSessions) close(fd);
        close(mListenFd);
        close(mWakeFd);
        unlink(mPath.c_str());
    }
    // Sessions that the client closed, having waited for an answer in vain.
    int closedByClient() const { return mClosed.load(); }
    int unansweredLists() const { return mLists.load(); }

private:
    void run() {
        for (;;) {
            std::vector<pollfd> fds{{mWakeFd, POLLIN, 0}, {mListenFd, POLLIN, 0}};
            for (int fd : mSessions) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents != 0) return;
            std::vector<int> open;
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0 || serve(fds[i].fd)) {
                    open.push_back(fds[i].fd);
                } else {
                    close(fds[i].fd);
                    mClosed.fetch_add(1);
                }
            }
            mSessions = open;
            if (fds[1].revents != 0) mSessions.push_back(accept4(mListenFd, nullptr, nullptr, 0));
        }
    }
    // False once the client has closed the session.
    bool serve(int fd) {
        std::vector<uint8_t> request(4096);
        const ssize_t n = recv(fd, request.data(), request.size(), MSG_DONTWAIT);
        if (n <= 0) return false;
        request.resize(static_cast<size_t>(n));
        const uint16_t type = at<uint16_t>(request, 6);
        if (type == 1 && mGreets) {
            const std::vector<uint8_t> reply =
                    Bytes::message(1 | 0x8000, at<uint32_t>(request, 8),
                                   Bytes().put<int32_t>(0).put<uint32_t>(1).data());
            EXPECT_EQ(static_cast<ssize_t>(reply.size()),
                      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL));
        }
        if (type == 2) mLists.fetch_add(1);
        return true;
    }

    const std::string mPath;
    const bool mGreets;
    int mListenFd = -1;
    int mWakeFd = -1;
    std::vector<int> mSessions;  // the thread's until it has ended
    std::atomic<int> mClosed{0};
    std::atomic<int> mLists{0};
    std::thread mThread;
};

struct SilentCase {
    const char* name;
    bool greets;
};

TEST_F(CrashRestartTest, AServiceThatNeverAnswersCostsEachRequestItsDeadlineAndNoMore) {
    // Long enough for a sanitized daemon's answers once the real one serves.
    setenv("ALS_SENSOR_SERVICE_TIMEOUT_MS", "1000", 1);
    const SilentCase cases[] = {{"silent from the start", false}, {"silent after the hello", true}};
    for (const SilentCase& c : cases) {
        SCOPED_TRACE(c.name);
        Client* client = nullptr;
        {
            SilentService silent(mSocket, c.greets);
            client = &startClient({"--report"});
            // Each session given up by its deadline, and a fresh lookup after it: no wait
            // outlasts its deadline.
            EXPECT_TRUE(eventually([&] { return silent.closedByClient() >= 2; },
                                   std::chrono::seconds(30)));
            if (c.greets) {
                EXPECT_LE(2, silent.unansweredLists());
            }
        }
        EXPECT_TRUE(client->saysOnStderr("did not answer within 1000 ms; taken as dead"));
        // The client is still looking: the service it finds now is the one it reads from.
        ASSERT_NO_FATAL_FAILURE(startDaemon(&mDaemon, "const:300"));
        EXPECT_TRUE(client->reads(300));
        client->process().sendSignal(SIGTERM);
        EXPECT_EQ(0, client->process().wait(30)) << "ALSCleanup did not return";
        EXPECT_FALSE(client->process().timedOut());
        EXPECT_NE(std::string::npos, client->process().out().find("cleaned up\n"));

        mDaemon->sendSignal(SIGTERM);
        ASSERT_EQ(0, mDaemon->wait(30));
        forgetProcesses();
    }
}

}  // namespace
}  // namespace sensordtest
