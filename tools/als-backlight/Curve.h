// Screen brightness as a function of ambient light: points of (lux, percent), interpolated on a
// logarithmic light scale.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace alsbl {

// Dark rooms dim, offices are mid-way, daylight is full.
constexpr char kDefaultCurve[] = "0:5,10:15,100:35,1000:70,10000:100";

// More points than any curve needs; a bound keeps a typo from making a huge table.
constexpr size_t kMaxCurvePoints = 32;

struct CurvePoint {
    double lux;
    double percent;
};

// The scale the curve is interpolated on: log10(1 + lux). It is logarithmic above a few lux,
// as the eye is, and 0 lux is an ordinary point on it (0), so a curve may start in the dark.
double lightScale(double lux);

class BrightnessCurve {
public:
    // Parses "LUX:PERCENT,LUX:PERCENT,...": 2 to kMaxCurvePoints points, lux from 0 and rising
    // strictly, percent from 0 to 100 and never falling, so that more light never gives a
    // dimmer screen. Returns 0, or -1 with a one-line *error naming the faulty point.
    static int parse(const std::string& text, BrightnessCurve* curve, std::string* error);

    // The brightness for `lux`, in percent: interpolated linearly on lightScale between the
    // points around it, held at the first point's below it and the last point's above it.
    double percentAt(double lux) const;

    const std::vector<CurvePoint>& points() const { return mPoints; }

private:
    std::vector<CurvePoint> mPoints;  // rising in lux, non-falling in percent
};

}  // namespace alsbl
