// What als-backlight prints for plotting: one row per level read and per write, as text, CSV
// or JSON lines.
#pragma once

#include <string>

namespace alsbl {

enum class Format { kText, kCsv, kJsonl };

struct Row {
    double timeS;        // from the start
    int lux;             // the last level read
    double smoothedLux;  // the short moving average
    int target;          // the brightness aimed at
    int written;         // the last brightness written (or, with --dry-run, that would be)
};

// The CSV header (time_s,lux,smoothed_lux,target,written), nothing for the other formats.
std::string formatHeader(Format format);

// One row, with its line end.
std::string formatRow(Format format, const Row& row);

}  // namespace alsbl
