/*
 * Turns trace text into points in rising time order and finds the level in effect at a given time.
 * Parsing goes through the lines once, lets a leading header choose the time unit, and stops at
 * the first fault with its line number. The strict time order enforced there is what allows the
 * lookup to use a binary search.
 */
#include "TraceParser.h"

#include <algorithm>
#include <string>

#include "Numbers.h"

namespace alslight {

namespace {

// A header names the time's unit: time_ms, or time_s as als-monitor's own CSV writes it.
// Returns the milliseconds per unit, or 0 when the row is no header.
double headerUnitMs(std::string_view first, std::string_view second) {
    if (trimBlanks(second) != "lux") return 0;
    if (trimBlanks(first) == "time_ms") return 1;
    if (trimBlanks(first) == "time_s") return 1000;
    return 0;
}

}  // namespace

int parseTrace(std::string_view text, std::vector<TracePoint>* points, TraceError* error) {
    // Emptied first, since the row limit and the order check read it. After a failure it still
    // holds the rows before the fault.
    points->clear();
    auto fail = [error](int line, std::string message) {
        error->line = line;
        error->message = std::move(message);
        return -1;
    };

    int lineNumber = 0;
    bool sawRow = false;  // a header is accepted only before any row
    double unitMs = 1;
    std::string timeName = "time_ms";
    size_t start = 0;
    // Text that ends in a newline yields no extra empty line, as start then equals the size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;

        // Tested before comments are skipped, so a NUL inside a comment fails as well.
        if (line.find('\0') != std::string_view::npos) {
            return fail(lineNumber, "a NUL byte; the file is not text");
        }
        line = trimBlanks(line);
        if (line.empty() || line.front() == '#') continue;

        const size_t comma = line.find(',');
        if (comma == std::string_view::npos) {
            return fail(lineNumber, "expected two fields time_ms,lux");
        }
        const std::string_view timeField = line.substr(0, comma);
        const std::string_view luxField = line.substr(comma + 1);
        if (luxField.find(',') != std::string_view::npos) {
            return fail(lineNumber, "expected two fields time_ms,lux, found more");
        }
        if (!sawRow && headerUnitMs(timeField, luxField) > 0) {
            unitMs = headerUnitMs(timeField, luxField);
            timeName = unitMs == 1 ? "time_ms" : "time_s";
            // A header uses up the one chance, so a second one is parsed as data and fails as not
            // a number.
            sawRow = true;
            continue;
        }
        sawRow = true;
        // Tested before adding, so exactly kMaxTraceRows rows pass and the next one fails;
        // headers, blanks and comments do not count.
        if (points->size() >= kMaxTraceRows) {
            return fail(lineNumber, "more than " + std::to_string(kMaxTraceRows) + " rows");
        }

        TracePoint point{};
        double time = 0;
        if (!parseDecimal(trimBlanks(timeField), &time)) {
            return fail(lineNumber, timeName + " is not a number");
        }
        if (time < 0) {
            return fail(lineNumber, timeName + " is negative");
        }
        // Stored in milliseconds whatever the header: 0.5 under time_s becomes 500.
        point.timeMs = time * unitMs;
        if (!parseDecimal(trimBlanks(luxField), &point.lux)) {
            return fail(lineNumber, "lux is not a number");
        }
        if (point.lux < 0) {
            return fail(lineNumber, "lux is negative");
        }
        // An equal time is refused too, so no two rows compete for one moment.
        if (!points->empty() && point.timeMs <= points->back().timeMs) {
            return fail(lineNumber, timeName + " is not after the previous row's " + timeName);
        }
        points->push_back(point);
    }
    // Reached by an empty text and by one with only a header or comments; no single line is to
    // blame, hence 0.
    if (points->empty()) return fail(0, "no time_ms,lux rows");
    return 0;
}

double traceLevelAt(const std::vector<TracePoint>& points, double timeMs) {
    // The first row after timeMs; the one before it is in effect.
    const auto after =
            std::upper_bound(points.begin(), points.end(), timeMs,
                             [](double t, const TracePoint& point) { return t < point.timeMs; });
    // With rows at 0, 100 and 200 ms, time 100 finds the row at 200 and steps back to the one at
    // 100. Past the last row the search gives end(), and the step back gives the last level.
    return after == points.begin() ? points.front().lux : std::prev(after)->lux;
}

}  // namespace alslight
