/*
 * Turns a row into one line in the chosen format. The header is separate, so that a caller can
 * print it once ahead of the rows; its column order has to stay that of the CSV case.
 */
#include "Output.h"

#include <cstdio>

namespace alsbl {

std::string formatHeader(Format format) {
    return format == Format::kCsv ? "time_s,lux,smoothed_lux,target,written\n" : "";
}

std::string formatRow(Format format, const Row& row) {
    char line[160];
    switch (format) {
        case Format::kCsv:
            std::snprintf(line, sizeof(line), "%.3f,%d,%.1f,%d,%d\n", row.timeS, row.lux,
                          row.smoothedLux, row.target, row.written);
            break;
        case Format::kJsonl:
            std::snprintf(line, sizeof(line),
                          "{\"time_s\":%.3f,\"lux\":%d,\"smoothed_lux\":%.1f,\"target\":%d,"
                          "\"written\":%d}\n",
                          row.timeS, row.lux, row.smoothedLux, row.target, row.written);
            break;
        // The widths are minimums: they keep the columns aligned from row to row, and a longer
        // number widens its field instead of being cut.
        case Format::kText:
            std::snprintf(line, sizeof(line),
                          "%9.3f s %8d lux  smoothed %9.1f lux  target %7d  written %7d\n",
                          row.timeS, row.lux, row.smoothedLux, row.target, row.written);
            break;
    }
    return line;
}

}  // namespace alsbl
