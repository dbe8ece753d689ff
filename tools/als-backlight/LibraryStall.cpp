/*
 * Counts quick reads of one value; a slow read clears the count, a changed value restarts it at
 * one.
 */
#include "LibraryStall.h"

namespace alsbl {

bool LibraryStall::stalled(double elapsedS, int lux) {
    if (elapsedS >= kImmediateReadS || (mImmediate > 0 && lux != mLux)) {
        mImmediate = elapsedS < kImmediateReadS ? 1 : 0;
    } else {
        ++mImmediate;
    }
    mLux = lux;
    return mImmediate >= kStalledReads;
}

}  // namespace alsbl
