#include "Controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace alsbl {

namespace {

// Times and levels computed two ways (a sum of steps, a product of a threshold) differ in
// their last bits; an edge is met within this much of it.
constexpr double kTimeSlackS = 1e-9;
constexpr double kRelativeSlack = 1e-9;

bool atLeast(double value, double edge) { return value >= edge - std::fabs(edge) * kRelativeSlack; }
bool atMost(double value, double edge) { return value <= edge + std::fabs(edge) * kRelativeSlack; }
bool reached(double timeS, double dueS) { return timeS >= dueS - kTimeSlackS; }

constexpr double kNever = std::numeric_limits<double>::infinity();

// The library reports whole lux, so below 10 lux a band of +-10 % would be narrower than one
// step of the reading: the band is at least 1 lux on each side.
constexpr double kMinBandLux = 1.0;

}  // namespace

int percentToRaw(double percent, int maxBrightness) {
    if (!(percent > 0)) return 0;
    const double raw = std::floor(std::min(percent, 100.0) * maxBrightness / 100.0 + 0.5);
    return static_cast<int>(std::clamp(raw, 1.0, static_cast<double>(maxBrightness)));
}

void BrightnessController::Window::add(double timeS, double lux) {
    mLevels.push_back({timeS, lux});
    mSum += lux;
    while (!mLevels.empty() && mLevels.front().timeS <= timeS - mLengthS + kTimeSlackS) {
        mSum -= mLevels.front().lux;
        mLevels.pop_front();
        ++mLeft;
    }
    if (mLeft >= mLevels.size()) {
        mSum = 0;
        for (const Level& level : mLevels) mSum += level.lux;
        mLeft = 0;
    }
}

void BrightnessController::Window::clear() {
    mLevels.clear();
    mSum = 0;
    mLeft = 0;
}

BrightnessController::BrightnessController(const ControllerSettings& settings, int maxBrightness,
                                           int brightness)
    : mSettings(settings),
      mMaxBrightness(std::max(1, maxBrightness)),
      mShort(settings.shortWindowS),
      mLong(settings.longWindowS),
      mOutput(std::clamp(brightness, 0, mMaxBrightness)),
      mHeld(mOutput) {}

void BrightnessController::addLux(double timeS, double lux) {
    if (mPaused) return;
    if (!(lux >= 0)) lux = 0;
    mShort.add(timeS, lux);
    mLong.add(timeS, lux);
    mShortMean = mShort.mean();
    mLongMean = mLong.mean();
    if (mFirstSampleS < 0) mFirstSampleS = timeS;
    if (!mHasLevel) {
        settleIfDue(timeS);
        return;
    }
    if (mCheckAfterResume) {
        mCheckAfterResume = false;
        if (directionOf() == Direction::kNone && mOutput != target()) retarget(timeS);
    }
    if (mPending == Direction::kNone && timeS <= mRefineUntilS &&
        directionOf() == Direction::kNone) {
        mRefineSum += lux;
        ++mRefineCount;
        mBandLux = mRefineSum / mRefineCount;
    }
    const Direction direction = directionOf();
    if (direction != mPending) {
        mPending = direction;
        mPendingSinceS = timeS;
    }
    commitIfDue(timeS);
}

BrightnessController::Direction BrightnessController::directionOf() const {
    const double brighterAt =
            std::max(mBandLux * (1 + mSettings.brightenThreshold), mBandLux + kMinBandLux);
    const double darkerAt =
            std::min(mBandLux * (1 - mSettings.darkenThreshold), mBandLux - kMinBandLux);
    // Both averages past the edge: a short burst moves only the short one, and a level that
    // has just come back leaves the short one first.
    if (atLeast(mShortMean, brighterAt) && atLeast(mLongMean, brighterAt)) {
        return Direction::kBrighter;
    }
    if (darkerAt >= 0 && atMost(mShortMean, darkerAt) && atMost(mLongMean, darkerAt)) {
        return Direction::kDarker;
    }
    return Direction::kNone;
}

void BrightnessController::settleIfDue(double timeS) {
    // The first level is the average of a whole short window, so one odd reading at the start
    // does not set the screen.
    if (mHasLevel || mFirstSampleS < 0 || !reached(timeS, mFirstSampleS + mSettings.shortWindowS)) {
        return;
    }
    mHasLevel = true;
    actOnShortMean(timeS);
    if (mUserPercentBeforeLevel) {
        mOffsetActive = true;
        mOffsetPercent = *mUserPercentBeforeLevel - mSettings.curve.percentAt(mLevelLux);
        mUserPercentBeforeLevel.reset();
    }
    retarget(timeS);
}

void BrightnessController::commitIfDue(double timeS) {
    if (mPending == Direction::kNone) return;
    const double debounceS = mPending == Direction::kBrighter ? mSettings.brightenDebounceS
                                                              : mSettings.darkenDebounceS;
    if (!reached(timeS, mPendingSinceS + debounceS)) return;
    // The short average has lived in the new light for the debounce: it is the new level.
    actOnShortMean(timeS);
    mPending = Direction::kNone;
    retarget(timeS);
}

