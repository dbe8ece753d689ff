/*
 * Reads the lowest allowed brightness from text, converts it to steps of a given backlight, and
 * words a warning for curve points at 0 %. The parsed floor keeps its unit, because a percent
 * becomes steps only once the backlight's scale is known. The conversion clamps its result, so it
 * holds for a floor that does not fit the device.
 */
#include "Floor.h"

#include <algorithm>
#include <cmath>

#include "Controller.h"
#include "Numbers.h"

namespace alsbl {

int parseMinBrightness(const std::string& text, MinBrightness* floor, std::string* error) {
    const std::string_view trimmed = alslight::trimBlanks(text);
    // The percent sign alone decides the unit; blanks before it are trimmed too, so "5 %" reads as
    // "5%".
    if (!trimmed.empty() && trimmed.back() == '%') {
        double percent = 0;
        if (!alslight::parseDecimal(alslight::trimBlanks(trimmed.substr(0, trimmed.size() - 1)),
                                    &percent) ||
            !(percent > 0 && percent <= 100)) {
            *error = "expected a percent above 0 and at most 100 (e.g. 5%): 0 % is off";
            return -1;
        }
        *floor = {MinBrightness::Unit::kPercent, percent};
        return 0;
    }
    uint64_t raw = 0;
    if (!alslight::parseUnsigned(trimmed, kMaxFloorRaw, &raw) || raw == 0) {
        *error = "expected steps from 1 to " + std::to_string(kMaxFloorRaw) +
                 " or a percent (e.g. 5%): 0 is off";
        return -1;
    }
    *floor = {MinBrightness::Unit::kRaw, static_cast<double>(raw)};
    return 0;
}

int floorRaw(const MinBrightness& floor, int maxBrightness, int deviceMinimum) {
    // Keeps the range from 1 to the maximum non-empty even for a scale of 0.
    maxBrightness = std::max(1, maxBrightness);
    double raw = 1;
    switch (floor.unit) {
        case MinBrightness::Unit::kDefault:
            raw = std::max(1, deviceMinimum);
            break;
        case MinBrightness::Unit::kRaw:
            raw = floor.value;
            break;
        case MinBrightness::Unit::kPercent:
            // Shares the rounding of the curve's levels: 5 % of 255 steps is 12.75, which gives
            // 13.
            raw = percentToRaw(floor.value, maxBrightness);
            break;
    }
    // Negated so that NaN is lifted to 1 as well.
    if (!(raw >= 1)) raw = 1;
    // Limited while still a double, before the cast: a floor of 1000 steps on a scale of 255
    // becomes 255, full brightness.
    return static_cast<int>(std::min(raw, static_cast<double>(maxBrightness)));
}

std::string zeroPointWarning(const BrightnessCurve& curve) {
    std::string points;
    int count = 0;
    for (size_t i = 0; i < curve.points().size(); ++i) {
        if (curve.points()[i].percent > 0) continue;
        // Points are numbered from 1, as in the parser's errors; 0:0,10:0,100:35 lists "1, 2".
        points += (count++ ? ", " : "") + std::to_string(i + 1);
    }
    if (count == 0) return "";
    return (count == 1 ? "point " : "points ") + points + " of the curve " +
           (count == 1 ? "is" : "are") +
           " at 0 %, which is off: the floor (the lowest lit brightness) is set there instead";
}

}  // namespace alsbl
