// Light levels as the service sends them, to whole lux: any float, compared with a reference
// worked out in wider arithmetic, and never decreasing as the level rises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Lux.h"

namespace {

// No level below zero: NaN and negative levels are 0. Otherwise add one half and cut toward
// zero, saturated at the 32-bit maximum.
int32_t reference(float level) {
    if (std::isnan(level) || level < 0.0f) return 0;
    const long double shifted = static_cast<long double>(level) + 0.5L;
    if (shifted >= 2147483648.0L) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(std::floor(shifted));
}

void check(float level) {
    if (als::luxFromLevel(level) != reference(level)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    float levels[2] = {0.0f, 0.0f};
    std::memcpy(levels, data, size < sizeof(levels) ? size : sizeof(levels));
    check(levels[0]);
    check(levels[1]);
    // The next float up and down too: rounding edges sit next to each other.
    check(std::nextafter(levels[0], std::numeric_limits<float>::infinity()));
    check(std::nextafter(levels[0], -std::numeric_limits<float>::infinity()));
    if (!std::isnan(levels[0]) && !std::isnan(levels[1])) {
        const float low = std::fmin(levels[0], levels[1]);
        const float high = std::fmax(levels[0], levels[1]);
        if (als::luxFromLevel(low) > als::luxFromLevel(high)) std::abort();
    }
    return 0;
}
