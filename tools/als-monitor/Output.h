// How readings are written: one line each, as text, CSV or JSON lines.
#pragma once

#include <string>

namespace alsmon {

enum class Format { kText, kCsv, kJsonl };

constexpr int kBarWidth = 25;
// The top of the bar's scale: 10^5 lux, brighter than direct sunlight.
constexpr double kBarDecades = 5.0;

// What comes before the first reading: the CSV header, nothing otherwise.
std::string formatHeader(Format format);

// One reading, with its line end. `withBar` adds the text format's bar.
std::string formatReading(Format format, double timeS, int lux, bool withBar);

// The bar's length for `lux` on a logarithmic scale: 0 for darkness up to kBarWidth at
// 10^kBarDecades lux and above.
int barLength(int lux);

}  // namespace alsmon
