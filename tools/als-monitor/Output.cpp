/*
 * Builds each output line from its arguments alone, with no state kept between calls; only the
 * text format goes through barLength, which turns lux into a number of '#' marks.
 */
#include "Output.h"

#include <cmath>
#include <cstdio>

namespace alsmon {

std::string formatHeader(Format format) { return format == Format::kCsv ? "time_s,lux\n" : ""; }

std::string formatReading(Format format, double timeS, int lux, bool withBar) {
    char buffer[96];
    switch (format) {
        case Format::kCsv:
            std::snprintf(buffer, sizeof(buffer), "%.3f,%d\n", timeS, lux);
            return buffer;
        case Format::kJsonl:
            std::snprintf(buffer, sizeof(buffer), "{\"time_s\":%.3f,\"lux\":%d}\n", timeS, lux);
            return buffer;
        case Format::kText:
            break;
    }
    // The padding keeps the bars aligned up to 99999.999 s and 8-digit lux.
    std::snprintf(buffer, sizeof(buffer), "%9.3f s %8d lux", timeS, lux);
    std::string line = buffer;
    if (withBar) line += "  " + std::string(static_cast<size_t>(barLength(lux)), '#');
    return line + "\n";
}

int barLength(int lux) {
    if (lux <= 0) return 0;
    // log10(1 + lux) keeps 1 lux visible and 0 lux empty.
    const double decades = std::log10(1.0 + static_cast<double>(lux));
    // 999 lux is 3 decades, so 3 * 25 / 5 = 15 marks; 1000000 lux gives 30, cut to 25 below.
    const int length = static_cast<int>(std::lround(decades * kBarWidth / kBarDecades));
    return length < 1 ? 1 : (length > kBarWidth ? kBarWidth : length);
}

}  // namespace alsmon
