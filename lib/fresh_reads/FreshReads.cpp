#include "FreshReads.h"

#include <algorithm>
#include <utility>

namespace alsfresh {

bool FreshReads::onRead(double timeS, int lux, bool waited) {
    if (mStopped) return false;
    if (waited) {
        mWaitedSinceStart = true;
        onWaiting();
    }
    const bool sameLevel = lux == mLastLux;
    mLastLux = lux;
    // New levels between do not end it: the worker may run on for a while before it sees the
    // pause, and its release then gives back whatever the read before it took.
    const bool givenBack = mGivenBackLeft > 0 && sameLevel;
    if (givenBack) --mGivenBackLeft;
    if (!sameLevel) {
        mAtOnceInWindow = 0;
        // What is held was read first, so it goes first. It is fresh: a worker that ended
        // gives its last level back and never a new one, so a new level shows that the wake
        // of the held read came from a worker that was still sensing.
        if (mHeld) mFresh.push_back(*mHeld);
        mHeld.reset();
        mFresh.push_back({timeS, lux});
        return true;
    }
    if (givenBack) return true;
    if (waited) {
        mHeld = Reading{timeS, lux};
        return true;
    }
    if (mAtOnceInWindow == 0 || timeS - mWindowStartS >= mLimits.windowS) {
        mWindowStartS = timeS;
        mAtOnceInWindow = 0;
    }
    ++mAtOnceInWindow;
    if (static_cast<double>(mAtOnceInWindow) >=
        static_cast<double>(mLimits.burst) + mLimits.levelsPerSecond * mLimits.windowS) {
        mStopped = true;
        mHeld.reset();
        return false;
    }
    return true;
}

void FreshReads::onWaiting() {
    if (mStopped) return;
    if (mHeld) mFresh.push_back(*mHeld);
    mHeld.reset();
}

void FreshReads::onResume() {
    // Pauses close together may each still have their release to come.
    mGivenBackLeft = std::min(mGivenBackLeft + kGivenBackAfterResume, 2 * kGivenBackAfterResume);
    mHeld.reset();
}

void FreshReads::onRestart() {
    mStopped = false;
    mHeld.reset();
    mAtOnceInWindow = 0;
    mWaitedSinceStart = false;
}

std::vector<FreshReads::Reading> FreshReads::takeFresh() { return std::exchange(mFresh, {}); }

}  // namespace alsfresh
