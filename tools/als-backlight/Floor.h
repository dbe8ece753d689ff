// The floor under every brightness the program sets: no point of the curve, no level the user
// chose and nothing learned from it takes the screen below it, so the screen is never switched
// off by the light.
#pragma once

#include <string>

#include "Curve.h"

namespace alsbl {

struct MinBrightness {
    enum class Unit {
        kDefault,  // one step above off, or the device's own minimum where that is higher
        kRaw,      // `value` steps of the backlight's own scale
        kPercent,  // `value` percent of it
    };
    Unit unit = Unit::kDefault;
    double value = 0;
};

// The largest floor in steps that a text may ask for; a backlight's scale is smaller.
constexpr long kMaxFloorRaw = 1000000000;

// Parses a floor: "N" steps (a whole number from 1 to kMaxFloorRaw) or "P%" (above 0 and at most
// 100). 0 is refused: it is off. Returns 0 with *floor set, or -1 with a one-line *error that
// does not repeat the text.
int parseMinBrightness(const std::string& text, MinBrightness* floor, std::string* error);

// The floor in steps of a backlight of `maxBrightness` (>= 1) whose own lowest lit level is
// `deviceMinimum` (0: none known): within 1 to maxBrightness. A percent rounds as the curve's
// levels do (half up), so a floor of 5 % is the step the curve's 5 % would write.
int floorRaw(const MinBrightness& floor, int maxBrightness, int deviceMinimum);

// The warning for a curve with points at 0 %, which would be off: they give the floor instead.
// Empty when no point is at 0 %. For the options and the configuration file to report.
std::string zeroPointWarning(const BrightnessCurve& curve);

}  // namespace alsbl
