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

double rampLengthS(const ControllerSettings& settings, int from, int to, int maxBrightness) {
    if (to >= from) return settings.rampS;
    const double share = static_cast<double>(from - to) / std::max(1, maxBrightness);
    return std::max(settings.rampS, settings.darkenRampS * std::min(1.0, share));
}

const char* eventName(EventKind kind) {
    switch (kind) {
        case EventKind::kUserWrite:
            return "user-write";
        case EventKind::kSystemWrite:
            return "system-write";
        case EventKind::kLearned:
            return "learned";
        case EventKind::kForgotten:
            return "forgotten";
        case EventKind::kPause:
            return "pause";
        case EventKind::kResume:
            return "resume";
        case EventKind::kFloorHit:
            return "floor";
    }
    return "";
}

std::string eventNames(const std::vector<ControllerEvent>& events) {
    std::string names;
    for (const ControllerEvent& event : events) {
        if (!names.empty()) names += ';';
        names += eventName(event.kind);
    }
    return names;
}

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

void BrightnessController::Window::dropBefore(double timeS) {
    while (!mLevels.empty() && mLevels.front().timeS < timeS - kTimeSlackS) {
        mLevels.pop_front();
    }
    mSum = 0;
    for (const Level& level : mLevels) mSum += level.lux;
    mLeft = 0;
}

void BrightnessController::Window::clear() {
    mLevels.clear();
    mSum = 0;
    mLeft = 0;
}

BrightnessController::BrightnessController(const ControllerSettings& settings, int maxBrightness,
                                           int brightness)
    : BrightnessController(settings, maxBrightness, brightness, {}) {}

BrightnessController::BrightnessController(const ControllerSettings& settings, int maxBrightness,
                                           int brightness, const std::vector<LearnedPoint>& learned)
    : mSettings(settings),
      mMaxBrightness(std::max(1, maxBrightness)),
      mFloor(floorRaw(settings.minBrightness, mMaxBrightness, settings.deviceMinimum)),
      mShort(settings.shortWindowS),
      mLong(settings.longWindowS),
      mOutput(std::clamp(brightness, 0, mMaxBrightness)),
      mHeld(mOutput) {
    for (LearnedPoint point : learned) {
        // Their times are this run's: --forget-after counts from the first time seen.
        point.learnedAtS = std::numeric_limits<double>::quiet_NaN();
        mLearned.add(point);
    }
    rebuildCurve();
}

void BrightnessController::seen(double timeS) {
    if (timeS > mLastTimeS) mLastTimeS = timeS;
    mLearned.stampLoaded(timeS);
    if (mResumeUnstamped) {
        mResumeUnstamped = false;
        mResumedAtS = timeS;
        emit(EventKind::kResume, timeS, mLevelLux, 0, 0);
    }
}

void BrightnessController::emit(EventKind kind, double timeS, double lux, double percent,
                                int brightness) {
    if (mEvents.size() == kMaxEvents) mEvents.erase(mEvents.begin());
    mEvents.push_back({timeS, kind, lux, percent, brightness});
}

std::vector<ControllerEvent> BrightnessController::takeEvents() {
    std::vector<ControllerEvent> events;
    events.swap(mEvents);
    return events;
}

void BrightnessController::addLux(double timeS, double lux) {
    seen(timeS);
    if (mPaused) return;
    if (!(lux >= 0)) lux = 0;
    mShort.add(timeS, lux);
    mLong.add(timeS, lux);
    mShortMean = mShort.mean();
    mLongMean = mLong.mean();
    if (mFirstSampleS < 0) mFirstSampleS = timeS;
    learnIfDue(timeS);
    if (!mHasLevel) {
        settleIfDue(timeS);
        return;
    }
    if (mAwaitFresh) {
        freshIfDue(timeS);
        return;
    }
    if (mPending == Direction::kNone && timeS <= mRefineUntilS &&
        directionOf() == Direction::kNone) {
        mRefineSum += lux;
        ++mRefineCount;
        // Never past the band of the level acted on: a change that has moved the short
        // average and not yet the long one would otherwise pull the centre along after the
        // light, and the change would never be acted on (as after a debounce shorter than the
        // short window, which acts on an average still on its way).
        mBandLux = std::clamp(mRefineSum / mRefineCount, std::max(0.0, darkerAt(mLevelLux)),
                              brighterAt(mLevelLux));
    }
    const Direction direction = directionOf();
    if (direction != mPending) {
        mPending = direction;
        mPendingSinceS = timeS;
        mPendingSum = 0;
        mPendingCount = 0;
    }
    if (mPending != Direction::kNone) {
        mPendingSum += lux;
        ++mPendingCount;
    }
    commitIfDue(timeS);
}

