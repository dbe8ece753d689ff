// The library in client processes of the sensor daemon. The daemon side is sensord's front end
// (als_sensord_core) over a host sensor service in this process, so that the bench takes the
// send time right at the write; the clients are bench/client_main.cpp, which report each
// return time over a pipe. Both ends read CLOCK_MONOTONIC, one clock for every process.
//   xproc-latency  one level published, until the reader in another process returns from
//                  ALSReadSensor. Baseline: the same two hops bare: a record sent on a
//                  SOCK_SEQPACKET pair to another process, where a thread blocked in epoll
//                  reads it and hands the value over a condition variable to a waiting thread.
//                  Beside it, the same with each record first acknowledged on a socket to this
//                  process, as the library's worker acknowledges each event before handing it
//   fanout         one level to a reader in each of N client processes (64, 256), until the
//                  last has returned. Baseline: N bare pairs written one after another, each
//                  read by a process doing the two hops above
//   clients-connect  N client processes (512) of the real als-sensord with its default
//                  limits started at once, until the last has read its first level.
//                  Baseline: N bare processes that connect to a bare service, which sends
//                  each one record, and do the two hops above with it
//   restart        the front end stopped (its clients see the hang-up) and, after a while,
//                  a new service behind a new front end on the same socket: from the new
//                  socket's listen to the first reading of the new level in the client.
//                  Baseline: a bare client that tries to connect every 250 ms, as the
//                  library's lookups do, and reads the first record a bare service sends it
//   daemon-idle    the real als-sensord with no client: CPU and wake-ups of all its threads
//                  over a window, next to a process blocked in epoll
//   client-rss     resident memory of a client process with the library running against the
//                  real daemon, next to the same program that never loads the library
//   daemon-cpu     the real als-sensord sampling a fake IIO tree at 20 Hz for one client of the
//                  library, the level changing at every sample: CPU time of all its threads
//                  per sample the client read. Baseline: a bare process that preads the same
//                  file and sends one record per sample to a reader process, over the same
//                  window
//   daemon-cpu-steady  the same daemon in steady light with eight clients, which it sends
//                  nothing: CPU time per sample taken. Baseline: a bare process that preads the
//                  file at the same rate and sends nothing
//                  Both: of a few windows in a row, the one whose ratio is the median.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "FrontEnd.h"
#include "ProcessSupport.h"

