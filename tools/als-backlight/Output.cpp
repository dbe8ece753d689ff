/*
 * Formats one row of readings as a line of text, CSV or JSON, and gives the CSV header line. Both
 * functions choose by format and keep no state, so it is up to the caller to print the header
 * once, ahead of the rows. The header's column order is that of the CSV row's arguments, and the
 * two must change together.
 */
#include "Output.h"

#include <cstdio>

namespace alsbl {

std::string formatHeader(Format format) {
    return format == Format::kCsv
                   ? "time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events\n"
                   : "";
}

std::string formatRow(Format format, const Row& row) {
    char line[256];
    switch (format) {
        case Format::kCsv:
            // The format ends in a comma, so the events follow as the ninth column; joined by ';'
            // they stay in one cell, empty when there are none.
            std::snprintf(line, sizeof(line), "%.3f,%d,%.1f,%d,%d,%.1f,%.1f,%.1f,", row.timeS,
                          row.lux, row.smoothedLux, row.target, row.written, row.longLux,
                          row.bandLowLux, row.bandHighLux);
            return line + row.events + "\n";
        case Format::kJsonl: {
            std::snprintf(line, sizeof(line),
                          "{\"time_s\":%.3f,\"lux\":%d,\"smoothed_lux\":%.1f,\"target\":%d,"
                          "\"written\":%d,\"long_lux\":%.1f,\"band_low\":%.1f,\"band_high\":%.1f,"
                          "\"events\":[",
                          row.timeS, row.lux, row.smoothedLux, row.target, row.written, row.longLux,
                          row.bandLowLux, row.bandHighLux);
            std::string out = line;
            size_t start = 0;
            // Events "a;b" become ["a","b"], and no events leave []; the comma is skipped while
            // the text still ends in the bracket.
            while (start < row.events.size()) {
                size_t end = row.events.find(';', start);
                if (end == std::string::npos) end = row.events.size();
                if (out.back() != '[') out += ',';
                out += "\"" + row.events.substr(start, end - start) + "\"";
                start = end + 1;
            }
            return out + "]}\n";
        }
        case Format::kText:
            std::snprintf(line, sizeof(line),
                          "%9.3f s %8d lux  smoothed %9.1f lux  target %7d  written %7d", row.timeS,
                          row.lux, row.smoothedLux, row.target, row.written);
            return line + (row.events.empty() ? std::string() : "  " + row.events) + "\n";
    }
    return "";
}

}  // namespace alsbl
