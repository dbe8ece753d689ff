// Tells a library whose worker has ended from one that waits for levels: ALSReadSensor then
// returns at once, again and again, with the same value.
#pragma once

namespace alsbl {

// A read quicker than this did not wait for a level.
constexpr double kImmediateReadS = 100e-6;
// So many immediate reads in a row, all with one value, are no longer levels arriving faster
// than the reader: even a source at 1000 levels a second leaves the reader waiting on most.
constexpr int kStalledReads = 16;

class LibraryStall {
public:
    // One read that took `elapsedS` and gave `lux`. True once kStalledReads reads in a row
    // returned at once with the same value.
    bool stalled(double elapsedS, int lux);
    // After a pause and its resume, whose first read returns at once by design.
    void reset() { mImmediate = 0; }

private:
    int mImmediate = 0;
    int mLux = 0;
};

}  // namespace alsbl
