// The decision of als-backlight: which brightness to write, and when, from the light levels,
// the time and what the backlight holds. Nothing here reads a clock or a file: the program
// feeds it and carries out its writes, and tests drive it on a clock of their own.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "Curve.h"
#include "Floor.h"
#include "Learning.h"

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
    // How long a level the user chose is kept; 0: for good (and across runs, where the
    // program keeps the learned state).
    double forgetAfterS = 0;

    // Below this light (both the level acted on and the light now), the band and the debounces
    // are the low-light ones: a dark room's light (a television, a lamp's shade, a passer-by)
    // swings by far more than the 10-20 % of a lit one, and a phone's practice is to wait
    // longer there. 0: no low-light rules.
    double lowLightLux = 50.0;
    double lowLightBrightenThreshold = 4.0;
    double lowLightDarkenThreshold = 0.8;
    double lowLightBrightenDebounceS = 6.0;
    double lowLightDarkenDebounceS = 8.0;
    // Dimming takes this long for a drop over the whole range, and its share of it for a
    // smaller one (never less than rampS): a screen that darkens is read on, one that brightens
    // is wanted at once, so brightening keeps rampS.
    double darkenRampS = 4.0;

    // The floor under every target: the default is one step above off, or the device's own
    // lowest lit level (`deviceMinimum`, as the program finds it; 0: none known) where higher.
    MinBrightness minBrightness;
    int deviceMinimum = 0;

    // A brightness written this long before the screen goes off, while it is off, or this long
    // after it comes back is the system's (its dimming before sleep, its restore at wake), not
    // the user's choice: it is never learned, and the light's level follows it.
    double powerGuardS = 5.0;
};

// Limits of the settings, which the command line checks.
constexpr double kMaxThreshold = 10.0;  // +1000 %
constexpr double kMaxDarkenThreshold = 0.99;
constexpr double kMaxDebounceS = 3600.0;
constexpr double kMaxRampS = 60.0;
constexpr double kMinWritesPerS = 1.0;
constexpr double kMaxWritesPerS = 1000.0;
constexpr double kMaxForgetAfterS = 7.0 * 24 * 3600;
constexpr double kMaxLowLightLux = 100000.0;

// After the screen comes back, the first this long of fresh levels is acted on at once: the
// level on the screen is the one of before it went off, in another light perhaps.
constexpr double kFreshAfterResumeS = 1.0;

// How long a ramp from `from` to `to` (steps of a backlight of `maxBrightness`) takes.
double rampLengthS(const ControllerSettings& settings, int from, int to, int maxBrightness);

// What the controller did that a person watching would want marked: the program writes each
// with its row, and plots show them.
enum class EventKind {
    kUserWrite,    // someone else set the brightness: their level stands
    kSystemWrite,  // a write around the screen going off or on: followed, never learned
    kLearned,      // a level the user chose became a point of the curve
    kForgotten,    // learned points were dropped (--forget-after, or a reset)
    kPause,        // the screen went off
    kResume,       // the screen came back
    kFloorHit,     // the curve (or the user) asked for less than the floor: the floor is set
};
// Its name in the rows: "user-write", "system-write", "learned", "forgotten", "pause",
// "resume", "floor".
const char* eventName(EventKind kind);

struct ControllerEvent {
    double timeS;
    EventKind kind;
    double lux;      // kLearned: the light of the point; else the level acted on
    double percent;  // kLearned: its brightness; kUserWrite, kSystemWrite: the value written
    int brightness;  // kUserWrite, kSystemWrite: the value written; kFloorHit: the floor
};

// Events kept until taken; a program that never takes them loses the oldest.
constexpr size_t kMaxEvents = 64;

// The events' names joined by ';', oldest first, as the rows' events column holds them
// ("user-write;learned"); empty for none.
std::string eventNames(const std::vector<ControllerEvent>& events);

// Brightness percent to the backlight's own scale: rounded half up, and at least 1 for any
// level above 0 %, so that a backlight of few steps is never switched off by a dim point of
// the curve.
int percentToRaw(double percent, int maxBrightness);

// All of it runs on one thread (the program's control loop), and nothing blocks. Times are the
// light's own (a trace's recorded time, see SourceClock.h): never going back, and in seconds of
// the light, so that a replay at any speed acts as the live run did.
class BrightnessController {
public:
    // `brightness` is what the backlight holds now, within 0..maxBrightness (maxBrightness >= 1).
    BrightnessController(const ControllerSettings& settings, int maxBrightness, int brightness);
    // With the points learned in an earlier run (a state file's), oldest first.
    BrightnessController(const ControllerSettings& settings, int maxBrightness, int brightness,
                         const std::vector<LearnedPoint>& learned);

    // A light level taken at `timeS` (times never go back).
    void addLux(double timeS, double lux);

    // What the backlight's brightness reads at `timeS`. A value other than the one it was
    // last known to hold is someone else's. Around the screen going off or on (powerGuardS) it
    // is the system's: taken as what the backlight holds, and the light's level follows it.
    // Otherwise it is the user's (a brightness key): the ramp in flight stops, their level
    // stands, and once it has held for powerGuardS without the screen going off it is learned
    // as the curve's point at this light (at once the curve goes through it). Returns true when
    // it was taken as the user's.
    bool observeBrightness(double timeS, int brightness);

