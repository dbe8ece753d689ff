// What a latency figure measures: client threads blocked waiting for light events, and the
// write that should wake them. The library and its baselines take turns within one run, so
// that the machine's ups and downs fall on all of them alike.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace alsbench {

class Subject {
public:
    virtual ~Subject() = default;
    // Lets the readers into `trial`; true once every thread involved is blocked where it
    // waits for the event.
    virtual bool arm(int trial) = 0;
    // Writes `count` events at once.
    virtual void write(const float* levels, int count) = 0;
    // Releases whatever is still blocked and joins the subject's threads.
    virtual void finish() = 0;

    // The thread the event wakes first (the library's worker, the bare reader, the handoff's
    // producer); it may be one of the readers.
    virtual pid_t wakerTid() const = 0;

    const std::string& error() const { return mError; }
    int readers() const { return static_cast<int>(mReaders.size()); }
    TrialReader& reader(int k) { return *mReaders[static_cast<size_t>(k)]; }

protected:
    void addReaders(int count, int trials, const TrialReader::Read& read);
    bool readersArmed(int trial) const;
    // Every reader asleep in a futex wait on the condition variable at lo..hi.
    bool readersWaitOn(const void* lo, const void* hi) const;

    std::string mError;
    Gate mGate;
    std::vector<std::unique_ptr<TrialReader>> mReaders;
};

// The library: a started instance with `readers` threads blocked in ALSReadSensor.
std::unique_ptr<Subject> makeLibrarySubject(int readers, int trials);
// A bare SOCK_SEQPACKET pair; one thread blocked in epoll reads one record and returns.
std::unique_ptr<Subject> makeTransportSubject(int trials);
// The same pair; a thread blocked in epoll hands each record's value to `readers` threads
// waiting on a mutex and condition variable, one value to one waiter.
std::unique_ptr<Subject> makeHandoffSubject(int readers, int trials);

struct TurnResult {
    std::vector<int64_t> last;       // write until every reader has returned
    std::vector<int64_t> first;      // write until the first reader has returned
    std::vector<int64_t> writeCost;  // how long the write call itself took
    int wrongValues = 0;             // a reader returned no value of its trial
};

// Where a block of trials runs: the waker on one processor, the readers on others, the
// thread that writes on a third. Every subject runs a block on the same processors, so that
// none is favoured by where the scheduler happened to put its threads.
struct Placement {
    bool pinned = false;  // false on a machine too small to keep the three apart
    int waker = 0;
    int writer = 0;
    std::vector<int> readers;
};
// The placement of block `block` for subjects of `readers` readers: it changes from block to
// block, over the processors this process may use.
Placement placementFor(int block, int readers);
void applyPlacement(const Placement& placement, Subject* subject);

// Trials at the start of a run that are not recorded: first wake-ups fault pages in.
int warmUpTrials();

// Runs `trials` trials on each subject in turns of a few trials, the first warmUpTrials() of
// them unrecorded; subjects are made for `trials` in all. Each trial: every thread blocked, a
// short settle, then as many events as the subject has readers, written at once. False, with
// `error` naming the subject, when one fails.
bool runInTurns(const std::vector<Subject*>& subjects, const std::vector<std::string>& names,
                int trials, std::vector<TurnResult>* results, std::string* error);

}  // namespace alsbench
