// Which of a client's ALSReadSensor results are readings: levels the library delivered fresh.
//
// While sensing runs, a read waits for a fresh level; it returns at once when one is already
// waiting for it, and also when there is nothing to wait for: the library paused or stopped,
// or its worker ended (no light sensor, reconnection given up). Only the library's worker
// changes the level, so a read that brings a level other than the read before it is a
// reading. The same level again is one only if the read waited for it and the library is then
// seen waiting again, or brings a new level (which comes after it); a release by a pause or by a
// worker that ends gives the old level back with nothing to wait for after it. Same-level reads
// that come back at once, more of them within a short window than any source publishes, mean that
// the library has stopped sensing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace alsfresh {

class FreshReads {
public:
    struct Reading {
        double timeS;  // when the read returned, on the caller's steady clock
        int lux;
    };
    // The library has stopped sensing once a window of windowS holds burst + levelsPerSecond x
    // windowS reads of the same level that came back at once. No source gives that many: a
    // daemon publishes at most 1000 levels a second, the hosted service at its rate, and a
    // burst that had queued up is drained within the window. A library whose worker has ended
    // gets there within that many reads, microseconds apart.
    struct Limits {
        double windowS = 0.02;
        double levelsPerSecond = 2000;
        uint64_t burst = 64;
    };
    // Each resume may give the level read last back this many times (see onResume).
    static constexpr int kGivenBackAfterResume = 2;

    FreshReads() = default;
    explicit FreshReads(Limits limits) : mLimits(limits) {}

    // A read that returned at `timeS` with `lux` while sensing was to run: the run neither
    // paused nor stopped before it returned, nor resumed while it ran. `waited`: the reader
    // slept in it. Returns false once the library has stopped sensing.
    bool onRead(double timeS, int lux, bool waited);
    // A read that the caller leaves out (a pause or a resume came while it ran): no reading,
    // but the level it brought is the one the next read is compared with.
    void onDiscarded(int lux) { mLastLux = lux; }
    // The reader has been seen waiting in a read begun after what is held: that is fresh.
    void onWaiting();
    // Sensing resumed after a pause: two of the reads after it may give back the level read
    // last, however many new levels come between (the pause leaves a level waiting for a
    // reader, and the worker, woken to pause, releases a waiting reader with the level when it
    // gets to the wake); such a read is no reading. Two pauses' worth are kept at most.
    // What was held from before the pause is dropped: a worker started by the resume waits
    // anew, which says nothing about the reads before it.
    void onResume();
    // The library's worker was started again after the library had stopped sensing: reads are
    // judged afresh from here, against the level read last.
    void onRestart();

    // Whether a read waited since the start or the last onRestart: the library's worker looked
    // for levels, where one that ended before a read came never made a read wait.
    bool waitedSinceStart() const { return mWaitedSinceStart; }

    // The readings known to be fresh, oldest first; each is handed out once.
    std::vector<Reading> takeFresh();
    bool hasFresh() const { return !mFresh.empty(); }
    // Whether a read is held that a wait would make a reading.
    bool holding() const { return mHeld.has_value(); }
    bool stopped() const { return mStopped; }

private:
    const Limits mLimits;
    // A read that waited for the same level again: the next wait, or the next new level,
    // shows it fresh. Only the last can be held, as each read that waits shows the one before
    // it. Readings leave in the order they were read.
    std::optional<Reading> mHeld;
    std::vector<Reading> mFresh;
    int mLastLux = 0;        // of the last read; the library reads 0 before its first level
    int mGivenBackLeft = 0;  // same-level reads still to be taken as given back
    // Same-level reads that came back at once, in the window that began at mWindowStartS.
    uint64_t mAtOnceInWindow = 0;
    double mWindowStartS = 0;
    bool mStopped = false;
    bool mWaitedSinceStart = false;
};

}  // namespace alsfresh
