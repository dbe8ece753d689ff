// Light traces: CSV text of `time_ms,lux` rows, as recorded from a sensor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace alslight {

struct TracePoint {
    double timeMs;
    double lux;
};

// The most rows a trace may hold: a day at about 3 samples a second, 4 MB of points.
constexpr size_t kMaxTraceRows = 250000;

// Where a trace is at fault: the line (from 1) and what is wrong there, never what the line
// holds (a file may be read on behalf of someone who may not read it).
struct TraceError {
    int line = 0;
    std::string message;
};

// Parses a whole trace. Accepted: an optional header `time_ms,lux` as the first row (or
// `time_s,lux`, as als-monitor writes CSV: then times are in seconds), blank
// lines and `#` comments anywhere, CRLF line ends, blanks around fields. Each row holds a time
// in ms (a number >= 0, strictly after the previous row's) and a level in lux (a number >= 0).
// A trace needs at least one row and holds at most kMaxTraceRows. Returns 0, or -1 with *error
// filled in (line 0: the whole file).
int parseTrace(std::string_view text, std::vector<TracePoint>* points, TraceError* error);

// The level in effect at `timeMs`: the last row at or before it (the first row before any).
// `points` must not be empty.
double traceLevelAt(const std::vector<TracePoint>& points, double timeMs);

}  // namespace alslight