// The band's width is that of the level acted on: a centre refined to either side of
// lowLightLux does not switch it.
double BrightnessController::brightenThreshold() const {
    return lowLight(mLevelLux) ? mSettings.lowLightBrightenThreshold : mSettings.brightenThreshold;
}

double BrightnessController::darkenThreshold() const {
    return lowLight(mLevelLux) ? mSettings.lowLightDarkenThreshold : mSettings.darkenThreshold;
}

double BrightnessController::brighterAt(double centreLux) const {
    return std::max(centreLux * (1 + brightenThreshold()), centreLux + kMinBandLux);
}

double BrightnessController::darkerAt(double centreLux) const {
    return std::min(centreLux * (1 - darkenThreshold()), centreLux - kMinBandLux);
}

double BrightnessController::bandLowLux() const {
    return mHasLevel ? std::max(0.0, darkerAt(mBandLux)) : 0;
}

double BrightnessController::bandHighLux() const { return mHasLevel ? brighterAt(mBandLux) : 0; }

double BrightnessController::debounceOf(Direction direction) const {
    // The low-light wait only for a change that stays in low light: a lamp switched on in a
    // dark room, or the step out into daylight, is followed at the usual pace.
    const bool low = lowLight(mLevelLux) && lowLight(mShortMean);
    if (direction == Direction::kBrighter) {
        return low ? mSettings.lowLightBrightenDebounceS : mSettings.brightenDebounceS;
    }
    return low ? mSettings.lowLightDarkenDebounceS : mSettings.darkenDebounceS;
}

BrightnessController::Direction BrightnessController::directionOf() const {
    const double brighterAt = this->brighterAt(mBandLux);
    const double darkerAt = this->darkerAt(mBandLux);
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
    actOn(timeS, mShortMean, static_cast<double>(mShort.size()));
    if (mUserPercentBeforeLevel) {
        const double percent = *mUserPercentBeforeLevel;
        mUserPercentBeforeLevel.reset();
        mOffsetPercent = percent - mSettings.curve.percentAt(mLevelLux);
        mRecentChoices.push_back({mLevelLux, std::max(percent, floorPercent()), mUserWriteS});
        rebuildCurve();
        // Their level is on the screen: the settle keeps it.
        return;
    }
    retarget(timeS, true);
}

void BrightnessController::freshIfDue(double timeS) {
    if (!mAwaitFresh || mFirstSampleS < 0 || !reached(timeS, mFirstSampleS + kFreshAfterResumeS)) {
        return;
    }
    mAwaitFresh = false;
    // Both averages hold the fresh levels alone: the band decides on them without waiting.
    if (directionOf() != Direction::kNone) {
        actOn(timeS, mShortMean, static_cast<double>(mShort.size()));
    }
    retarget(timeS, true);
}

void BrightnessController::commitIfDue(double timeS) {
    if (mPending == Direction::kNone) return;
    if (!reached(timeS, mPendingSinceS + debounceOf(mPending))) return;
    // The light has been past the band for the debounce: its levels since are the new level.
    // Only they: a debounce shorter than the short window would otherwise act on an average
    // still on its way, and leave the rest of the change inside the new band.
    if (mPendingCount > 0) {
        actOn(timeS, mPendingSum / mPendingCount, mPendingCount);
        // Nor do the averages keep the light of before: still on their way, they would take
        // the level just acted on for a change back.
        mShort.dropBefore(mPendingSinceS);
        mLong.dropBefore(mPendingSinceS);
        mShortMean = mShort.mean();
        mLongMean = mLong.mean();
    } else {
        actOn(timeS, mShortMean, static_cast<double>(mShort.size()));
    }
    mPending = Direction::kNone;
    retarget(timeS);
}

