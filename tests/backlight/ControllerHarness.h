// Drives a BrightnessController on a clock of its own: levels at a steady rate from a function
// of time, every poll at the time the controller asks for, every write confirmed as a backlight
// would take it, and the screen switched off and on as the program does it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Controller.h"
#include "SourceClock.h"

namespace alsbltest {

struct Write {
    double timeS;
    int value;
};

// A run of writes with no gap longer than `gapS`: one ramp.
struct RampSeen {
    double startS;
    double endS;
    int first;
    int last;
    bool monotonic;
};
std::vector<RampSeen> rampsOf(const std::vector<Write>& writes, double gapS = 0.1);

// A uniform factor within [1 - spread, 1 + spread], fixed by `seed` and `index`.
double noise(uint64_t seed, uint64_t index, double spread);

// What the program would print for a level read or a write, with the events since the last
// row (their names, joined by ';').
struct RowSeen {
    double timeS;
    double lux;
    double shortLux;
    double longLux;
    double bandLowLux;
    double bandHighLux;
    int target;
    int written;
    std::string events;
};

class Harness {
public:
    Harness(const alsbl::ControllerSettings& settings, int maxBrightness, int brightness,
            const std::vector<alsbl::LearnedPoint>& learned = {})
        : mController(settings, maxBrightness, brightness, learned), mHeld(brightness) {}

    // Runs from the current time to `untilS`: a level every 1 / rateHz (on a grid from 0),
    // each taken from `lux`, and every poll the controller asks for. At a time with both, the
    // poll comes first, so a due time means "held until then".
    void run(double untilS, double rateHz, const std::function<double(double)>& lux);
    // The same as a replay at clock.speed() would do it: the levels at `rateHz` per second of
    // the light, each due on the wall clock, and every time given to the controller turned back
    // into the light's. Writes are kept in the light's time, as run() keeps them.
    void replay(double untilS, double rateHz, const std::function<double(double)>& lux,
                const alsbl::SourceClock& clock);
    // Someone else writes `value` at the current time; the next read of the backlight shows it.
    void userWrites(int value);
    // The screen goes off (bl_power 4), and on again: the program tells the controller, and
    // reads the backlight at once after the resume, as it does.
    void screenOff();
    void screenOn();
    // Someone writes `value` while the screen is off: nothing reads it until the screen is on.
    void writesWhileOff(int value) { mHeld = value; }

    alsbl::BrightnessController& controller() { return mController; }
    const alsbl::BrightnessController& controller() const { return mController; }
    const std::vector<Write>& writes() const { return mWrites; }
    std::vector<Write> writesBetween(double fromS, double toS) const;
    const std::vector<alsbl::ControllerEvent>& events() const { return mEvents; }
    std::vector<alsbl::EventKind> eventKinds() const;
    // Rows are kept once asked for.
    void keepRows() { mKeepRows = true; }
    const std::vector<RowSeen>& rows() const { return mRows; }
    double now() const { return mNowS; }
    int held() const { return mHeld; }

private:
    void pollAt(double timeS);
    void takeEvents();
    void row(double timeS, double lux);

    alsbl::BrightnessController mController;
    std::vector<Write> mWrites;
    std::vector<alsbl::ControllerEvent> mEvents;
    std::string mUnshownEvents;
    bool mKeepRows = false;
    std::vector<RowSeen> mRows;
    double mNowS = 0;
    double mLastLux = 0;
    uint64_t mNextSample = 0;
    int mHeld;
};

// The settings the program starts from: the default curve, every other default.
alsbl::ControllerSettings defaults();
// The raw brightness the default curve gives `lux` on a backlight of `max` steps.
int rawFor(double lux, int max = 255);

}  // namespace alsbltest
