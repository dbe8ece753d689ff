// Event-to-reader latency: from the write of one light event until a client thread that was
// blocked waiting for it has the value. Three subjects, measured in turns within one run so
// that the machine's ups and downs fall on all of them alike:
//   library    the host service's publish(); the reader blocked in ALSReadSensor
//   transport  a send() on a bare SOCK_SEQPACKET pair; the reader blocked in epoll wakes,
//              reads the 104-byte record and returns
//   handoff    the same, and that thread hands the value to a reader waiting on a mutex and
//              condition variable
// Every trial alike: each thread involved is seen blocked where it waits for the event, a
// short settle, then the clock starts and the event is written.
#include <sys/socket.h>

#include <algorithm>
#include <memory>

#include "BenchSupport.h"

namespace alsbench {
namespace {

int trialCount() { return byPass(20000, 3000, 120); }
// Trials in a row for one subject before the next takes its turn: short enough that all see
// the same moments of the machine, long enough that each runs as it would on its own.
constexpr int kTurnLength = 20;

// Whole lux, and different from the trial before, so that a stale value shows.
float levelFor(int trial) { return static_cast<float>(100 + trial % 5000); }
int32_t wholeLux(float level) { return static_cast<int32_t>(level); }

int32_t readRecord(int fd) {
    ASensorEvent event{};
    if (::recv(fd, &event, sizeof(event), MSG_DONTWAIT) != kEventBytes) return -1;
    return wholeLux(event.light);
}

class Subject {
public:
    virtual ~Subject() = default;
    // Lets the reader into `trial` and waits until every thread involved is blocked.
    virtual bool arm(int trial) = 0;
    virtual void write(float level) = 0;
    // Releases whatever is still blocked and joins the subject's threads.
    virtual void finish() = 0;
    TrialReader& reader() { return *mReader; }