namespace alsbench {
namespace {

// What perSample counts besides the processor time.
enum PerSample { kCpuOnly, kWithWakeups, kWithPreemptions };

// A process's cost over a window of `samples` samples, as counters named for `who`: its
// processor time (WHO_ns_per_sample), and as `what` asks its wake-ups and then its
// preemptions a sample. Its processor time in all.
double perSample(benchmark::State& state, const std::string& who, const TaskCost& before,
                 const TaskCost& after, double samples, PerSample what) {
    const double cpu = static_cast<double>(after.cpuNs - before.cpuNs);
    state.counters[who + "_ns_per_sample"] = cpu / samples;
    if (what >= kWithWakeups) {
        state.counters[who + "_wakeups_per_sample"] =
                static_cast<double>(after.voluntarySwitches - before.voluntarySwitches) / samples;
    }
    if (what >= kWithPreemptions) {
        state.counters[who + "_preemptions_per_sample"] =
                static_cast<double>(after.involuntarySwitches - before.involuntarySwitches) /
                samples;
    }
    return cpu;
}

// One window of a daemon measured beside its bare process: their costs, and the samples each
// had in it.
struct CostWindow {
    TaskCost daemonBefore, daemonAfter, bareBefore, bareAfter;
    double daemonSamples = 0, bareSamples = 0;
    double ratio() const {
        const double daemon = static_cast<double>(daemonAfter.cpuNs - daemonBefore.cpuNs);
        const double bare = static_cast<double>(bareAfter.cpuNs - bareBefore.cpuNs);
        return daemonSamples > 0 && bare > 0 ? daemon / daemonSamples / (bare / bareSamples) : 0;
    }
};

// Measures `count` windows of `windowNs` one after another, `samplesIn` giving the samples of
// each (false: the window is no use), and gives the one whose ratio is the median: a window
// that the machine's other work disturbed moves neither figure. False when none could be had.
template <typename SamplesIn>
bool medianWindow(pid_t daemon, pid_t bare, int64_t windowNs, int count, SamplesIn samplesIn,
                  CostWindow* median) {
    std::vector<CostWindow> windows;
    for (int k = 0; k < count; ++k) {
        CostWindow w;
        if (!processCost(daemon, &w.daemonBefore) || !processCost(bare, &w.bareBefore)) {
            return false;
        }
        sleepForNs(windowNs);
        if (!processCost(daemon, &w.daemonAfter) || !processCost(bare, &w.bareAfter) ||
            !samplesIn(&w.daemonSamples, &w.bareSamples)) {
            return false;
        }
        windows.push_back(w);
    }
    if (windows.empty()) return false;
    std::sort(windows.begin(), windows.end(),
              [](const CostWindow& a, const CostWindow& b) { return a.ratio() < b.ratio(); });
    *median = windows[windows.size() / 2];
    return true;
}

// Trials in a row for one subject before the other's turn, as in Subjects.cpp.
constexpr int kTurnLength = 20;
// A client process needs longer than one wait limit to load the library and connect.
constexpr int64_t kStartLimitNs = 10'000'000'000;

std::atomic<int> sFrontEndLines{0};

// The front end over a fresh host service on `path`; its thread's id is known, so that a
// trial can wait until it is back in its poll.
class FrontEndSide {
public:
    ~FrontEndSide() { stop(); }
    bool start(const std::string& path, bool deliverOnEnable, float level, std::string* error) {
        mService = new alstest::TestSensorService();
        mService->setDeliverOnEnable(deliverOnEnable);
        if (deliverOnEnable) mService->publish(level);  // reaches nobody; handed out on enable
        mFrontEnd = std::make_unique<alsd::FrontEnd>(
                mService, path, [](const std::string&) { sFrontEndLines.fetch_add(1); });
        const std::vector<pid_t> before = taskIds();
        if (mFrontEnd->start(error) != 0) return false;
        const std::set<pid_t> old(before.begin(), before.end());
        for (pid_t tid : taskIds()) {
            if (old.count(tid) == 0) mTid = tid;
        }
        return true;
    }
    void stop() {
        if (mFrontEnd != nullptr) mFrontEnd->stop();
        mFrontEnd.reset();
        mService.clear();
        mTid = 0;
    }
    bool waitEnabled(int connections) const {
        const int64_t deadline = nowNs() + kStartLimitNs;
        while (mService->enabledConnections() != connections) {
            if (nowNs() > deadline) return false;
            sleepForNs(1'000'000);
        }
        return true;
    }
    alshost::HostSensorService* service() const { return mService.get(); }
    pid_t tid() const { return mTid; }

private:
    android::sp<alstest::TestSensorService> mService;
    std::unique_ptr<alsd::FrontEnd> mFrontEnd;
    pid_t mTid = 0;
};

std::string serviceEnv(const std::string& path) { return "ALS_SENSOR_SERVICE=" + path; }

// N client processes of one kind, and what the bench writes to reach them.
class ClientGroup {
public:
    virtual ~ClientGroup() = default;
    virtual bool arm() = 0;
    virtual void write(float level) = 0;
    virtual void place(int block) = 0;
    // The time from `sent` until the first and the last client returned `level`.
    bool collect(int64_t sent, float level, int64_t* first, int64_t* last, int* wrong) {
        *first = INT64_MAX;
        *last = 0;
        for (size_t k = 0; k < mClients.size(); ++k) {
            ClientProcess* const client = mClients[k].get();
            ClientReport report;
            if (!client->nextReport(&report)) {
                mError = "client " + std::to_string(k + 1) + " of " +
                         std::to_string(mClients.size()) + " (threads " +
                         describeTasks(client->pid()) + "; " + client->howEnded() + ")";
                return false;
            }
            if (report.value != static_cast<int32_t>(level)) ++*wrong;
            *first = std::min(*first, report.returnedNs - sent);
            *last = std::max(*last, report.returnedNs - sent);
        }
        return true;
    }
    const std::string& error() const { return mError; }

protected:
    bool allParked() const {
        return std::all_of(mClients.begin(), mClients.end(),
                           [](const auto& c) { return waitClientParked(c->pid()); });
    }
    // Block by block, the waking thread (the library's worker, the bare reader) of a single
    // client and its reader go to processors that move on, the bench's writing thread and the
    // front end's to others. Many clients are left to the scheduler.
    void placeClients(int block, pid_t extraTid) {
        const std::vector<int>& cpus = usableCpus();
        const size_t n = cpus.size();
        if (n < 4 || mClients.size() != 1) return;
        const size_t at = static_cast<size_t>(block) * 7;
        pinThread(currentTid(), {cpus[at % n]});
        if (extraTid != 0) pinThread(extraTid, {cpus[(at + 1) % n]});
        for (size_t k = 0; k < mClients.size(); ++k) {
            const pid_t pid = mClients[k]->pid();
            for (pid_t tid : processTasks(pid)) {
                pinThread(tid, {cpus[(at + 2 + 2 * k + (tid == pid ? 1 : 0)) % n]});
            }
        }
    }

