/*
 * Turns a text of light and brightness points into a checked table, then reads a brightness for
 * any light from it. Parsing collects the points in a local list and hands them over only once the
 * whole text has passed. The lookup leans on the order enforced there: its search and its
 * interpolation need lux to rise from point to point.
 */
#include "Curve.h"

#include <algorithm>
#include <cmath>

#include "Numbers.h"

namespace alsbl {

// Light below 0 counts as 0, so the logarithm's argument is at least 1 and the result never
// negative.
double lightScale(double lux) { return std::log10(1.0 + std::max(0.0, lux)); }

int BrightnessCurve::parse(const std::string& text, BrightnessCurve* curve, std::string* error) {
    std::vector<CurvePoint> points;
    size_t start = 0;
    for (int index = 1;; ++index) {
        const size_t comma = text.find(',', start);
        const std::string point =
                text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::string where = "point " + std::to_string(index);
        // Tested before the next point is parsed, so one point too many is refused whatever it
        // holds.
        if (points.size() == kMaxCurvePoints) {
            *error = "at most " + std::to_string(kMaxCurvePoints) + " points";
            return -1;
        }
        const size_t colon = point.find(':');
        CurvePoint p{};
        if (colon == std::string::npos ||
            !alslight::parseDecimal(alslight::trimBlanks(point.substr(0, colon)), &p.lux) ||
            !alslight::parseDecimal(alslight::trimBlanks(point.substr(colon + 1)), &p.percent)) {
            *error = where + " is not LUX:PERCENT (e.g. 100:35)";
            return -1;
        }
        if (p.lux < 0) {
            *error = where + ": lux below 0";
            return -1;
        }
        if (p.percent < 0 || p.percent > 100) {
            *error = where + ": percent outside 0 to 100";
            return -1;
        }
        if (!points.empty() && p.lux <= points.back().lux) {
            *error = where + ": lux not above the point before";
            return -1;
        }
        if (!points.empty() && p.percent < points.back().percent) {
            *error = where + ": percent below the point before (more light never dims)";
            return -1;
        }
        points.push_back(p);
        // A trailing comma does not end the loop: it leaves an empty last point, which is refused
        // for its missing colon.
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (points.size() < 2) {
        *error = "at least 2 points (e.g. 0:5,10000:100)";
        return -1;
    }
    curve->mPoints = std::move(points);
    return 0;
}

double BrightnessCurve::percentAt(double lux) const {
    if (mPoints.empty()) return 0;
    // Negated so that a NaN lux also ends here instead of reaching the search.
    if (!(lux > mPoints.front().lux)) return mPoints.front().percent;
    if (lux >= mPoints.back().lux) return mPoints.back().percent;
    // The search needs no bound check: lux is below the last point's by now, so it stops there at
    // the latest.
    size_t upper = 1;
    while (mPoints[upper].lux < lux) ++upper;
    const CurvePoint& a = mPoints[upper - 1];
    const CurvePoint& b = mPoints[upper];
    const double x = lightScale(lux), xa = lightScale(a.lux), xb = lightScale(b.lux);
    // For 50 lux between 10:15 and 100:35, the scale gives 1.71 between 1.04 and 2.00, a share of
    // 0.69, hence about 28.8 %.
    return a.percent + (b.percent - a.percent) * (x - xa) / (xb - xa);
}

}  // namespace alsbl