    std::string error;
    std::vector<int64_t> latency;
    std::vector<int64_t> writeCost;  // how long the write call itself took
    int wrongValues = 0;

protected:
    Gate mGate;
    std::unique_ptr<TrialReader> mReader;
};

class LibrarySubject : public Subject {
public:
    LibrarySubject() {
        if (!mRig.start(false, &error)) return;
        NativeLightSensor* const sensor = mRig.sensor();
        mReader = std::make_unique<TrialReader>(&mGate, trialCount(),
                                                [sensor] { return sensor->ALSReadSensor(); });
    }
    bool arm(int trial) override {
        const NativeLightSensorTestPeer peer = mRig.peer();
        mGate.open(trial);
        return mReader->waitArmed(trial) &&
               waitBlockedIn(mReader->tid(), BlockedIn::kFutex, peer.dataCondBegin(),
                             peer.dataCondEnd()) &&
               waitBlockedIn(mRig.workerTid(), BlockedIn::kEpoll);
    }
    void write(float level) override { mRig.service()->publish(level); }
    void finish() override {
        mGate.shut();
        if (mRig.sensor() != nullptr) mRig.sensor()->ALSCleanup();  // releases a reader
        if (mReader) mReader->join();
        mRig.stop();
    }

private:
    LibraryRig mRig;
};

class TransportSubject : public Subject {
public:
    TransportSubject() : mPoll(mPair.reader()) {
        if (!mPair.ok() || !mPoll.ok()) {
            error = "no socket pair";
            return;
        }
        mReader = std::make_unique<TrialReader>(&mGate, trialCount(), [this] {
            return mPoll.wait(static_cast<int>(kWaitLimitNs / 1'000'000))
                           ? readRecord(mPair.reader())
                           : -1;
        });
    }
    bool arm(int trial) override {
        mGate.open(trial);
        return mReader->waitArmed(trial) && waitBlockedIn(mReader->tid(), BlockedIn::kEpoll);
    }
    void write(float level) override { mPair.send(lightEvent(level)); }
    void finish() override {
        mGate.shut();
        mPair.send(lightEvent(0));  // releases a reader still blocked
        if (mReader) mReader->join();
    }

private:
    SeqPacketPair mPair;
    EpollWait mPoll;
};

class HandoffSubject : public Subject {
public:
    HandoffSubject() : mPoll(mPair.reader()) {
        if (!mPair.ok() || !mPoll.ok()) {
            error = "no socket pair";
            return;
        }
        mProducer = std::thread([this] {
            mProducerTid.store(currentTid());
            while (!mQuit.load()) {
                if (!mPoll.wait(-1)) continue;
                ASensorEvent event{};
                while (::recv(mPair.reader(), &event, sizeof(event), MSG_DONTWAIT) ==
                       kEventBytes) {
                    mHandoff.put(wholeLux(event.light));
                }
            }
        });
        while (mProducerTid.load() == 0) std::this_thread::yield();
        mReader = std::make_unique<TrialReader>(&mGate, trialCount(), [this] {
            int32_t value = -1;
            mHandoff.take(&value);
            return value;
        });
    }
    bool arm(int trial) override {
        mGate.open(trial);
        return mReader->waitArmed(trial) &&
               waitBlockedIn(mReader->tid(), BlockedIn::kFutex, mHandoff.condBegin(),
                             mHandoff.condEnd()) &&
               waitBlockedIn(mProducerTid.load(), BlockedIn::kEpoll);
    }
    void write(float level) override { mPair.send(lightEvent(level)); }
    void finish() override {
        mGate.shut();
        mHandoff.stop();
        mQuit.store(true);
        mPair.send(lightEvent(0));  // wakes the producer to see the stop
        if (mReader) mReader->join();
        if (mProducer.joinable()) mProducer.join();
    }

private:
    SeqPacketPair mPair;
    EpollWait mPoll;
    Handoff mHandoff;
    std::atomic<bool> mQuit{false};
    std::atomic<pid_t> mProducerTid{0};
    std::thread mProducer;
};

void BM_Latency(benchmark::State& state) {
    for (auto _ : state) {
        const char* const names[] = {"library", "transport", "handoff"};
        std::unique_ptr<Subject> subjects[3];
        subjects[0] = std::make_unique<LibrarySubject>();
        subjects[1] = std::make_unique<TransportSubject>();
        subjects[2] = std::make_unique<HandoffSubject>();
        std::string error;
        for (int k = 0; k < 3; ++k) {
            if (!subjects[k]->error.empty()) error = names[k] + (": " + subjects[k]->error);
        }
        const int trials = trialCount();
        for (int block = 0; block < trials && error.empty(); block += kTurnLength) {
            const int blockEnd = std::min(trials, block + kTurnLength);
            // Turns rotate, so that none always follows the same one.
            for (int turn = 0; turn < 3 && error.empty(); ++turn) {
                const int k = (block / kTurnLength + turn) % 3;
                Subject& s = *subjects[k];
                for (int i = block; i < blockEnd && error.empty(); ++i) {
                    if (!s.arm(i)) {
                        error = std::string(names[k]) + ": a thread never blocked";
                        break;
                    }
                    spinFor(kSettleNs);
                    const float level = levelFor(i);
                    const int64_t sent = nowNs();
                    s.write(level);
                    const int64_t written = nowNs();
                    if (!s.reader().waitDone(i)) {
                        error = std::string(names[k]) + ": the reader never returned; event lost";
                        break;
                    }
                    s.latency.push_back(s.reader().returnedAt(i) - sent);
                    s.writeCost.push_back(written - sent);
                    if (s.reader().value(i) != wholeLux(level)) ++s.wrongValues;
                }
            }
        }
        for (auto& s : subjects) s->finish();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        for (int k = 0; k < 3; ++k) {
            const Subject& s = *subjects[k];
            const Summary summary = summarize(s.latency);
            const std::string prefix = names[k];
            state.counters[prefix + "_p50_ns"] = summary.p50;
            state.counters[prefix + "_p99_ns"] = summary.p99;
            state.counters[prefix + "_min_ns"] = summary.min;
            state.counters[prefix + "_write_p50_ns"] = summarize(s.writeCost).p50;
            state.counters[prefix + "_wrong_values"] = s.wrongValues;
            writeSamples("latency-" + prefix, s.latency);
        }
        state.counters["samples"] = static_cast<double>(subjects[0]->latency.size());
        state.SetIterationTime(summarize(subjects[0]->latency).p50 * 1e-9);
    }
}

}  // namespace

BENCHMARK(BM_Latency)->Name("latency")->Iterations(1)->UseManualTime()->Unit(
        benchmark::kMicrosecond);

}  // namespace alsbench