void BrightnessController::actOnShortMean(double timeS) {
    mLevelLux = mBandLux = mShortMean;
    mRefineCount = static_cast<double>(mShort.size());
    mRefineSum = mShortMean * mRefineCount;
    // Where the band's floor of 1 lux sets its edges, the level's own whole-lux steps are what
    // a change is made of: refining would take in the first step of one.
    const bool relativeBand = mLevelLux * mSettings.brightenThreshold >= kMinBandLux &&
                              mLevelLux * mSettings.darkenThreshold >= kMinBandLux;
    mRefineUntilS = relativeBand ? timeS + mSettings.refineS : -1;
}

void BrightnessController::forgetOffsetIfDue(double timeS) {
    if (!mOffsetActive || mSettings.forgetAfterS <= 0 ||
        !reached(timeS, mOffsetSinceS + mSettings.forgetAfterS)) {
        return;
    }
    mOffsetActive = false;
    mOffsetPercent = 0;
    retarget(timeS);
}

double BrightnessController::targetPercent() const {
    const double percent =
            mSettings.curve.percentAt(mLevelLux) + (mOffsetActive ? mOffsetPercent : 0);
    return std::clamp(percent, 0.0, 100.0);
}

int BrightnessController::target() const {
    return mHasLevel ? percentToRaw(targetPercent(), mMaxBrightness) : mOutput;
}

void BrightnessController::retarget(double timeS) {
    const int to = target();
    if (mRamp.active && mRamp.to == to) return;
    if (to == mOutput) {
        mRamp.active = false;
        return;
    }
    // From what the screen shows now: a ramp in flight turns toward the new target without
    // going back to where it began.
    const double stepS = 1.0 / mSettings.maxWritesPerS;
    mRamp.active = true;
    mRamp.startS = timeS;
    mRamp.from = mOutput;
    mRamp.to = to;
    mRamp.nextStepS = std::max(mSettings.rampS > 0 ? timeS + stepS : timeS, mLastWriteS + stepS);
}

std::optional<int> BrightnessController::poll(double timeS) {
    if (mPaused) return std::nullopt;
    forgetOffsetIfDue(timeS);
    if (mHasLevel) {
        commitIfDue(timeS);
    } else {
        settleIfDue(timeS);
    }
    if (!mRamp.active || !reached(timeS, mRamp.nextStepS)) return std::nullopt;
    const double stepS = 1.0 / mSettings.maxWritesPerS;
    const double endS = mRamp.startS + mSettings.rampS;
    int value = mRamp.to;
    if (mSettings.rampS > 0 && !reached(timeS, endS)) {
        const double fraction = (timeS - mRamp.startS) / mSettings.rampS;
        value = static_cast<int>(std::floor(mRamp.from + (mRamp.to - mRamp.from) * fraction + 0.5));
        // Never sooner than the write rate allows; the last step lands on the ramp's end when
        // its length is a whole number of steps, as with the defaults.
        mRamp.nextStepS = timeS + stepS;
    } else {
        mRamp.active = false;
    }
    if (value == mOutput) return std::nullopt;
    mOutput = value;
    mLastWriteS = timeS;
    return value;
}

double BrightnessController::nextDueS() const {
    if (mPaused) return kNever;
    double due = kNever;
    if (mRamp.active) due = std::min(due, mRamp.nextStepS);
    if (!mHasLevel && mFirstSampleS >= 0) {
        due = std::min(due, mFirstSampleS + mSettings.shortWindowS);
    }
    if (mHasLevel && mPending != Direction::kNone) {
        due = std::min(due, mPendingSinceS + (mPending == Direction::kBrighter
                                                      ? mSettings.brightenDebounceS
                                                      : mSettings.darkenDebounceS));
    }
    if (mOffsetActive && mSettings.forgetAfterS > 0) {
        due = std::min(due, mOffsetSinceS + mSettings.forgetAfterS);
    }
    return due;
}

bool BrightnessController::observeBrightness(double timeS, int brightness) {
    brightness = std::clamp(brightness, 0, mMaxBrightness);
    if (brightness == mHeld) return false;
    // Someone else wrote it: their level stands, and the curve moves to meet it.
    mHeld = brightness;
    mOutput = brightness;
    mRamp.active = false;
    const double userPercent = 100.0 * brightness / mMaxBrightness;
    if (mHasLevel) {
        mOffsetActive = true;
        mOffsetPercent = userPercent - mSettings.curve.percentAt(mLevelLux);
    } else {
        mUserPercentBeforeLevel = userPercent;
    }
    mOffsetSinceS = timeS;
    return true;
}

void BrightnessController::confirmWrite(int brightness) {
    mHeld = std::clamp(brightness, 0, mMaxBrightness);
}

void BrightnessController::resync(double timeS, int maxBrightness, int brightness) {
    mMaxBrightness = std::max(1, maxBrightness);
    mOutput = mHeld = std::clamp(brightness, 0, mMaxBrightness);
    mRamp.active = false;
    if (mHasLevel && !mPaused) retarget(timeS);
}

void BrightnessController::pause() {
    mPaused = true;
    mRamp.active = false;
    mPending = Direction::kNone;
}

void BrightnessController::resume() {
    mPaused = false;
    mShort.clear();
    mLong.clear();
    mFirstSampleS = -1;
    mPending = Direction::kNone;
    mCheckAfterResume = true;
}

}  // namespace alsbl
