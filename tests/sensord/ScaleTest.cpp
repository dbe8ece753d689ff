// The daemon at the scale it runs at, every program a process of its own: 256 library client
// processes of one uid and 4 of another, status answered all along, the daemon killed and
// started again under them, 64 clients past the per-uid limit waiting for a place, and the
// daemon back at its descriptors and memory once every client has gone. It prints its figures.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ALS_SCALE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ALS_SCALE_SANITIZED 1
#endif
#endif
#ifndef ALS_SCALE_SANITIZED
#define ALS_SCALE_SANITIZED 0
#endif

namespace sensordtest {
namespace {

// The other user's clients (kNobody, with nobody's group, the socket's, beside its own).
constexpr int kOthers = 4;

// A sanitized build's programs run many times slower: a quarter of the clients, the limit
// and the clients past it lowered with them.
int clientCount() {
    const int fallback = ALS_SCALE_SANITIZED ? 64 : 256;
    const char* text = std::getenv("ALS_SCALE_CLIENTS");
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 4 && value <= 2048 ? static_cast<int>(value) : fallback;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// CLOCK_MONOTONIC in milliseconds, as the clients stamp their readings (--timed).
double nowMs() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// A library client process (ReadClient --report --timed) followed from the test's one thread:
// collect() takes in what it wrote without waiting, so hundreds are followed in turn.
class ScaleClient {
public:
    bool start(const StagedProgram* staged) {
        const std::vector<std::string> args{"--report", "--timed"};
        if (staged == nullptr) return mProcess.start(ALS_READ_CLIENT_PATH, args);
        return staged->start(&mProcess, args, Identity{kNobody, kOtherGid, {kNobody}});
    }
    ChildProcess& process() { return mProcess; }
    void collect() { mProcess.collect(); }

    // The time (ms) of the first reading of `lux` among the lines not looked at yet; the lines
    // up to it count as looked at.
    std::optional<double> readingOf(int lux) {
        collect();
        const std::string& out = mProcess.out();
        for (size_t end = out.find('\n', mParsed); end != std::string::npos;
             end = out.find('\n', mParsed)) {
            const std::string line = out.substr(mParsed, end - mParsed);
            mParsed = end + 1;
            ++mReadings;
            int value = 0;
            double atMs = 0;
            if (std::sscanf(line.c_str(), "%d %lf", &value, &atMs) == 2 && value == lux) {
                return atMs;
            }
        }
        return std::nullopt;
    }
    // Lines with a reading so far (readingOf counts them as it looks).
    int readings() {
        readingOf(-1);
        return mReadings;
    }

private:
    ChildProcess mProcess;
    size_t mParsed = 0;
    int mReadings = 0;
};

// Runs `als-sensorctl status` one after another on a thread of its own while the daemon is
// up, and counts the answers, the failures and the slowest answer. A probe that overlaps a
// kill or a start (the generation moved on meanwhile) counts neither way.
class StatusProbe {
public:
    explicit StatusProbe(std::string socket) : mSocket(std::move(socket)) {
        mThread = std::thread([this] { run(); });
    }
    ~StatusProbe() { stop(); }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mStopping = true;
        }
        mCond.notify_all();
        if (mThread.joinable()) mThread.join();
    }
    // Before the daemon is killed, and once its successor serves.
    void daemonDown() { ++mGeneration; }
    void daemonUp() {
        ++mGeneration;
        mCond.notify_all();
    }
    int answered() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mAnswered;
    }
    int failures() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mFailures;
    }
    double slowestMs() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mSlowestMs;
    }
    std::string lastFailure() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mLastFailure;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mStopping) {
            const int generation = mGeneration.load();
            if (generation % 2 != 0) {
                mCond.wait(lock, [&] { return mStopping || mGeneration.load() % 2 == 0; });
                continue;
            }
            lock.unlock();
            const double started = nowMs();
            const RunResult r = runProgram(ALS_SENSORCTL_PATH, {"--socket", mSocket, "status"}, 30);
            const double tookMs = nowMs() - started;
            lock.lock();
            if (mGeneration.load() == generation) {
                if (r.status == 0 && ("\n" + r.out).find("\nclients ") != std::string::npos) {
                    ++mAnswered;
                    mSlowestMs = std::max(mSlowestMs, tookMs);
                } else {
                    ++mFailures;
                    mLastFailure = "status " + std::to_string(r.status) + ": " + r.out + r.err;
                }
            }
            // Paced, so that the probe is one controller among the clients, not a flood.
            mCond.wait_for(lock, std::chrono::milliseconds(100), [&] { return mStopping; });
        }
    }

    const std::string mSocket;
    std::atomic<int> mGeneration{0};  // even while the daemon serves
    mutable std::mutex mLock;
    std::condition_variable mCond;
    bool mStopping = false;    // guarded by mLock
    int mAnswered = 0;         // guarded by mLock
    int mFailures = 0;         // guarded by mLock
    double mSlowestMs = 0;     // guarded by mLock
    std::string mLastFailure;  // guarded by mLock
    std::thread mThread;
};

