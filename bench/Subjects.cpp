/*
 * Runs latency trials in which reader threads block for light events and one write wakes them, on
 * the library and on two baselines built from a socket pair. Each subject starts its threads in
 * its constructor, and its arm() reports when they are all blocked again. runInTurns drives the
 * subjects block by block: it pins their threads, arms a trial, writes one event per reader, then
 * takes the times and values the readers recorded. A constructor that fails leaves a message in
 * mError and no readers, so error() has to be checked before anything else is called. Trial
 * numbers tie everything together: the gate, the levels and the recorded results are all indexed
 * by them.
 */
#include "Subjects.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>

namespace alsbench {
namespace {

// Trials in a row for one subject before the next takes its turn: short enough that all see
// the same moments of the machine, long enough that each runs as it would on its own.
constexpr int kTurnLength = 20;

// Doesn't block: an empty queue, a closed peer or a record of another size all give -1, which no
// level from levelFor can equal. The fraction of the light value is dropped.
int32_t readRecord(int fd) {
    ASensorEvent event{};
    if (::recv(fd, &event, sizeof(event), MSG_DONTWAIT) != kEventBytes) return -1;
    return static_cast<int32_t>(event.light);
}

// Whole lux, a run of distinct levels per trial, different from the trial before.
float levelFor(int trial, int index) {
    // Trial 3, index 2 gives 100 + 60 + 2 = 162. Neighbouring trials start 20 apart, so their
    // ranges stay separate for up to 20 readers; the numbers repeat after 500 trials.
    return static_cast<float>(100 + (trial % 500) * 20 + index);
}

class LibrarySubject : public Subject {
public:
    LibrarySubject(int readers, int trials) {
        if (!mRig.start(false, &mError)) return;
        NativeLightSensor* const sensor = mRig.sensor();
        addReaders(readers, trials, [sensor] { return sensor->ALSReadSensor(); });
    }
    ~LibrarySubject() override { finish(); }
    bool arm(int trial) override {
        // The gate opens first, since the readers can't reach the sensor's condition variable
        // before it does. The worker is checked as well, so that the write finds it asleep and the
        // figure includes its wake-up.
        const NativeLightSensorTestPeer peer = mRig.peer();
        mGate.open(trial);
        return readersArmed(trial) && readersWaitOn(peer.dataCondBegin(), peer.dataCondEnd()) &&
               waitBlockedIn(mRig.workerTid(), BlockedIn::kEpoll);
    }
    void write(const float* levels, int count) override {
        mRig.service()->publishBurst(levels, count);
    }
    pid_t wakerTid() const override { return mRig.workerTid(); }
    void finish() override {
        mGate.shut();
        // Stopping releases every reader still blocked; later reads return at once.
        if (mRig.sensor() != nullptr) mRig.sensor()->ALSCleanup();
        // Readers are joined before the rig stops, because they call into its sensor until they
        // end.
        for (auto& reader : mReaders) reader->join();
        mRig.stop();
    }

private:
    LibraryRig mRig;
};

// The one-hop baseline: its single reader is also the thread that the event wakes, so no handoff
// between threads is timed.
class TransportSubject : public Subject {
public:
    explicit TransportSubject(int trials) : mPoll(mPair.reader()) {
        if (!mPair.ok() || !mPoll.ok()) {
            mError = "no socket pair";
            return;
        }
        mReaders.push_back(std::make_unique<TrialReader>(nullptr, trials, [this] {
            // Once mQuit is set, the trials still left return -1 at once instead of each waiting
            // out the limit.
            if (mQuit.load()) return -1;
            return mPoll.wait(static_cast<int>(kWaitLimitNs / 1'000'000))
                           ? readRecord(mPair.reader())
                           : -1;
        }));
    }
    ~TransportSubject() override { finish(); }
    // Needs a reader to exist, so it may be called only when error() is empty.
    pid_t wakerTid() const override { return mReaders.front()->tid(); }
    bool arm(int trial) override {
        // No gate: the reader is back in epoll right after its last record, and only the
        // next one wakes it.
        return readersArmed(trial) && waitBlockedIn(reader(0).tid(), BlockedIn::kEpoll);
    }
    void write(const float* levels, int count) override {
        for (int i = 0; i < count; ++i) mPair.send(lightEvent(levels[i]));
    }
    void finish() override {
        // Set before the send: a reader woken by that record must find the flag up at its next
        // read, or it would block again.
        mQuit.store(true);
        mPair.send(lightEvent(0));  // releases a reader still blocked
        for (auto& reader : mReaders) reader->join();
    }

private:
    SeqPacketPair mPair;
    EpollWait mPoll;
    std::atomic<bool> mQuit{false};
};

class HandoffSubject : public Subject {
public:
    HandoffSubject(int readers, int trials) : mPoll(mPair.reader()) {
        if (!mPair.ok() || !mPoll.ok()) {
            mError = "no socket pair";
            return;
        }
        mProducer = std::thread([this] {
            mProducerTid.store(currentTid());
            while (!mQuit.load()) {
                // With no timeout, only a record ends this wait, which is why finish() sends one
                // after setting mQuit.
                if (!mPoll.wait(-1)) continue;
                int32_t value = 0;
                while ((value = readRecord(mPair.reader())) >= 0) mHandoff.put(value);
            }
        });
        while (mProducerTid.load() == 0) std::this_thread::yield();
        addReaders(readers, trials, [this] {
            // Stays -1 if take() stores nothing, and so counts as a wrong value.
            int32_t value = -1;
            mHandoff.take(&value);
            return value;
        });
    }
    ~HandoffSubject() override { finish(); }
    pid_t wakerTid() const override { return mProducerTid.load(); }
    bool arm(int trial) override {
        mGate.open(trial);
        return readersArmed(trial) && readersWaitOn(mHandoff.condBegin(), mHandoff.condEnd()) &&
               waitBlockedIn(mProducerTid.load(), BlockedIn::kEpoll);
    }
    void write(const float* levels, int count) override {
        for (int i = 0; i < count; ++i) mPair.send(lightEvent(levels[i]));
    }
    void finish() override {
        mGate.shut();
        mHandoff.stop();
        mQuit.store(true);
        mPair.send(lightEvent(0));  // wakes the producer to see the stop
        for (auto& reader : mReaders) reader->join();
        // Not joinable when the constructor gave up early, or when finish() already ran before the
        // destructor calls it again.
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

}  // namespace

// These readers share mGate, so a single open() lets them all into a trial.
void Subject::addReaders(int count, int trials, const TrialReader::Read& read) {
    for (int k = 0; k < count; ++k) {
        mReaders.push_back(std::make_unique<TrialReader>(&mGate, trials, read));
    }
}

bool Subject::readersArmed(int trial) const {
    return std::all_of(mReaders.begin(), mReaders.end(),
                       [trial](const auto& reader) { return reader->waitArmed(trial); });
}

bool Subject::readersWaitOn(const void* lo, const void* hi) const {
    return std::all_of(mReaders.begin(), mReaders.end(), [lo, hi](const auto& reader) {
        // The address range tells a wait on this condition variable from a futex wait elsewhere,
        // such as on a lock.
        return waitBlockedIn(reader->tid(), BlockedIn::kFutex, lo, hi);
    });
}

std::unique_ptr<Subject> makeLibrarySubject(int readers, int trials) {
    return std::make_unique<LibrarySubject>(readers, trials);
}

std::unique_ptr<Subject> makeTransportSubject(int trials) {
    return std::make_unique<TransportSubject>(trials);
}

std::unique_ptr<Subject> makeHandoffSubject(int readers, int trials) {
    return std::make_unique<HandoffSubject>(readers, trials);
}

Placement placementFor(int block, int readers) {
    const std::vector<int>& cpus = usableCpus();
    Placement p;
    const size_t n = cpus.size();
    // Leaves the placement unpinned. From three processors up, at least one remains for the
    // readers.
    if (n < 3) return p;
    p.pinned = true;
    // A stride that is prime to the count walks every processor in turn.
    const size_t at = static_cast<size_t>(block) * 7;
    // With 8 processors, block 2 gives 14: the waker gets index 6, the writer index 7 and a single
    // reader index 0. Several readers share the six that are left.
    p.waker = cpus[at % n];
    p.writer = cpus[(at + 1) % n];
    if (readers == 1) {
        p.readers.push_back(cpus[(at + 2) % n]);
    } else {
        for (int cpu : cpus) {
            if (cpu != p.waker && cpu != p.writer) p.readers.push_back(cpu);
        }
    }
    return p;
}

// Must run on the thread that will write, as it pins the caller too.
void applyPlacement(const Placement& placement, Subject* subject) {
    if (!placement.pinned) return;
    pinThread(subject->wakerTid(), {placement.waker});
    for (int r = 0; r < subject->readers(); ++r) {
        // In the transport subject the reader is the waker; pinning it again would move it off the
        // waker's processor.
        if (subject->reader(r).tid() != subject->wakerTid()) {
            pinThread(subject->reader(r).tid(), placement.readers);
        }
    }
    pinThread(currentTid(), {placement.writer});
}

int warmUpTrials() { return byPass(200, 100, 20); }

bool runInTurns(const std::vector<Subject*>& subjects, const std::vector<std::string>& names,
                int trials, std::vector<TurnResult>* results, std::string* error) {
    const size_t count = subjects.size();
    results->assign(count, TurnResult());
    for (size_t k = 0; k < count; ++k) {
        if (!subjects[k]->error().empty()) {
            *error = names[k] + ": " + subjects[k]->error();
            return false;
        }
    }
    std::vector<float> levels;
    for (int block = 0; block < trials; block += kTurnLength) {
        const int blockEnd = std::min(trials, block + kTurnLength);
        // Turns rotate, so that none always follows the same one.
        for (size_t turn = 0; turn < count; ++turn) {
            // With two subjects, block 0 runs them as 0, 1 and the next block as 1, 0. Both run
            // the same trial numbers within a block.
            const size_t k = (static_cast<size_t>(block / kTurnLength) + turn) % count;
            Subject& s = *subjects[k];
            TurnResult& result = (*results)[k];
            const int readers = s.readers();
            applyPlacement(placementFor(block / kTurnLength, readers), &s);
            for (int i = block; i < blockEnd; ++i) {
                levels.clear();
                for (int r = 0; r < readers; ++r) levels.push_back(levelFor(i, r));
                if (!s.arm(i)) {
                    *error = names[k] + ": a thread never blocked";
                    return false;
                }
                // Being seen asleep comes just before this pause, which keeps the tail of going to
                // sleep out of the timed part.
                spinFor(kSettleNs);
                const int64_t sent = nowNs();
                s.write(levels.data(), readers);
                const int64_t written = nowNs();
                int64_t first = INT64_MAX, last = 0;
                for (int r = 0; r < readers; ++r) {
                    // Waiting in index order doesn't skew the times, since each reader's return
                    // time is read from its own record.
                    if (!s.reader(r).waitDone(i)) {
                        *error = names[k] + ": a reader never returned; events lost or a " +
                                 "wake-up missed";
                        return false;
                    }
                    first = std::min(first, s.reader(r).returnedAt(i));
                    last = std::max(last, s.reader(r).returnedAt(i));
                    const int32_t value = s.reader(r).value(i);
                    // Any level of the trial is accepted, because a reader may return a later one
                    // of the burst. With 4 readers, trial 2 allows 140 to 143; 120 left from trial
                    // 1, or -1, is counted as wrong.
                    if (value < static_cast<int32_t>(levels.front()) ||
                        value > static_cast<int32_t>(levels.back())) {
                        ++result.wrongValues;
                    }
                }
                // Warm-up trials are left out of the times only; their wrong values have already
                // been counted.
                if (i < warmUpTrials()) continue;
                result.first.push_back(first - sent);
                result.last.push_back(last - sent);
                result.writeCost.push_back(written - sent);
            }
        }
    }
    pinThread(currentTid(), usableCpus());  // the caller's thread may go anywhere again
    return true;
}

}  // namespace alsbench
