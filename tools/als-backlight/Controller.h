// The decision of als-backlight: which brightness to write, and when, from the light levels,
// the time and what the backlight holds. Nothing here reads a clock or a file: the program
// feeds it and carries out its writes, and tests drive it on a clock of their own.
#pragma once

#include <deque>
#include <optional>

#include "Curve.h"

namespace alsbl {

struct ControllerSettings {
    BrightnessCurve curve;
    // The dead band around the level last acted on, as fractions of it.
    double brightenThreshold = 0.10;
    double darkenThreshold = 0.20;
    // How long a change must hold before it is acted on.
    double brightenDebounceS = 2.0;
    double darkenDebounceS = 4.0;
    // A change is written as a ramp of this length (0: one write), at most this many writes a
    // second.
    double rampS = 0.5;
    double maxWritesPerS = 60.0;
    // The moving averages: the short one is the level acted on, the long one keeps a brief
    // change from passing for a lasting one.
    double shortWindowS = 2.0;
    double longWindowS = 10.0;
    // How long after a change the dead band's centre is refined (see mBandLux).
    double refineS = 60.0;
    // How long the user's own level is kept as an offset to the curve; 0: until restart.
    double forgetAfterS = 0;
};

// Limits of the settings, which the command line checks.
constexpr double kMaxThreshold = 10.0;  // +1000 %
constexpr double kMaxDarkenThreshold = 0.99;
constexpr double kMaxDebounceS = 3600.0;
constexpr double kMaxRampS = 60.0;
constexpr double kMinWritesPerS = 1.0;
constexpr double kMaxWritesPerS = 1000.0;
constexpr double kMaxForgetAfterS = 7.0 * 24 * 3600;

// Brightness percent to the backlight's own scale: rounded half up, and at least 1 for any
// level above 0 %, so that a backlight of few steps is never switched off by a dim point of
// the curve.
int percentToRaw(double percent, int maxBrightness);

class BrightnessController {
public:
    // `brightness` is what the backlight holds now, within 0..maxBrightness (maxBrightness >= 1).
    BrightnessController(const ControllerSettings& settings, int maxBrightness, int brightness);

    // A light level taken at `timeS` (times never go back).
    void addLux(double timeS, double lux);

    // What the backlight's brightness reads at `timeS`. A value other than the one it was
    // last known to hold is someone else's (a brightness key): the ramp in flight stops, and
    // the curve is shifted by the percent between the user's level and the curve's, so that
    // the same light keeps their level. Returns true when it was taken as the user's.
    bool observeBrightness(double timeS, int brightness);

    // The backlight took a write of `brightness`. Until then the old value is what it holds,
    // as when a write is refused or only printed.
    void confirmWrite(int brightness);

    // The backlight came back (or changed its scale): it holds `brightness` of
    // `maxBrightness`; a ramp from there to the target follows.
    void resync(double timeS, int maxBrightness, int brightness);

    // The screen went off: no ramp goes on and no change is pending.
    void pause();
    // The screen is back: the levels from before the pause are forgotten, so the decision
    // rests on fresh ones alone; the level acted on stays, and an unfinished ramp is finished
    // only once a fresh level says it is still right.
    void resume();

    // The value to write at `timeS`, if one is due: the next step of a ramp. Call it at
    // nextDueS() and after each input.
    std::optional<int> poll(double timeS);

    // When poll() next has something to do (a ramp's step, a debounce's end, the first
    // settle, the end of the user's offset); +infinity when nothing is pending.
    double nextDueS() const;

    bool rampActive() const { return mRamp.active; }
    bool hasLevel() const { return mHasLevel; }
    double levelLux() const { return mLevelLux; }
    double shortLux() const { return mShortMean; }
    double longLux() const { return mLongMean; }
    // The brightness aimed at (the curve at the level acted on, with the user's offset); what
    // the backlight holds before the first settle.
    int target() const;
    // The last value poll() gave, or the backlight's value before that.
    int output() const { return mOutput; }
    double offsetPercent() const { return mOffsetPercent; }
    bool userOffsetActive() const { return mOffsetActive || mUserPercentBeforeLevel.has_value(); }
    int maxBrightness() const { return mMaxBrightness; }

private:
    enum class Direction { kNone, kBrighter, kDarker };

    struct Ramp {
        bool active = false;
        double startS = 0;
        double from = 0;
        int to = 0;
        double nextStepS = 0;
    };

    Direction directionOf() const;
    void settleIfDue(double timeS);
    void commitIfDue(double timeS);
    // The short average becomes the level acted on, at `timeS`.
    void actOnShortMean(double timeS);
    void forgetOffsetIfDue(double timeS);
    double targetPercent() const;
    // Starts a ramp from the value on the screen to the current target (if they differ).
    void retarget(double timeS);

    ControllerSettings mSettings;
    int mMaxBrightness;

    // The levels of the last `lengthS` seconds and their sum, kept as it goes and summed
    // afresh once as many levels have left as it holds, so that rounding cannot pile up.
    class Window {
    public:
        explicit Window(double lengthS) : mLengthS(lengthS) {}
        void add(double timeS, double lux);
        void clear();
        double mean() const { return mLevels.empty() ? 0 : mSum / mLevels.size(); }
        size_t size() const { return mLevels.size(); }

    private:
        struct Level {
            double timeS;
            double lux;
        };
        double mLengthS;
        std::deque<Level> mLevels;
        double mSum = 0;
        size_t mLeft = 0;
    };

    Window mShort;
    Window mLong;
    double mShortMean = 0;
    double mLongMean = 0;
    double mFirstSampleS = -1;  // -1: none since the start or the last resume

    bool mHasLevel = false;
    double mLevelLux = 0;  // the level last acted on: the curve is read there
    // The centre of the dead band: the level acted on, refined for a while (refineS) after each
    // change by the average of the levels since, while they stay in the band. A short average
    // of a noisy light can land near an edge of the band; this keeps noise from crossing it.
    double mBandLux = 0;
    double mRefineSum = 0;
    double mRefineCount = 0;
    double mRefineUntilS = -1;
    Direction mPending = Direction::kNone;
    double mPendingSinceS = 0;

    bool mPaused = false;
    bool mCheckAfterResume = false;  // the first fresh level decides on an unfinished ramp

    // The user's level, held as an offset to the curve.
    bool mOffsetActive = false;
    double mOffsetPercent = 0;
    double mOffsetSinceS = 0;
    std::optional<double> mUserPercentBeforeLevel;  // set before the first settle

    Ramp mRamp;
    int mOutput;  // the last value asked to be written
    int mHeld;    // what the backlight is known to hold
    double mLastWriteS = -1e300;
};

}  // namespace alsbl