    // The backlight took a write of `brightness`. Until then the old value is what it holds,
    // as when a write is refused or only printed.
    void confirmWrite(int brightness);

    // The backlight came back (or changed its scale): it holds `brightness` of
    // `maxBrightness`; a ramp from there to the target follows.
    void resync(double timeS, int maxBrightness, int brightness);

    // The screen went off at `timeS`: no ramp goes on and no change is pending; what the user
    // set in the last powerGuardS is dropped, as the system's dimming before sleep.
    void pause(double timeS);
    // The same at the last time given to the controller.
    void pause();
    // The screen is back at `timeS`: the levels from before the pause are forgotten, and the
    // first kFreshAfterResumeS of fresh ones is acted on without the debounce (a quick ramp
    // from what the screen holds, if they are out of the band; else an unfinished ramp is
    // finished).
    void resume(double timeS);
    // The same at the next time given to the controller (in any call).
    void resume();

    // Drops every learned point (--forget): the base curve again, by a ramp.
    void forgetLearned(double timeS);
    // The points learned, oldest first, for the state file; a level chosen within the last
    // powerGuardS is not among them yet.
    const std::vector<LearnedPoint>& learnedPoints() const { return mLearned.points(); }

    // What happened since the last call, oldest first.
    std::vector<ControllerEvent> takeEvents();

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
    // The user's last level against the base curve at the light it was chosen in, in percent,
    // while any level of theirs is kept.
    double offsetPercent() const { return userOffsetActive() ? mOffsetPercent : 0; }
    // Whether any level the user chose is kept (learned, or about to be).
    bool userOffsetActive() const {
        return !mLearned.empty() || !mRecentChoices.empty() || mUserPercentBeforeLevel.has_value();
    }
    int maxBrightness() const { return mMaxBrightness; }
    int floor() const { return mFloor; }
    // The dead band's edges around its centre now (0 before the first settle).
    double bandLowLux() const;
    double bandHighLux() const;

private:
    enum class Direction { kNone, kBrighter, kDarker };

    struct Ramp {
        bool active = false;
        double startS = 0;
        double lengthS = 0;
        double from = 0;
        int to = 0;
        double nextStepS = 0;
    };

    // Every call with a time passes it here first.
    void seen(double timeS);
    void emit(EventKind kind, double timeS, double lux, double percent, int brightness);
    bool lowLight(double lux) const { return lux < mSettings.lowLightLux; }
    double debounceOf(Direction direction) const;
    Direction directionOf() const;
    double brightenThreshold() const;
    double darkenThreshold() const;
    // The edges of a dead band around `centreLux`.
    double brighterAt(double centreLux) const;
    double darkerAt(double centreLux) const;
    void settleIfDue(double timeS);
    void freshIfDue(double timeS);
    void commitIfDue(double timeS);
    // The user's levels that have held for powerGuardS become learned points.
    void learnIfDue(double timeS);
    void rebuildCurve();
    double floorPercent() const { return 100.0 * mFloor / mMaxBrightness; }
    // `lux`, the average of `levels` levels, becomes the level acted on, at `timeS`.
    void actOn(double timeS, double lux, double levels);
    void forgetOffsetIfDue(double timeS);
    double targetPercent() const;
    // Starts a ramp from the value on the screen to the current target (if they differ): a
    // quick one (rampS) after a settle or the screen's return, else of rampLengthS.
    void retarget(double timeS, bool quick = false);

    ControllerSettings mSettings;
    int mMaxBrightness;
    int mFloor;
    double mLastTimeS = 0;  // the latest time given

    // The levels of the last `lengthS` seconds and their sum, kept as it goes and summed
    // afresh once as many levels have left as it holds, so that rounding cannot pile up.
    class Window {
    public:
        explicit Window(double lengthS) : mLengthS(lengthS) {}
        void add(double timeS, double lux);
        void clear();
        // Forgets the levels from before `timeS`.
        void dropBefore(double timeS);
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
    double mPendingSum = 0;  // the levels since mPendingSinceS, while a change is pending
    double mPendingCount = 0;

    bool mPaused = false;
    bool mAwaitFresh = false;       // resumed, and the first fresh second not acted on yet
    bool mResumeUnstamped = false;  // resume() without a time: the next time seen is its time
    double mResumedAtS = -1e300;

    // The user's levels: learned, and chosen within the last powerGuardS (their learnedAtS is
    // when), which the curve follows at once and a pause drops.
    LearnedLevels mLearned;
    std::vector<LearnedPoint> mRecentChoices;
    LearnedCurve mCurve;  // the base curve through both
    double mOffsetPercent = 0;
    std::optional<double> mUserPercentBeforeLevel;  // set before the first settle
    double mUserWriteS = 0;                         // its time
    bool mFloorHit = false;  // the target is the floor, lifted from the curve's

    std::vector<ControllerEvent> mEvents;

    Ramp mRamp;
    int mOutput;  // the last value asked to be written
    int mHeld;    // what the backlight is known to hold
    double mLastWriteS = -1e300;
};

}  // namespace alsbl