void BrightnessController::actOn(double timeS, double lux, double levels) {
    mLevelLux = mBandLux = lux;
    mRefineCount = levels;
    mRefineSum = lux * levels;
    // Where the band's floor of 1 lux sets its edges, the level's own whole-lux steps are what
    // a change is made of: refining would take in the first step of one. Nor in low light,
    // whose band is wide enough for its noise and would take in the first level of a change.
    const bool relativeBand = mLevelLux * mSettings.brightenThreshold >= kMinBandLux &&
                              mLevelLux * mSettings.darkenThreshold >= kMinBandLux;
    mRefineUntilS = relativeBand && !lowLight(mLevelLux) ? timeS + mSettings.refineS : -1;
}

void BrightnessController::learnIfDue(double timeS) {
    bool learned = false;
    while (!mRecentChoices.empty() &&
           reached(timeS, mRecentChoices.front().learnedAtS + mSettings.powerGuardS)) {
        const LearnedPoint point = mRecentChoices.front();
        mRecentChoices.erase(mRecentChoices.begin());
        mLearned.add(point);
        emit(EventKind::kLearned, timeS, point.lux, point.percent, 0);
        learned = true;
    }
    // The curve already went through them: it is the same curve.
    if (learned) rebuildCurve();
}

void BrightnessController::rebuildCurve() {
    LearnedLevels all = mLearned;
    for (const LearnedPoint& point : mRecentChoices) all.add(point);
    mCurve = LearnedCurve(mSettings.curve, all.points());
}

void BrightnessController::forgetOffsetIfDue(double timeS) {
    if (mSettings.forgetAfterS <= 0) return;
    const size_t fresh = mRecentChoices.size();
    mRecentChoices.erase(std::remove_if(mRecentChoices.begin(), mRecentChoices.end(),
                                        [&](const LearnedPoint& p) {
                                            return reached(timeS,
                                                           p.learnedAtS + mSettings.forgetAfterS);
                                        }),
                         mRecentChoices.end());
    const bool forgot = mLearned.forgetOlderThan(timeS, mSettings.forgetAfterS);
    if (!forgot && fresh == mRecentChoices.size()) return;
    rebuildCurve();
    emit(EventKind::kForgotten, timeS, mLevelLux, 0, 0);
    if (mHasLevel && !mAwaitFresh) retarget(timeS);
}

void BrightnessController::forgetLearned(double timeS) {
    seen(timeS);
    const bool any = userOffsetActive();
    mLearned.clear();
    mRecentChoices.clear();
    mUserPercentBeforeLevel.reset();
    rebuildCurve();
    if (!any) return;
    emit(EventKind::kForgotten, timeS, mLevelLux, 0, 0);
    if (mHasLevel && !mPaused && !mAwaitFresh) retarget(timeS);
}

double BrightnessController::targetPercent() const {
    return std::clamp(mCurve.percentAt(mLevelLux), 0.0, 100.0);
}

int BrightnessController::target() const {
    return mHasLevel ? std::max(mFloor, percentToRaw(targetPercent(), mMaxBrightness)) : mOutput;
}

void BrightnessController::retarget(double timeS, bool quick) {
    const bool belowFloor = percentToRaw(targetPercent(), mMaxBrightness) < mFloor;
    if (belowFloor && !mFloorHit) emit(EventKind::kFloorHit, timeS, mLevelLux, 0, mFloor);
    mFloorHit = belowFloor;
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
    mRamp.lengthS = quick ? mSettings.rampS : rampLengthS(mSettings, mOutput, to, mMaxBrightness);
    mRamp.from = mOutput;
    mRamp.to = to;
    mRamp.nextStepS = std::max(mRamp.lengthS > 0 ? timeS + stepS : timeS, mLastWriteS + stepS);
}