    std::vector<std::unique_ptr<ClientProcess>> mClients;
    std::string mError;
};

class LibraryGroup : public ClientGroup {
public:
    LibraryGroup(const std::string& path, int clients) {
        if (!mSide.start(path, false, 0, &mError)) return;
        for (int k = 0; k < clients; ++k) {
            mClients.push_back(std::make_unique<ClientProcess>());
            if (!mClients.back()->start(ALS_BENCH_CLIENT_PATH, {"library", "{report}"},
                                        {serviceEnv(path)})) {
                mError = "a client process could not be started";
                return;
            }
        }
        if (!mSide.waitEnabled(clients)) {
            mError = "the clients never enabled the light sensor (" +
                     std::to_string(mSide.service()->enabledConnections()) + " of " +
                     std::to_string(clients) + ")";
        }
    }
    ~LibraryGroup() override {
        mClients.clear();
        mSide.stop();
    }
    bool arm() override { return allParked() && waitPolling(mSide.tid()); }
    void write(float level) override { mSide.service()->publish(level); }
    void place(int block) override { placeClients(block, mSide.tid()); }

private:
    FrontEndSide mSide;
};

class HandoffGroup : public ClientGroup {
public:
    // `acked`: each client acknowledges each record on a socket of its own first, which a
    // thread of the bench blocked in epoll drains, as the daemon's front end does.
    HandoffGroup(int clients, bool acked) {
        for (int k = 0; k < clients; ++k) {
            mPairs.push_back(std::make_unique<SeqPacketPair>());
            if (acked) mAckPairs.push_back(std::make_unique<SeqPacketPair>(false));
            mClients.push_back(std::make_unique<ClientProcess>());
            std::vector<std::string> args = {"handoff", "{socket}", "{report}"};
            if (acked) args.emplace_back("{ack}");
            if (!mPairs.back()->ok() || (acked && !mAckPairs.back()->ok()) ||
                !mClients.back()->start(ALS_BENCH_CLIENT_PATH, args, {}, mPairs.back()->reader(),
                                        acked ? mAckPairs.back()->writer() : -1)) {
                mError = "a bare client process could not be started";
                return;
            }
        }
        if (!acked) return;
        mEpoll = epoll_create1(EPOLL_CLOEXEC);
        mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        for (int fd : {mStopFd}) addToEpoll(fd);
        for (auto& pair : mAckPairs) addToEpoll(pair->reader());
        mDrainer = std::thread([this] {
            mDrainerTid.store(currentTid());
            char bytes[64];
            for (;;) {
                epoll_event ready{};
                if (epoll_wait(mEpoll, &ready, 1, -1) < 0) continue;
                if (ready.data.fd == mStopFd) return;
                while (::recv(ready.data.fd, bytes, sizeof(bytes), MSG_DONTWAIT) > 0) {
                }
            }
        });
        while (mDrainerTid.load() == 0) std::this_thread::yield();
    }
    ~HandoffGroup() override {
        mClients.clear();
        if (mDrainer.joinable()) {
            const uint64_t one = 1;
            (void)!::write(mStopFd, &one, sizeof(one));
            mDrainer.join();
        }
        if (mEpoll >= 0) close(mEpoll);
        if (mStopFd >= 0) close(mStopFd);
        mPairs.clear();
        mAckPairs.clear();
    }
    bool arm() override {
        return allParked() &&
               (mDrainerTid.load() == 0 || waitBlockedIn(mDrainerTid.load(), BlockedIn::kEpoll));
    }
    void write(float level) override {
        const ASensorEvent record = lightEvent(level);
        for (auto& pair : mPairs) pair->send(record);
    }
    void place(int block) override { placeClients(block, mDrainerTid.load()); }

private:
    void addToEpoll(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &event);
    }

