/*
 * Keeps a short list of brightness choices, bends a curve through them, and turns the list into
 * text and back. LearnedLevels::add drops whatever a new point displaces before appending it, so
 * the list stays oldest first and no two points contradict each other. LearnedCurve relies on that
 * when it shifts the base curve and flattens the result around the choices; percentAt then only
 * interpolates between finished knots. parseLearnedState holds a file to the same spacing and
 * order, with slack for the rounding of formatLearnedState.
 */
#include "Learning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "Numbers.h"

namespace alsbl {

namespace {

// Distances on the light scale computed two ways differ in their last bits: a point exactly
// the spacing away is kept.
constexpr double kScaleSlack = 1e-9;
// A file written with 9 digits reads back within this of what was kept.
constexpr double kReadSlack = 1e-6;

// Both comparisons of lux are strict, so two points at the same lux never contradict, and neither
// do two lights with the same percent. 50 lux at 40 % against 100 lux at 30 % does, whichever is
// passed first.
bool contradicts(const LearnedPoint& a, const LearnedPoint& b, double slack) {
    return (a.lux < b.lux && a.percent > b.percent + slack) ||
           (a.lux > b.lux && a.percent + slack < b.percent);
}

// Undoes log10(1 + lux), so that a position on the scale can be put to the base curve, which takes
// lux: 2 gives 99 lux.
double luxAt(double x) { return std::pow(10.0, x) - 1.0; }

}  // namespace

void LearnedLevels::add(const LearnedPoint& point) {
    const double x = lightScale(point.lux);
    // The old points go before the new one is appended, or it would remove itself at distance 0.
    // With 100 lux kept (2.004 on the scale), a choice at 150 lux (2.179) is 0.175 away and
    // replaces it; one at 300 lux (2.479) leaves it, unless its percent is lower.
    mPoints.erase(std::remove_if(mPoints.begin(), mPoints.end(),
                                 [&](const LearnedPoint& old) {
                                     return std::fabs(lightScale(old.lux) - x) <
                                                    kLearnedSpacing - kScaleSlack ||
                                            contradicts(old, point, 0);
                                 }),
                  mPoints.end());
    mPoints.push_back(point);
    if (mPoints.size() > kMaxLearnedPoints) {
        // The front is the oldest, since add only appends. With seven points this erases the first
        // and leaves six.
        mPoints.erase(mPoints.begin(), mPoints.end() - kMaxLearnedPoints);
    }
}

bool LearnedLevels::forgetOlderThan(double timeS, double ageS) {
    const size_t before = mPoints.size();
    mPoints.erase(std::remove_if(mPoints.begin(), mPoints.end(),
                                 [&](const LearnedPoint& p) {
                                     // A NaN time makes the comparison false, so a loaded point
                                     // stays until stampLoaded gives it a time. The 1e-9 lets a
                                     // point exactly ageS old go even when the sum rounds up.
                                     return p.learnedAtS + ageS <= timeS + 1e-9;
                                 }),
                  mPoints.end());
    return mPoints.size() != before;
}

void LearnedLevels::stampLoaded(double timeS) {
    for (LearnedPoint& p : mPoints) {
        // Only NaN times are filled in, so a second call leaves points that already have a time as
        // they are.
        if (std::isnan(p.learnedAtS)) p.learnedAtS = timeS;
    }
}

LearnedCurve::LearnedCurve(const BrightnessCurve& base, const std::vector<LearnedPoint>& points) {
    struct Choice {
        double x;
        double percent;
        double shift;
    };
    std::vector<Choice> choices;
    for (const LearnedPoint& p : points) {
        // The shift is the choice less the base curve at that light: 55 chosen where the base
        // gives 40 is +15.
        choices.push_back(
                {lightScale(p.lux), p.percent, p.percent - base.percentAt(std::max(0.0, p.lux))});
    }
    // shiftAt and the knots below need the choices by light, while the list comes in order of age.
    std::sort(choices.begin(), choices.end(),
              [](const Choice& a, const Choice& b) { return a.x < b.x; });

    const auto shiftAt = [&](double x) {
        if (choices.empty()) return 0.0;
        const Choice& first = choices.front();
        const Choice& last = choices.back();
        // Outside the choices the nearest shift fades linearly: +20 is +15 at a distance of 0.25
        // and 0 from kLearnedReach on. With a single choice these two returns cover every x, so
        // the code after them has at least two choices.
        if (x <= first.x) return first.shift * std::max(0.0, 1 - (first.x - x) / kLearnedReach);
        if (x >= last.x) return last.shift * std::max(0.0, 1 - (x - last.x) / kLearnedReach);
        // The search needs no bounds check, because x is below the last choice here. The spacing
        // between learned points keeps b.x - a.x above 0.
        size_t upper = 1;
        while (choices[upper].x < x) ++upper;
        const Choice& a = choices[upper - 1];
        const Choice& b = choices[upper];
        return a.shift + (b.shift - a.shift) * (x - a.x) / (b.x - a.x);
    };

    // Between these the base curve and the shift are both linear on the light scale, so the
    // sum is too.
    std::vector<double> xs{0.0};
    for (const CurvePoint& p : base.points()) xs.push_back(lightScale(p.lux));
    if (!choices.empty()) {
        // The shift bends where its fade ends, so those two places need knots as well.
        xs.push_back(choices.front().x - kLearnedReach);
        xs.push_back(choices.back().x + kLearnedReach);
    }
    // A choice at 0.4 puts the lower end of its fade at -0.6, which is no light. It is dropped,
    // and the knot at 0 that xs starts with closes the curve there.
    xs.erase(std::remove_if(xs.begin(), xs.end(), [](double x) { return x < 0; }), xs.end());
    struct Candidate {
        double x;
        double percent;
        bool chosen;
    };
    std::vector<Candidate> candidates;
    for (const double x : xs)
        candidates.push_back({x, base.percentAt(luxAt(x)) + shiftAt(x), false});
    // A choice goes in with its own percent instead of base plus shift, which could differ in the
    // last bits.
    for (const Choice& c : choices) candidates.push_back({c.x, c.percent, true});
    // The stable sort keeps a curve point ahead of a choice at the same x, as they were pushed.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.x < b.x; });
    std::vector<Candidate> knots;
    for (const Candidate& c : candidates) {
        // Leaves one knot per position. A curve point that falls on an earlier knot is skipped,
        // while a choice takes that knot's place.
        if (!knots.empty() && c.x - knots.back().x < 1e-12) {
            // Near a choice, the choice itself is the knot.
            if (!c.chosen) continue;
            knots.pop_back();
        }
        knots.push_back(c);
    }

    // Non-falling again, with the choices as they are: below the first, never above it;
    // between two, within them; above the last, never below it.
    std::vector<size_t> at;  // the choices' knots, rising
    for (size_t i = 0; i < knots.size(); ++i) {
        if (knots[i].chosen) at.push_back(i);
    }
    if (!at.empty()) {
        // Walks down from the first choice, since each knot is limited by the one above it after
        // that one was corrected: 30, 45 before a choice of 40 becomes 30, 40. When the choice is
        // knot 0 the loop does not run.
        for (size_t i = at.front(); i-- > 0;) {
            knots[i].percent = std::min(knots[i].percent, knots[i + 1].percent);
        }
        for (size_t c = 0; c + 1 < at.size(); ++c) {
            const double low = knots[at[c]].percent, high = knots[at[c + 1]].percent;
            // std::clamp needs low to be no greater than high, hence the rule that the points must
            // not contradict each other. Between choices of 20 and 60, knots of 70 and 50 both
            // become 60: the first by the clamp, the second by the knot before it.
            for (size_t i = at[c] + 1; i < at[c + 1]; ++i) {
                knots[i].percent =
                        std::max(std::clamp(knots[i].percent, low, high), knots[i - 1].percent);
            }
        }
        for (size_t i = at.back() + 1; i < knots.size(); ++i) {
            knots[i].percent = std::max(knots[i].percent, knots[i - 1].percent);
        }
    }
    // A shift can push the base curve past either end, as 95 + 15 does. Clamping comes last and
    // keeps the knots non-falling.
    for (const Candidate& c : knots) mKnots.push_back({c.x, std::clamp(c.percent, 0.0, 100.0)});
}

double LearnedCurve::percentAt(double lux) const {
    if (mKnots.empty()) return 0;
    const double x = lightScale(lux);
    // Written as a negation so that a NaN x also ends here, not in the search below.
    if (!(x > mKnots.front().x)) return mKnots.front().percent;
    if (x >= mKnots.back().x) return mKnots.back().percent;
    const auto upper = std::lower_bound(mKnots.begin(), mKnots.end(), x,
                                        [](const Knot& k, double value) { return k.x < value; });
    // The two returns above leave x strictly inside the knots, so upper is neither the first knot
    // nor the end, and upper - 1 exists.
    const Knot& b = *upper;
    const Knot& a = *(upper - 1);
    // On a knot its percent is returned untouched by interpolation, so a choice comes back
    // exactly.
    if (x == b.x) return b.percent;
    return a.percent + (b.percent - a.percent) * (x - a.x) / (b.x - a.x);
}

std::string formatLearnedState(const std::vector<LearnedPoint>& points) {
    std::string text = std::string(kStateHeader) +
                       "\n# The brightness chosen by hand in each light: point LUX PERCENT, "
                       "oldest first.\n";
    for (const LearnedPoint& p : points) {
        char line[96];
        // learnedAtS is not written, so a point that is read back has a NaN time. Two numbers of 9
        // digits fit well within the 96 bytes, exponents included.
        std::snprintf(line, sizeof(line), "point %.9g %.9g\n", p.lux, p.percent);
        text += line;
    }
    return text;
}

int parseLearnedState(const std::string& text, std::vector<LearnedPoint>* points,
                      std::string* error) {
    // Refused by size before a line is split or a point stored.
    if (text.size() > kMaxStateBytes) {
        *error = "larger than " + std::to_string(kMaxStateBytes) +
                 " bytes: not a state file of als-backlight";
        return -1;
    }
    // Points gather here and move to *points only at the end, so a failure leaves the caller's
    // list as it was.
    std::vector<LearnedPoint> read;
    bool headerSeen = false;
    alslight::SettingLines lines(text);
    std::string_view line;
    int number = 0;
    while (lines.next(&line, &number)) {
        const std::string where = "line " + std::to_string(number) + ": ";
        if (!headerSeen) {
            if (line == kStateHeader) {
                headerSeen = true;
                continue;
            }
            // The name alone, with its blank, separates another version from another kind of file:
            // "als-backlight-state 2" gets the first message, "point 50 10" the second.
            const std::string_view name = "als-backlight-state ";
            *error = where + (line.substr(0, name.size()) == name
                                      ? "a version of the state file that this program does not "
                                        "read (it reads 1)"
                                      : "not a state file of als-backlight (expected \"" +
                                                std::string(kStateHeader) + "\" first)");
            return -1;
        }
        // "point", LUX and PERCENT, between blanks.
        std::string_view fields[4];
        // There is room for a fourth field only to notice it: "point 50 10 7" counts 4 and is
        // refused, while blanks at the end of a line add none.
        size_t count = 0;
        for (size_t i = 0; i < line.size() && count < 4;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            size_t j = i;
            while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
            if (j > i) fields[count++] = line.substr(i, j - i);
            i = j;
        }
        LearnedPoint p;
        if (count != 3 || fields[0] != "point" || !alslight::parseDecimal(fields[1], &p.lux) ||
            !alslight::parseDecimal(fields[2], &p.percent)) {
            *error = where + "expected \"point LUX PERCENT\"";
            return -1;
        }
        if (p.lux < 0) {
            *error = where + "lux below 0";
            return -1;
        }
        if (p.percent < 0 || p.percent > 100) {
            *error = where + "percent outside 0 to 100";
            return -1;
        }
        // Tested before the push, so six points are accepted and a seventh is refused.
        if (read.size() == kMaxLearnedPoints) {
            *error = where + "more than " + std::to_string(kMaxLearnedPoints) + " points";
            return -1;
        }
        for (const LearnedPoint& old : read) {
            // The slack is wider than in add because 9 digits can bring two points kept just 0.3
            // apart back slightly closer.
            if (std::fabs(lightScale(old.lux) - lightScale(p.lux)) < kLearnedSpacing - kReadSlack) {
                char spacing[32];
                std::snprintf(spacing, sizeof(spacing), "%g", kLearnedSpacing);
                *error = where + "too near an earlier point (points are at least " + spacing +
                         " apart on log10(1 + lux), a factor of 2 in light)";
                return -1;
            }
            if (contradicts(old, p, kReadSlack)) {
                *error = where +
                         "contradicts an earlier point (more light never gives a dimmer screen)";
                return -1;
            }
        }
        read.push_back(p);
    }
    // Reached with no header when the text gave no lines at all, as an empty file does.
    if (!headerSeen) {
        *error =
                "not a state file of als-backlight (no \"" + std::string(kStateHeader) + "\" line)";
        return -1;
    }
    *points = std::move(read);
    return 0;
}

}  // namespace alsbl
