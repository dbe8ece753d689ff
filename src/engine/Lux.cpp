#include "Lux.h"

#include <cmath>
#include <limits>

namespace als {

int32_t luxFromLevel(float level) {
    // A light level is never negative: only a faulty or hostile service sends one, and it
    // reads as dark rather than as a negative or wrapped number.
    if (std::isnan(level) || level <= 0.0f) return 0;
    // Widened first so that the added half is exact for every float.
    const double rounded = static_cast<double>(level) + 0.5;
    // Converting a double beyond the target range is undefined, so the limit comes first.
    if (rounded >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(rounded);  // toward zero
}

}  // namespace als