    std::vector<std::unique_ptr<SeqPacketPair>> mPairs;
    std::vector<std::unique_ptr<SeqPacketPair>> mAckPairs;
    int mEpoll = -1;
    int mStopFd = -1;
    std::atomic<pid_t> mDrainerTid{0};
    std::thread mDrainer;
};

struct GroupResult {
    std::vector<int64_t> first;
    std::vector<int64_t> last;
    int wrong = 0;
};

// The groups in turns of kTurnLength trials, the first `warmUp` unrecorded. Each trial: every
// client parked, the settle, one level written, every report collected.
bool runGroups(const std::vector<ClientGroup*>& groups, const std::vector<std::string>& names,
               int trials, int warmUp, std::vector<GroupResult>* results, std::string* error) {
    const size_t count = groups.size();
    results->assign(count, GroupResult());
    for (size_t k = 0; k < count; ++k) {
        if (!groups[k]->error().empty()) {
            *error = names[k] + ": " + groups[k]->error();
            return false;
        }
    }
    for (int block = 0; block < trials; block += kTurnLength) {
        for (size_t turn = 0; turn < count; ++turn) {
            const size_t k = (static_cast<size_t>(block / kTurnLength) + turn) % count;
            groups[k]->place(block / kTurnLength);
            for (int i = block; i < std::min(trials, block + kTurnLength); ++i) {
                const float level = static_cast<float>(100 + (i % 500) * 4 + static_cast<int>(k));
                if (!groups[k]->arm()) {
                    *error = names[k] + ": a client never parked";
                    return false;
                }
                spinFor(kSettleNs);
                const int64_t sent = nowNs();
                groups[k]->write(level);
                int64_t first = 0, last = 0;
                if (!groups[k]->collect(sent, level, &first, &last, &(*results)[k].wrong)) {
                    *error = names[k] +
                             ": a client never reported its reading: " + groups[k]->error();
                    return false;
                }
                if (i < warmUp) continue;
                (*results)[k].first.push_back(first);
                (*results)[k].last.push_back(last);
            }
        }
    }
    pinThread(currentTid(), usableCpus());
    return true;
}

void reportGroups(benchmark::State& state, const std::vector<std::string>& names,
                  const std::vector<GroupResult>& results) {
    reportTurns(state, names, results, "", [](const GroupResult& r) { return r.wrong; });
}

void BM_CrossProcessLatency(benchmark::State& state) {
    for (auto _ : state) {
        ScratchDir dir;
        const int warmUp = byPass(200, 100, 20);
        const int trials = warmUp + byPass(4000, 800, 60);
        LibraryGroup library(dir.path() + "/sensorservice", 1);
        HandoffGroup bare(1, false);
        HandoffGroup acked(1, true);
        const std::vector<std::string> names = {"library", "bare", "acked"};
        std::vector<GroupResult> results;
        std::string error;
        if (!runGroups({&library, &bare, &acked}, names, trials, warmUp, &results, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        reportGroups(state, names, results);
        writeSamples("xproc-library", results[0].last);
        writeSamples("xproc-bare", results[1].last);
    }
}

void BM_Fanout(benchmark::State& state) {
    for (auto _ : state) {
        // Every pass at the full count: a limit that keeps clients out fails the short ones too.
        const int clients = static_cast<int>(state.range(0));
        ScratchDir dir;
        const int warmUp = byPass(40, 20, 10);
        const int trials = warmUp + byPass(400, 80, 20);
        LibraryGroup library(dir.path() + "/sensorservice", clients);
        HandoffGroup bare(clients, false);
        const std::vector<std::string> names = {"library", "bare"};
        std::vector<GroupResult> results;
        std::string error;
        if (!runGroups({&library, &bare}, names, trials, warmUp, &results, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        reportGroups(state, names, results);
        state.counters["clients"] = clients;
    }
}

// Down times spread over a whole lookup period, so that every phase of the client's 250 ms
// retries against the restart is sampled alike.
int64_t downTimeNs(int restart, int restarts) {
    return 30'000'000 + 250'000'000LL * ((restart * 7) % restarts) / restarts;
}

void BM_Restart(benchmark::State& state) {
    for (auto _ : state) {
        const int restarts = byPass(20, 8, 3);
        // The wait for a reading spans the lookup period and the request deadlines.
        const int64_t limit = 3'000'000'000;
        ScratchDir dir;
        const std::string libraryPath = dir.path() + "/sensorservice";
        const std::string barePath = dir.path() + "/bare";
        std::string error;
        FrontEndSide side;
        BareService bareService;
        ClientProcess library, bare;
        ClientReport report;
        if (!side.start(libraryPath, true, 1000, &error) || !bareService.start(barePath, 1000) ||
            !library.start(ALS_BENCH_CLIENT_PATH, {"library", "{report}"},
                           {serviceEnv(libraryPath)}) ||
            !bare.start(ALS_BENCH_CLIENT_PATH, {"connect", barePath, "{report}"})) {
            state.SkipWithError(error.empty() ? "the restart rig could not start" : error.c_str());
            break;
        }
        if (!library.reportOf(1000, &report, kStartLimitNs) ||
            !bare.reportOf(1000, &report, kStartLimitNs)) {
            state.SkipWithError("a client never read the first service's level");
            break;
        }
        std::vector<int64_t> times[2];
        bool failed = false;
        for (int r = 0; r < restarts && !failed; ++r) {
            const float level = static_cast<float>(2000 + r);
            for (int turn = 0; turn < 2 && !failed; ++turn) {
                const int k = (r + turn) % 2;
                ClientProcess& client = k == 0 ? library : bare;
                client.drainReports();
                if (k == 0) {
                    side.stop();
                } else {
                    bareService.stop();
                }
                sleepForNs(downTimeNs(r, restarts));
                const int64_t listening = nowNs();
                const bool started = k == 0 ? side.start(libraryPath, true, level, &error)
                                            : bareService.start(barePath, level);
                if (!started || !client.reportOf(static_cast<int32_t>(level), &report, limit)) {
                    error = std::string(k == 0 ? "library" : "bare") +
                            ": no fresh reading within 3 s of a restart";
                    failed = true;
                    break;
                }
                times[k].push_back(report.returnedNs - listening);
            }
        }
        if (failed) {
            state.SkipWithError(error.c_str());
            break;
        }
        const char* names[2] = {"library", "bare"};
        for (int k = 0; k < 2; ++k) {
            const Summary s = summarize(times[k]);
            state.counters[std::string(names[k]) + "_p50_ns"] = s.p50;
            state.counters[std::string(names[k]) + "_max_ns"] = s.max;
            state.counters[std::string(names[k]) + "_min_ns"] = s.min;
        }
        state.counters["restarts"] = restarts;
        state.SetIterationTime(summarize(times[0]).p50 * 1e-9);
    }
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether the daemon serving `path` has made its sockets: the control socket is bound last,
// just before the sampler starts.
bool waitServing(const std::string& path) {
    const int64_t deadline = nowNs() + kStartLimitNs;
    while (!fileExists(path + ".ctl") && nowNs() < deadline) sleepForNs(1'000'000);
    return fileExists(path + ".ctl");
}

void BM_DaemonProcess(benchmark::State& state) {
    for (auto _ : state) {
        const int64_t window = byPass<int64_t>(1'000'000'000, 300'000'000, 50'000'000);
        ScratchDir dir;
        const std::string path = dir.path() + "/sensorservice";
        ClientProcess daemon, park, client;
        // Every sample sent, so that the client has its third reading of a constant level.
        if (!daemon.start(ALS_SENSORD_PATH, {"--socket", path, "--source", "const:300", "--rate",
                                             "20", "--every-sample"}) ||
            !park.start(ALS_BENCH_CLIENT_PATH, {"park"})) {
            state.SkipWithError("als-sensord or the bare process could not be started");
            break;
        }
        if (!waitServing(path)) {
            state.SkipWithError("als-sensord never made its sockets");
            break;
        }
        sleepForNs(100'000'000);  // start-up work done
        TaskCost daemonBefore, daemonAfter, parkBefore, parkAfter;
        const bool measured = processCost(daemon.pid(), &daemonBefore) &&
                              processCost(park.pid(), &parkBefore) && (sleepForNs(window), true) &&
                              processCost(daemon.pid(), &daemonAfter) &&
                              processCost(park.pid(), &parkAfter);
        if (!measured) {
            state.SkipWithError("the processes' /proc entries could not be read");
            break;
        }
        state.counters["daemon_cpu_ns"] =
                static_cast<double>(daemonAfter.cpuNs - daemonBefore.cpuNs);
        state.counters["daemon_wakeups"] =
                static_cast<double>(daemonAfter.voluntarySwitches - daemonBefore.voluntarySwitches);
        state.counters["daemon_threads"] = static_cast<double>(processTasks(daemon.pid()).size());
        state.counters["bare_cpu_ns"] = static_cast<double>(parkAfter.cpuNs - parkBefore.cpuNs);
        state.counters["bare_wakeups"] =
                static_cast<double>(parkAfter.voluntarySwitches - parkBefore.voluntarySwitches);
        state.counters["window_ns"] = static_cast<double>(window);

        // A client of the library against the daemon, once it has had a few readings.
        ClientReport report;
        bool read =
                client.start(ALS_BENCH_CLIENT_PATH, {"library", "{report}"}, {serviceEnv(path)});
        for (int k = 0; read && k < 3; ++k) read = client.reportOf(300, &report, kStartLimitNs);
        if (!read) {
            state.SkipWithError("the library's client never read the daemon's level");
            break;
        }
        long clientRss = 0, clientAnon = 0, bareRss = 0, bareAnon = 0;
        if (!processRss(client.pid(), &clientRss, &clientAnon) ||
            !processRss(park.pid(), &bareRss, &bareAnon)) {
            state.SkipWithError("smaps_rollup could not be read");
            break;
        }
        state.counters["client_rss_kib"] = static_cast<double>(clientRss);
        state.counters["client_anon_kib"] = static_cast<double>(clientAnon);
        state.counters["client_threads"] = static_cast<double>(processTasks(client.pid()).size());
        state.counters["bare_rss_kib"] = static_cast<double>(bareRss);
        state.counters["bare_anon_kib"] = static_cast<double>(bareAnon);
        state.SetIterationTime(static_cast<double>(window) * 1e-9);
    }
}

// A fake IIO light sensor at `device`, as sysfs lays one out, reading `lux`.
bool makeFakeIio(const std::string& device, int lux) {
    std::error_code error;
    std::filesystem::create_directories(device, error);
    std::ofstream name(device + "/name");
    std::ofstream input(device + "/in_illuminance_input");
    name << "opt3001\n";
    input << lux << "\n";
    return !error && name.good() && input.good();
}

// Rewrites `file` in place at twice `rateHz` with a level one lux higher each time, of one
// width, so that every sample of it at `rateHz` reads a new whole lux; until destroyed.
class ChangingLight {
public:
    ChangingLight(const std::string& file, double rateHz) {
        mFd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
        mStopFd = eventfd(0, EFD_CLOEXEC);
        if (mFd < 0 || mStopFd < 0) return;
        const int timeoutMs = std::max(1, static_cast<int>(500.0 / rateHz));
        mThread = std::thread([this, timeoutMs] {
            for (int lux = 100000;; lux = lux < 999999 ? lux + 1 : 100000) {
                char text[16];
                std::snprintf(text, sizeof(text), "%d\n", lux);
                (void)!pwrite(mFd, text, 7, 0);
                pollfd stop{mStopFd, POLLIN, 0};
                if (poll(&stop, 1, timeoutMs) != 0) return;
            }
        });
    }
    ~ChangingLight() {
        if (mThread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(mStopFd, &one, sizeof(one));
            mThread.join();
        }
        if (mFd >= 0) close(mFd);
        if (mStopFd >= 0) close(mStopFd);
    }
    bool ok() const { return mThread.joinable(); }

private:
    int mFd = -1;
    int mStopFd = -1;
    std::thread mThread;
};

void BM_DaemonCpuPerSample(benchmark::State& state) {
    for (auto _ : state) {
        constexpr int kLux = 321;
        const char* const rate = "20";
        const int64_t window = byPass<int64_t>(5'000'000'000, 2'000'000'000, 500'000'000);
        ScratchDir dir;
        const std::string root = dir.path() + "/iio";
        const std::string device = root + "/iio:device0";
        const std::string path = dir.path() + "/sensorservice";
        SeqPacketPair pair(false);
        ClientProcess daemon, client, sampler, reader;
        if (!makeFakeIio(device, kLux) || !pair.ok()) {
            state.SkipWithError("the fake IIO tree or the bare pair could not be made");
            break;
        }
        if (!daemon.start(ALS_SENSORD_PATH, {"--socket", path, "--source", "iio", "--iio-root",
                                             root, "--rate", rate}) ||
            !waitServing(path) ||
            !client.start(ALS_BENCH_CLIENT_PATH, {"library", "{report}"}, {serviceEnv(path)}) ||
            !reader.start(ALS_BENCH_CLIENT_PATH, {"handoff", "{socket}", "{report}"}, {},
                          pair.reader()) ||
            !sampler.start(ALS_BENCH_CLIENT_PATH,
                           {"sample", device + "/in_illuminance_input", "{socket}", rate}, {},
                           pair.writer())) {
            state.SkipWithError("als-sensord, its client or the bare processes did not start");
            break;
        }
        // Past the start: each reader has had the level (the library's client once: in steady
        // light it is sent nothing more), the bare one a few samples of it.
        ClientReport report;
        bool read = client.reportOf(kLux, &report, kStartLimitNs);
        for (int k = 0; read && k < 3; ++k) read = reader.reportOf(kLux, &report, kStartLimitNs);
        if (!read) {
            state.SkipWithError("a reader never had the fake sensor's level");
            break;
        }
        // The light changes from now on: the daemon sends each sample, as on change it sends
        // a new whole lux.
        const ChangingLight changing(device + "/in_illuminance_input", 20);
        for (int k = 0; read && k < 3; ++k) read = changing.ok() && client.nextReport(&report);
        if (!read) {
            state.SkipWithError("the library's client never read the changing level");
            break;
        }
        client.drainReports();
        reader.drainReports();
        const int windows = byPass(5, 3, 1);
        CostWindow w;
        const bool measured = medianWindow(
                daemon.pid(), sampler.pid(), window / windows, windows,
                [&](double* daemonSamples, double* bareSamples) {
                    *daemonSamples = client.drainReports();
                    *bareSamples = reader.drainReports();
                    return *daemonSamples > 0 && *bareSamples > 0;
                },
                &w);
        if (!measured) {
            state.SkipWithError("no sample was delivered in a window, or /proc could not be read");
            break;
        }
        // Preemptions cost a switch each as well: a sender that the reader it woke displaces.
        const double daemonCpu = perSample(state, "daemon", w.daemonBefore, w.daemonAfter,
                                           w.daemonSamples, kWithPreemptions);
        perSample(state, "bare", w.bareBefore, w.bareAfter, w.bareSamples, kWithPreemptions);
        state.counters["daemon_samples"] = w.daemonSamples;
        state.counters["bare_samples"] = w.bareSamples;
        state.counters["window_ns"] = static_cast<double>(window / windows);
        state.counters["windows"] = windows;
        state.SetIterationTime(daemonCpu / w.daemonSamples * 1e-9);
    }
}

void BM_DaemonCpuSteady(benchmark::State& state) {
    for (auto _ : state) {
        constexpr int kLux = 321;
        constexpr int kClients = 8;
        constexpr double kRateHz = 20;
        const int64_t window = byPass<int64_t>(5'000'000'000, 2'000'000'000, 500'000'000);
        ScratchDir dir;
        const std::string root = dir.path() + "/iio";
        const std::string device = root + "/iio:device0";
        const std::string path = dir.path() + "/sensorservice";
        ClientProcess daemon, bare;
        std::vector<std::unique_ptr<ClientProcess>> clients;
        if (!makeFakeIio(device, kLux)) {
            state.SkipWithError("the fake IIO tree could not be made");
            break;
        }
        bool started =
                daemon.start(ALS_SENSORD_PATH, {"--socket", path, "--source", "iio", "--iio-root",
                                                root, "--rate", "20"}) &&
                waitServing(path) &&
                bare.start(ALS_BENCH_CLIENT_PATH, {"read", device + "/in_illuminance_input", "20"});
        for (int k = 0; started && k < kClients; ++k) {
            clients.push_back(std::make_unique<ClientProcess>());
            started = clients.back()->start(ALS_BENCH_CLIENT_PATH, {"library", "{report}"},
                                            {serviceEnv(path)});
        }
        if (!started) {
            state.SkipWithError("als-sensord, its clients or the bare process did not start");
            break;
        }
        ClientReport report;
        bool read = true;
        for (auto& client : clients) read = read && client->reportOf(kLux, &report, kStartLimitNs);
        if (!read) {
            state.SkipWithError("a client never had the fake sensor's level");
            break;
        }
        sleepForNs(200'000'000);  // every client's start done
        for (auto& client : clients) client->drainReports();
        const int windows = byPass(5, 3, 1);
        const double samples = static_cast<double>(window / windows) * 1e-9 * kRateHz;
        int sent = 0;
        CostWindow w;
        const bool measured = medianWindow(
                daemon.pid(), bare.pid(), window / windows, windows,
                [&](double* daemonSamples, double* bareSamples) {
                    for (auto& client : clients) sent += client->drainReports();
                    *daemonSamples = *bareSamples = samples;
                    return true;
                },
                &w);
        if (!measured) {
            state.SkipWithError("/proc could not be read");
            break;
        }
        const double daemonCpu =
                perSample(state, "daemon", w.daemonBefore, w.daemonAfter, samples, kWithWakeups);
        perSample(state, "bare", w.bareBefore, w.bareAfter, samples, kCpuOnly);
        state.counters["windows"] = windows;
        state.counters["samples"] = samples;
        state.counters["clients"] = kClients;
        state.counters["readings_in_window"] = sent;
        state.counters["window_ns"] = static_cast<double>(window / windows);
        state.SetIterationTime(daemonCpu / samples * 1e-9);
    }
}

// Starts `count` client processes at once and gives, for each, the time from just before the
// first start until it reported `level`. Each one ends with the call.
bool firstReadings(int count, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, int32_t level, std::vector<int64_t>* times,
                   std::string* error) {
    // Starting hundreds of processes on a busy machine takes seconds; this bounds the whole.
    constexpr int64_t kAllLimitNs = 120'000'000'000;
    std::vector<std::unique_ptr<ClientProcess>> clients;
    const int64_t started = nowNs();
    for (int k = 0; k < count; ++k) {
        clients.push_back(std::make_unique<ClientProcess>());
        if (!clients.back()->start(ALS_BENCH_CLIENT_PATH, args, env)) {
            *error = "client " + std::to_string(k + 1) + " could not be started";
            return false;
        }
    }
    times->clear();
    for (int k = 0; k < count; ++k) {
        ClientReport report;
        const int64_t left = std::max<int64_t>(started + kAllLimitNs - nowNs(), 1);
        if (!clients[k]->reportOf(level, &report, left)) {
            *error = "client " + std::to_string(k + 1) + " of " + std::to_string(count) +
                     " never read its first level (" + clients[k]->howEnded() + ")";
            return false;
        }
        times->push_back(report.returnedNs - started);
    }
    return true;
}

void BM_ClientsConnect(benchmark::State& state) {
    for (auto _ : state) {
        const int clients = static_cast<int>(state.range(0));
        const int trials = byPass(3, 1, 1);
        constexpr int32_t kLevel = 300;
        std::vector<int64_t> last[2], median[2];
        std::string error;
        for (int t = 0; t < trials && error.empty(); ++t) {
            for (int turn = 0; turn < 2 && error.empty(); ++turn) {
                const int k = (t + turn) % 2;
                ScratchDir dir;
                const std::string path = dir.path() + "/sensorservice";
                ClientProcess daemon;
                BareService bare;
                std::vector<int64_t> times;
                if (k == 0) {
                    // As installed: the default limits, which must serve every client.
                    if (!daemon.start(ALS_SENSORD_PATH,
                                      {"--socket", path, "--source",
                                       "const:" + std::to_string(kLevel), "--on-change"})) {
                        error = "als-sensord could not be started";
                        break;
                    }
                    // The control socket is bound last, once the service socket listens.
                    const int64_t deadline = nowNs() + kStartLimitNs;
                    while (!fileExists(path + ".ctl") && nowNs() < deadline) sleepForNs(1'000'000);
                    if (!fileExists(path + ".ctl")) {
                        error = "als-sensord never made its sockets";
                        break;
                    }
                    if (!firstReadings(clients, {"library", "{report}"}, {serviceEnv(path)}, kLevel,
                                       &times, &error)) {
                        error = "library: " + error;
                        break;
                    }
                } else {
                    if (!bare.start(path, kLevel)) {
                        error = "the bare service could not be started";
                        break;
                    }
                    if (!firstReadings(clients, {"first", path, "{report}"}, {}, kLevel, &times,
                                       &error)) {
                        error = "bare: " + error;
                        break;
                    }
                }
                const Summary s = summarize(times);
                last[k].push_back(static_cast<int64_t>(s.max));
                median[k].push_back(static_cast<int64_t>(s.p50));
            }
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        const char* names[2] = {"library", "bare"};
        for (int k = 0; k < 2; ++k) {
            state.counters[std::string(names[k]) + "_last_p50_ns"] = summarize(last[k]).p50;
            state.counters[std::string(names[k]) + "_median_p50_ns"] = summarize(median[k]).p50;
        }
        state.counters["clients"] = clients;
        state.counters["trials"] = trials;
        state.SetIterationTime(summarize(last[0]).p50 * 1e-9);
    }
}

}  // namespace

BENCHMARK(BM_CrossProcessLatency)
        ->Name("xproc-latency")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Fanout)->Name("fanout")->Arg(64)->Arg(256)->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);
BENCHMARK(BM_Restart)
        ->Name("restart")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonProcess)
        ->Name("daemon-process")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DaemonCpuPerSample)
        ->Name("daemon-cpu")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonCpuSteady)
        ->Name("daemon-cpu-steady")
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientsConnect)
        ->Name("clients-connect")
        ->Arg(512)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace alsbench
