// Drives a BrightnessController on a clock of its own: levels at a steady rate from a function
// of time, every poll at the time the controller asks for, every write confirmed as a backlight
// would take it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Controller.h"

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

class Harness {
public:
    Harness(const alsbl::ControllerSettings& settings, int maxBrightness, int brightness)
        : mController(settings, maxBrightness, brightness), mHeld(brightness) {}

    // Runs from the current time to `untilS`: a level every 1 / rateHz (on a grid from 0),
    // each taken from `lux`, and every poll the controller asks for. At a time with both, the
    // poll comes first, so a due time means "held until then".
    void run(double untilS, double rateHz, const std::function<double(double)>& lux);
    // Someone else writes `value` at the current time; the next read of the backlight shows it.
    void userWrites(int value);

    alsbl::BrightnessController& controller() { return mController; }
    const std::vector<Write>& writes() const { return mWrites; }
    std::vector<Write> writesBetween(double fromS, double toS) const;
    double now() const { return mNowS; }
    int held() const { return mHeld; }

private:
    void pollAt(double timeS);

    alsbl::BrightnessController mController;
    std::vector<Write> mWrites;
    double mNowS = 0;
    uint64_t mNextSample = 0;
    int mHeld;
};

}  // namespace alsbltest
