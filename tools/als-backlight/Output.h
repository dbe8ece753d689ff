// What als-backlight prints for plotting: one row per level read, per write and per event, as
// text, CSV or JSON lines.
#pragma once

#include <string>

namespace alsbl {

enum class Format { kText, kCsv, kJsonl };

struct Row {
    double timeS;        // the light's own time (a trace's), from the start
    int lux;             // the last level read
    double smoothedLux;  // the short moving average
    int target;          // the brightness aimed at
    int written;         // the last brightness written (or, with --dry-run, that would be)
    double longLux;      // the long moving average
    double bandLowLux;   // the dead band's edges (0 before the first settle)
    double bandHighLux;
    std::string events;  // the controller's events since the last row, joined by ';'
};

// The CSV header (time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events),
// nothing for the other formats.
std::string formatHeader(Format format);

// One row, with its line end. Events are names the controller gives (eventName()), which need
// no quoting.
std::string formatRow(Format format, const Row& row);

}  // namespace alsbl
