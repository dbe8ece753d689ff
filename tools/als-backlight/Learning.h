// What als-backlight learns of the user: the brightness they chose by hand in a few lights, the
// curve that follows those choices, and the small text file that keeps them across runs.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "Curve.h"

namespace alsbl {

// A few points are enough: a room at night, one by day, a lit office, the outdoors.
constexpr size_t kMaxLearnedPoints = 6;
// A new choice replaces the ones within this of it on the light scale (log10(1 + lux)): a
// factor of about 2 in light is the same place, lit a little differently.
constexpr double kLearnedSpacing = 0.3;
// How far a choice reaches on the light scale: its shift of the curve fades to nothing this
// far from it (one decade: a choice in a lit office says little of a dark room).
constexpr double kLearnedReach = 1.0;

struct LearnedPoint {
    double lux;
    double percent;
    // When it was learned, on the controller's clock; NaN: loaded, not yet seen on it.
    double learnedAtS = std::numeric_limits<double>::quiet_NaN();
};

// The user's choices, oldest first: each new one replaces those near it and those it
// contradicts (more light for less brightness, or less light for more), since the newest is
// what they want now; past kMaxLearnedPoints the oldest goes.
class LearnedLevels {
public:
    void add(const LearnedPoint& point);
    void clear() { mPoints.clear(); }
    // Removes the points learned at or before `timeS` - `ageS` (never loaded ones not yet
    // seen on the clock). True when any went.
    bool forgetOlderThan(double timeS, double ageS);
    // Gives loaded points (NaN times) the time `timeS`.
    void stampLoaded(double timeS);
    bool empty() const { return mPoints.empty(); }
    const std::vector<LearnedPoint>& points() const { return mPoints; }

private:
    std::vector<LearnedPoint> mPoints;
};

// The curve through the user's choices: each shifts the base curve by its own difference from
// it, the shift interpolated between neighbouring choices on the light scale and fading out
// over kLearnedReach beyond the outermost ones; the result is made non-falling again with each
// choice kept exactly (so the same light gives back the same brightness). Interpolated linearly
// on lightScale between its knots, as the base curve is.
class LearnedCurve {
public:
    LearnedCurve() = default;
    // `points` need not be sorted; they must not contradict each other (as LearnedLevels
    // keeps them).
    LearnedCurve(const BrightnessCurve& base, const std::vector<LearnedPoint>& points);

    double percentAt(double lux) const;

private:
    struct Knot {
        double x;  // lightScale
        double percent;
    };
    std::vector<Knot> mKnots;  // rising in x, non-falling in percent
};

// The state file: a first line naming the format and its version, then one line per point,
// oldest first, e.g.
//   als-backlight-state 1
//   # The brightness chosen by hand in each light: point LUX PERCENT, oldest first.
//   point 50 10
//   point 1000 90
// Blank lines and lines starting with # are ignored.
constexpr char kStateHeader[] = "als-backlight-state 1";
// A state file is a few lines; a larger one is not ours.
constexpr size_t kMaxStateBytes = 4096;

std::string formatLearnedState(const std::vector<LearnedPoint>& points);

// Parses a state file's text: 0 with *points set (oldest first; no point's time is known),
// or -1 with a one-line *error that names the line and never repeats what it holds.
int parseLearnedState(const std::string& text, std::vector<LearnedPoint>* points,
                      std::string* error);

}  // namespace alsbl