struct Spread {
    double medianMs = 0;
    double slowestMs = 0;
};

Spread spreadOf(std::vector<double> ms) {
    Spread s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.medianMs = ms[ms.size() / 2];
    s.slowestMs = ms.back();
    return s;
}

class ScaleTest : public DaemonFixture {
protected:
    void SetUp() override {
        // The other uid's clients need root to start; CI runs these as root.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run client processes of another uid";
        useFolder(true);
        if (HasFatalFailure()) return;
        // Two pipes per child here, and a few descriptors per client in the daemon, which
        // inherits the limit: the soft limit of 1024 that many machines start with is too low.
        ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &mFiles));
        rlimit raised = mFiles;
        raised.rlim_cur = raised.rlim_max;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    void TearDown() override {
        if (mProbe) mProbe->stop();
        if (HasFailure()) {
            if (mDaemon) std::cerr << "daemon's stderr:\n" << tail(mDaemon->err());
            for (size_t i = 0; i < mClients.size() && i < 3; ++i) {
                std::cerr << "client " << i << "'s stderr:\n" << tail(mClients[i]->process().err());
            }
        }
        mClients.clear();
        mDaemon.reset();
        setenv("ALS_SENSOR_SERVICE", "", 1);
        if (mFiles.rlim_max != 0) setrlimit(RLIMIT_NOFILE, &mFiles);
    }

    static std::string tail(const std::string& text, size_t bytes = 4000) {
        return text.size() <= bytes ? text : "...\n" + text.substr(text.size() - bytes);
    }

    void startDaemon(int lux, int perUidLimit) {
        mDaemon = std::make_unique<ChildProcess>();
        // Levels only when they change: each client prints the level it is handed on enable
        // and each new one, a few lines in all.
        ASSERT_TRUE(mDaemon->start(
                ALS_SENSORD_PATH,
                {"--socket", mSocket, "--source", "const:" + std::to_string(lux), "--rate", "5",
                 "--on-change", "--group", std::to_string(kNobody), "--allow-uid",
                 std::to_string(kNobody), "--max-clients-per-uid", std::to_string(perUidLimit)}));
        ASSERT_TRUE(eventually(
                [&] {
                    mDaemon->collect();
                    // The control socket comes last.
                    return servingPid(mSocket) > 0 && statusValue("clients") >= 0;
                },
                std::chrono::seconds(60)))
                << "the daemon never served";
        mPid = servingPid(mSocket);
    }

    ScaleClient& startClient(const StagedProgram* staged) {
        mClients.push_back(std::make_unique<ScaleClient>());
        EXPECT_TRUE(mClients.back()->start(staged));
        return *mClients.back();
    }

    // Waits until each of `clients` has read `lux` after what was looked at, within
    // `timeoutS`, taking in every child's output meanwhile; gives each one's time (ms) in
    // *times and says how many have not.
    int waitReadings(const std::vector<ScaleClient*>& clients, int lux, double timeoutS,
                     std::vector<double>* times) {
        times->assign(clients.size(), -1);
        std::vector<bool> done(clients.size(), false);
        size_t left = clients.size();
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutS);
        while (left > 0 && Clock::now() < deadline) {
            for (size_t i = 0; i < clients.size(); ++i) {
                if (done[i]) continue;
                if (const std::optional<double> at = clients[i]->readingOf(lux)) {
                    (*times)[i] = *at;
                    done[i] = true;
                    --left;
                }
            }
            collectAll();
            if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return static_cast<int>(left);
    }

    // Takes in what every child wrote, so that none blocks on a full pipe.
    void collectAll() {
        if (mDaemon) mDaemon->collect();
        for (const auto& c : mClients) c->collect();
    }

    RunResult ctl(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        return runProgram(ALS_SENSORCTL_PATH, all, 30);
    }
    // The value of one line of status ("clients 260"), -1 when status does not answer.
    long statusValue(const std::string& name) {
        const RunResult r = ctl({"status"});
        const std::string lines = "\n" + r.out;
        const size_t at = lines.find("\n" + name + " ");
        return r.status != 0 || at == std::string::npos
                       ? -1
                       : std::strtol(lines.c_str() + at + name.size() + 2, nullptr, 10);
    }
    bool statusSettlesAt(const std::string& name, long value, double timeoutS = 60) {
        return eventually(
                [&] {
                    collectAll();
                    return statusValue(name) == value;
                },
                std::chrono::milliseconds(static_cast<int>(timeoutS * 1000)));
    }

    // The daemon's descriptors once they hold still, and its VmRSS then.
    bool daemonFigures(int* descriptors, long* residentKib) {
        const bool held = alstest::settled(
                [&](int* count) {
                    collectAll();
                    *count = entries("/proc/" + std::to_string(mPid) + "/fd");
                    return *count > 0;
                },
                descriptors, std::chrono::seconds(60));
        *residentKib = residentKiB(mPid);
        return held && *residentKib > 0;
    }

    rlimit mFiles{};
    std::vector<std::unique_ptr<ScaleClient>> mClients;
    std::unique_ptr<StatusProbe> mProbe;
};