std::optional<int> BrightnessController::poll(double timeS) {
    seen(timeS);
    if (mPaused) return std::nullopt;
    forgetOffsetIfDue(timeS);
    learnIfDue(timeS);
    if (!mHasLevel) {
        settleIfDue(timeS);
    } else if (mAwaitFresh) {
        freshIfDue(timeS);
    } else {
        commitIfDue(timeS);
    }
    if (!mRamp.active || !reached(timeS, mRamp.nextStepS)) return std::nullopt;
    const double stepS = 1.0 / mSettings.maxWritesPerS;
    const double endS = mRamp.startS + mRamp.lengthS;
    int value = mRamp.to;
    if (mRamp.lengthS > 0 && !reached(timeS, endS)) {
        const double fraction = (timeS - mRamp.startS) / mRamp.lengthS;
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
    if (mHasLevel && mAwaitFresh && mFirstSampleS >= 0) {
        due = std::min(due, mFirstSampleS + kFreshAfterResumeS);
    }
    if (mHasLevel && !mAwaitFresh && mPending != Direction::kNone) {
        due = std::min(due, mPendingSinceS + debounceOf(mPending));
    }
    if (!mRecentChoices.empty())
        due = std::min(due, mRecentChoices.front().learnedAtS + mSettings.powerGuardS);
    if (mSettings.forgetAfterS > 0) {
        for (const LearnedPoint& p : mLearned.points()) {
            if (!std::isnan(p.learnedAtS))
                due = std::min(due, p.learnedAtS + mSettings.forgetAfterS);
        }
        for (const LearnedPoint& p : mRecentChoices)
            due = std::min(due, p.learnedAtS + mSettings.forgetAfterS);
    }
    return due;
}

bool BrightnessController::observeBrightness(double timeS, int brightness) {
    seen(timeS);
    brightness = std::clamp(brightness, 0, mMaxBrightness);
    if (brightness == mHeld) return false;
    mHeld = brightness;
    mOutput = brightness;
    mRamp.active = false;
    const double percent = 100.0 * brightness / mMaxBrightness;
    if (mPaused || timeS < mResumedAtS + mSettings.powerGuardS - kTimeSlackS) {
        // The system's restore at wake (or a write while off): what the screen holds now, from
        // which the light's level is set again.
        emit(EventKind::kSystemWrite, timeS, mLevelLux, percent, brightness);
        if (mHasLevel && !mPaused && !mAwaitFresh) retarget(timeS, true);
        return false;
    }
    // Someone else wrote it: their level stands, and the curve moves to meet it.
    emit(EventKind::kUserWrite, timeS, mLevelLux, percent, brightness);
    if (percent < floorPercent()) emit(EventKind::kFloorHit, timeS, mLevelLux, percent, mFloor);
    if (mHasLevel) {
        mOffsetPercent = percent - mSettings.curve.percentAt(mLevelLux);
        // Chosen again at the same light within powerGuardS: the newer choice.
        mRecentChoices.erase(
                std::remove_if(mRecentChoices.begin(), mRecentChoices.end(),
                               [&](const LearnedPoint& p) {
                                   return std::fabs(lightScale(p.lux) - lightScale(mLevelLux)) <
                                          kLearnedSpacing;
                               }),
                mRecentChoices.end());
        mRecentChoices.push_back({mLevelLux, std::max(percent, floorPercent()), timeS});
        rebuildCurve();
    } else {
        mUserPercentBeforeLevel = percent;
        mUserWriteS = timeS;
    }
    return true;
}

void BrightnessController::confirmWrite(int brightness) {
    mHeld = std::clamp(brightness, 0, mMaxBrightness);
}

void BrightnessController::resync(double timeS, int maxBrightness, int brightness) {
    seen(timeS);
    mMaxBrightness = std::max(1, maxBrightness);
    mFloor = floorRaw(mSettings.minBrightness, mMaxBrightness, mSettings.deviceMinimum);
    mOutput = mHeld = std::clamp(brightness, 0, mMaxBrightness);
    mRamp.active = false;
    if (mHasLevel && !mPaused && !mAwaitFresh) retarget(timeS);
}

void BrightnessController::pause(double timeS) {
    seen(timeS);
    if (mPaused) return;
    // What the user set just before is the system dimming the screen on its way to sleep.
    learnIfDue(timeS);
    const bool dropped = !mRecentChoices.empty();
    mRecentChoices.clear();
    if (mUserPercentBeforeLevel && timeS < mUserWriteS + mSettings.powerGuardS) {
        mUserPercentBeforeLevel.reset();
    }
    if (dropped) rebuildCurve();
    mPaused = true;
    mRamp.active = false;
    mPending = Direction::kNone;
    emit(EventKind::kPause, timeS, mLevelLux, 0, 0);
}

void BrightnessController::pause() { pause(mLastTimeS); }

void BrightnessController::resume(double timeS) {
    resume();
    seen(timeS);
}

void BrightnessController::resume() {
    mPaused = false;
    mShort.clear();
    mLong.clear();
    mFirstSampleS = -1;
    mPending = Direction::kNone;
    mAwaitFresh = mHasLevel;
    mResumeUnstamped = true;
}

}  // namespace alsbl
