/*
 * A failing flag and the time of the last failure decide when to retry and which outcomes are
 * news.
 */
#include "FaultGate.h"

namespace alsbl {

bool FaultGate::mayTry(double timeS) const {
    return !mFailing || timeS >= mLastTryS + mRetryEveryS - 1e-9;
}

bool FaultGate::failed(double timeS) {
    const bool starts = !mFailing;
    mFailing = true;
    mLastTryS = timeS;
    return starts;
}

bool FaultGate::succeeded() {
    const bool ends = mFailing;
    mFailing = false;
    return ends;
}

}  // namespace alsbl