TEST_F(ScaleTest, ClientsOfTwoUidsThroughARestartAndSixtyFourPastTheLimitLeaveTheDaemonAsItWas) {
    // The per-uid limit at the first uid's clients: its 256 processes take every place, the
    // other uid's 4 count apart, and 64 more of the first uid are one to 64 past the limit.
    const int clients = clientCount();
    const int over = clients / 4;
    const int limit = clients;
    const int all = clients + kOthers;
    constexpr int kFirst = 100, kSet = 500, kSecond = 900;
    // Generous for a busy two-core machine; each state is polled, never waited out.
    const double deadlineS = ALS_SCALE_SANITIZED ? 240 : 120;

    const StagedProgram staged(ALS_READ_CLIENT_PATH);
    ASSERT_TRUE(staged.ready()) << staged.error();
    ASSERT_NO_FATAL_FAILURE(startDaemon(kFirst, limit));
    int startFds = -1;
    long startKib = -1;
    ASSERT_EQ(0, statusValue("clients"));
    ASSERT_TRUE(daemonFigures(&startFds, &startKib));
    mProbe = std::make_unique<StatusProbe>(mSocket);

    // Every client reads the daemon's level, then the one set.
    const double startedMs = nowMs();
    std::vector<ScaleClient*> everyone;
    for (int i = 0; i < all; ++i) {
        everyone.push_back(&startClient(i < clients ? nullptr : &staged));
        if (i % 16 == 0) collectAll();
    }
    std::vector<double> times;
    ASSERT_EQ(0, waitReadings(everyone, kFirst, deadlineS, &times))
            << "clients that never read the first level";
    const Spread first = spreadOf(times);
    EXPECT_EQ(all, statusValue("clients"));
    EXPECT_EQ(all, statusValue("enabled"));
    int fullFds = -1;
    long fullKib = -1;
    EXPECT_TRUE(daemonFigures(&fullFds, &fullKib));

    const double setMs = nowMs();
    ASSERT_EQ(0, ctl({"set", std::to_string(kSet)}).status);
    ASSERT_EQ(0, waitReadings(everyone, kSet, deadlineS, &times))
            << "clients that never read the level set";
    const Spread set = spreadOf(times);

    // The daemon killed under them; its successor's level reaches every one.
    mProbe->daemonDown();
    mDaemon->sendSignal(SIGKILL);
    ASSERT_EQ(128 + SIGKILL, mDaemon->wait(30));
    const double restartedMs = nowMs();
    ASSERT_NO_FATAL_FAILURE(startDaemon(kSecond, limit));
    mProbe->daemonUp();
    ASSERT_EQ(0, waitReadings(everyone, kSecond, deadlineS, &times))
            << "clients that never read the new daemon's level";
    std::vector<double> recovery;
    for (double t : times) recovery.push_back(t - restartedMs);
    const Spread restart = spreadOf(recovery);
    EXPECT_TRUE(statusSettlesAt("clients", all));
    EXPECT_TRUE(statusSettlesAt("enabled", all));

    // Past the limit: refused for now, each says it waits for a place, and reads nothing.
    std::vector<ScaleClient*> late;
    for (int i = 0; i < over; ++i) late.push_back(&startClient(nullptr));
    for (size_t i = 0; i < late.size(); ++i) {
        EXPECT_TRUE(eventually(
                [&] {
                    collectAll();
                    return late[i]->process().err().find("is full") != std::string::npos;
                },
                std::chrono::seconds(static_cast<int>(deadlineS))))
                << "late client " << i << " never said it waits:\n"
                << tail(late[i]->process().err());
    }
    EXPECT_EQ(all, statusValue("clients"));
    for (size_t i = 0; i < late.size(); ++i) {
        EXPECT_EQ(0, late[i]->readings()) << "late client " << i << " read while refused";
    }

    // The first `over` clients stop; the late ones take their places.
    const double stoppedMs = nowMs();
    for (int i = 0; i < over; ++i) mClients[i]->process().sendSignal(SIGTERM);
    for (int i = 0; i < over; ++i) {
        EXPECT_EQ(0, mClients[i]->process().wait(30)) << "client " << i;
        EXPECT_NE(std::string::npos, mClients[i]->process().out().find("cleaned up\n"));
    }
    ASSERT_EQ(0, waitReadings(late, kSecond, deadlineS, &times))
            << "late clients never served once places freed";
    std::vector<double> served;
    for (double t : times) served.push_back(t - stoppedMs);
    const Spread waited = spreadOf(served);
    // One line per refused process, however often it tried; on the daemon's side one line per
    // burst and a count for every few seconds of it (held back for 5 s at a time), not a line
    // per refusal.
    for (size_t i = 0; i < late.size(); ++i) {
        EXPECT_EQ(1, occurrences(late[i]->process().err(), "is full")) << "late client " << i;
    }
    mDaemon->collect();
    // Over the whole of this daemon's log: a burst may have begun before the late clients (a
    // probe of this uid's refused while the clients came back takes the burst's one line).
    const std::string refusals = mDaemon->err();
    const int refusalLines = occurrences(refusals, "refused");
    const double refusingS = (nowMs() - restartedMs) / 1000;
    EXPECT_LE(1, refusalLines) << tail(refusals);
    EXPECT_GE(2 + static_cast<int>(refusingS / 5), refusalLines) << tail(refusals);
    EXPECT_TRUE(statusSettlesAt("clients", all));
    EXPECT_TRUE(statusSettlesAt("enabled", all));

    // Every client gone: the daemon's descriptors and memory are back at those of a fresh
    // daemon of the same options, the first one's before any client (this one's start had its
    // clients waiting). Status stops probing first, so that its own sessions are not counted.
    mProbe->stop();
    const int probes = mProbe->answered();
    const int probeFailures = mProbe->failures();
    const double probeSlowestMs = mProbe->slowestMs();
    EXPECT_EQ(0, probeFailures) << mProbe->lastFailure();
    EXPECT_LT(0, probes);
    for (int i = over; i < static_cast<int>(mClients.size()); ++i) {
        mClients[i]->process().sendSignal(SIGTERM);
    }
    for (int i = over; i < static_cast<int>(mClients.size()); ++i) {
        EXPECT_EQ(0, mClients[i]->process().wait(30)) << "client " << i;
    }
    EXPECT_TRUE(statusSettlesAt("clients", 0));
    EXPECT_TRUE(statusSettlesAt("sessions", 0));
    int endFds = -1;
    long endKib = -1;
    ASSERT_TRUE(daemonFigures(&endFds, &endKib));
    // A descriptor kept per client would be hundreds more; one on its way out is within it.
    constexpr int kDescriptorSlack = 2;
    // Allocator noise after some 1300 sessions, and in a sanitized daemon the freed memory its
    // sanitizer holds back; the buffers kept per session of a leak would pass it.
    const long slackKib = ALS_SCALE_SANITIZED ? 32768 : 2048;
    EXPECT_LE(endFds, startFds + kDescriptorSlack);
    EXPECT_LE(endKib - startKib, slackKib);

    std::printf(
            "scale: %d client processes of uid 0 and %d of uid %u, per-uid limit %d, "
            "%d past it\n",
            clients, kOthers, kNobody, limit, over);
    std::printf(
            "scale: first level read %.0f ms after the first start (median %.0f ms); set "
            "level read %.0f ms after the command (median %.0f ms)\n",
            first.slowestMs - startedMs, first.medianMs - startedMs, set.slowestMs - setMs,
            set.medianMs - setMs);
    std::printf(
            "scale: restart under %d clients: slowest client's recovery %.0f ms from the "
            "new daemon's start (median %.0f ms)\n",
            all, restart.slowestMs, restart.medianMs);
    std::printf(
            "scale: %d refused clients served %.0f ms after as many were stopped (median "
            "%.0f ms)\n",
            over, waited.slowestMs, waited.medianMs);
    std::printf("scale: the daemon logged %d refusal lines over %.1f s\n", refusalLines, refusingS);
    std::printf("scale: status answered %d times, slowest %.0f ms, %d failures\n", probes,
                probeSlowestMs, probeFailures);
    std::printf(
            "scale: daemon descriptors %d at start, %d with %d clients, %d after all "
            "exited; VmRSS %ld KiB, %ld KiB, %ld KiB\n",
            startFds, fullFds, all, endFds, startKib, fullKib, endKib);
    std::fflush(stdout);
    RecordProperty("slowest_recovery_ms", static_cast<int>(restart.slowestMs));
    RecordProperty("daemon_fds_start", startFds);
    RecordProperty("daemon_fds_end", endFds);
    RecordProperty("daemon_vmrss_start_kib", static_cast<int>(startKib));
    RecordProperty("daemon_vmrss_end_kib", static_cast<int>(endKib));
}

}  // namespace
}  // namespace sensordtest
