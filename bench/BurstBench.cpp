// Burst throughput: N light events written at once, and the time until the last of them has
// arrived where its reader keeps it.
//   burst/N      the library: the host service's publishBurst(); done when the value the
//                library publishes equals the burst's last level
//   (baseline)   a bare read loop: a thread blocked in epoll on the same kind of socket pair
//                (SOCK_SEQPACKET, send buffer forced as the service does) reads records
//                until it has N
// The two take turns burst by burst. A burst that never completes (events dropped when the
// socket buffer is full) is reported as such after the wait limit, with the count that
// arrived.
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "Subjects.h"

namespace alsbench {
namespace {

constexpr int kBurstsPerPlacement = 10;

int burstCount(int size) {
    if (size >= 4096) return byPass(100, 15, 3);
    if (size >= 256) return byPass(300, 40, 3);
    return byPass(1000, 200, 3);
}

// Whole levels; each burst's last differs from the burst before.
float levelFor(int burst, int index) {
    return static_cast<float>(1 + (burst % 100) * 5000 + index);
}

// A thread blocked in epoll that reads every record as it comes; burst b is complete once
// (b + 1) * size records have arrived. No other wake-up reaches it, so it has slept since
// its last burst as long as the library's worker has.
class BareLoop {
public:
    explicit BareLoop(int size) : mSize(size), mPoll(mPair.reader()) {
        mThread = std::thread([this] {
            mTid.store(currentTid());
            int64_t total = 0;
            ASensorEvent event{};
            while (!mQuit.load()) {
                if (!mPoll.wait(-1)) continue;
                while (::recv(mPair.reader(), &event, sizeof(event), MSG_DONTWAIT) == kEventBytes) {
                    if (++total % mSize == 0) {
                        mFinished = nowNs();
                        mDone.store(static_cast<int>(total / mSize) - 1, std::memory_order_release);
                    }
                }
            }
        });
        while (mTid.load() == 0) std::this_thread::yield();
    }
    ~BareLoop() {
        mQuit.store(true);
        mPair.send(lightEvent(0));  // wakes the reader to see the stop
        mThread.join();
    }
    bool ok() const { return mPair.ok() && mPoll.ok(); }
    bool blocked() const { return waitBlockedIn(mTid.load(), BlockedIn::kEpoll); }
    // Sends the burst; the number of records the buffer refused.
    int send(const std::vector<ASensorEvent>& events) const {
        int refused = 0;
        for (const ASensorEvent& event : events) refused += mPair.send(event) ? 0 : 1;
        return refused;
    }
    bool waitDone(int burst) const { return waitAtLeast(mDone, burst); }
    int64_t finished() const { return mFinished; }
    pid_t tid() const { return mTid.load(); }

private:
    const int mSize;
    SeqPacketPair mPair;
    EpollWait mPoll;
    std::atomic<bool> mQuit{false};
    std::atomic<int> mDone{-1};
    std::atomic<pid_t> mTid{0};
    int64_t mFinished = 0;  // written before mDone, read after it
    std::thread mThread;
};

// Polls the library's value under its lock until it equals `level`; the time it did, or 0.
// The worker takes the same lock for every event, and a mutex found held puts it to sleep,
// so the polls grow sparser as the wait grows: at most about one in a hundred of the time
// waited, which is also the most they can add to it.
int64_t waitForValue(const NativeLightSensorTestPeer& peer, int32_t level, int64_t since,
                     int64_t deadline) {
    for (;;) {
        if (peer.value() == level) return nowNs();
        const int64_t now = nowNs();
        if (now > deadline) return 0;
        spinFor(std::clamp<int64_t>((now - since) / 100, 1000, 20000));
    }
}

void BM_Burst(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        LibraryRig rig;
        if (!rig.startOrSkip(state, false)) break;
        BareLoop bare(size);
        if (!bare.ok()) {
            state.SkipWithError("no socket pair");
            break;
        }
        const NativeLightSensorTestPeer peer = rig.peer();
        const int bursts = burstCount(size);
        std::vector<int64_t> library, baseline, libraryWrite, bareWrite, workerCpu, workerSwitches,
                bareCpu;
        std::vector<float> levels(static_cast<size_t>(size));
        std::vector<ASensorEvent> events(static_cast<size_t>(size));
        int64_t dropped = 0;
        std::string error;
        for (int burst = 0; burst < bursts && error.empty(); ++burst) {
            for (int i = 0; i < size; ++i) {
                levels[static_cast<size_t>(i)] = levelFor(burst, i);
                events[static_cast<size_t>(i)] = lightEvent(levelFor(burst, i));
            }
            const int32_t last = static_cast<int32_t>(levels.back());
            // Both readers on one processor, the writer on another, changing every few bursts.
            const Placement place = placementFor(burst / kBurstsPerPlacement, 1);
            if (place.pinned) {
                pinThread(rig.workerTid(), {place.waker});
                pinThread(bare.tid(), {place.waker});
                pinThread(currentTid(), {place.writer});
            }

            // The library's turn.
            rig.service()->clearCalls();
            if (!waitBlockedIn(rig.workerTid(), BlockedIn::kEpoll)) {
                error = "the worker never blocked";
                break;
            }
            spinFor(kSettleNs);
            TaskCost before, after;
            taskCost(rig.workerTid(), &before);
            const int64_t sent = nowNs();
            rig.service()->publishBurst(levels.data(), size);
            const int64_t written = nowNs();
            const int64_t finished = waitForValue(peer, last, sent, sent + kWaitLimitNs);
            const int64_t acknowledged = rig.acknowledged();
            if (finished == 0) {
                error = "library: burst of " + std::to_string(size) + " never completed; " +
                        std::to_string(acknowledged) +
                        " events acknowledged, the rest lost (socket buffer full?)";
                break;
            }
            taskCost(rig.workerTid(), &after);
            workerCpu.push_back(static_cast<int64_t>(after.cpuNs - before.cpuNs));
            workerSwitches.push_back(
                    static_cast<int64_t>(after.voluntarySwitches - before.voluntarySwitches));
            dropped += size - acknowledged;
            library.push_back(finished - sent);
            libraryWrite.push_back(written - sent);

            // The bare loop's turn.
            if (!bare.blocked()) {
                error = "bare: the reader never blocked";
                break;
            }
            spinFor(kSettleNs);
            taskCost(bare.tid(), &before);
            const int64_t bareSent = nowNs();
            const int refused = bare.send(events);
            const int64_t bareWritten = nowNs();
            if (refused > 0) {
                error = "bare: burst of " + std::to_string(size) + ": " + std::to_string(refused) +
                        " records refused by the full socket buffer";
                break;
            }
            if (!bare.waitDone(burst)) {
                error = "bare: burst of " + std::to_string(size) + " never completed";
                break;
            }
            taskCost(bare.tid(), &after);
            bareCpu.push_back(static_cast<int64_t>(after.cpuNs - before.cpuNs));
            baseline.push_back(bare.finished() - bareSent);
            bareWrite.push_back(bareWritten - bareSent);
        }
        pinThread(currentTid(), usableCpus());
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        const double lib = summarize(library).p50;
        const double base = summarize(baseline).p50;
        state.counters["library_p50_ns"] = lib;
        state.counters["bare_p50_ns"] = base;
        state.counters["library_events_per_s"] = lib > 0 ? size * 1e9 / lib : 0;
        state.counters["bare_events_per_s"] = base > 0 ? size * 1e9 / base : 0;
        state.counters["library_write_p50_ns"] = summarize(libraryWrite).p50;
        state.counters["bare_write_p50_ns"] = summarize(bareWrite).p50;
        state.counters["worker_cpu_p50_ns"] = summarize(workerCpu).p50;
        state.counters["bare_reader_cpu_p50_ns"] = summarize(bareCpu).p50;
        state.counters["worker_sleeps_p50"] = summarize(workerSwitches).p50;
        state.counters["dropped"] = static_cast<double>(dropped);
        state.counters["bursts"] = static_cast<double>(library.size());
        state.SetIterationTime(lib * 1e-9);
    }
}

// How many 104-byte records a socket pair holds before a send would block: the kernel's
// default send buffer against the service's forced one.
void BM_SocketCapacity(benchmark::State& state) {
    for (auto _ : state) {
        SeqPacketPair plain(false);
        SeqPacketPair grown(true);
        state.counters["default_sndbuf_bytes"] = plain.sendBufferBytes();
        state.counters["forced_sndbuf_bytes"] = grown.sendBufferBytes();
        state.counters["default_records"] = seqPacketCapacity(false);
        state.counters["forced_records"] = seqPacketCapacity(true);
        state.counters["record_bytes"] = kEventBytes;
    }
}

}  // namespace

BENCHMARK(BM_Burst)
        ->Name("burst")
        ->Arg(1)
        ->Arg(16)
        ->Arg(256)
        ->Arg(4096)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketCapacity)->Name("socket-capacity")->Iterations(1);

}  // namespace alsbench
