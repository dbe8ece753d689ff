#include "Lux.h"

#include <cmath>
#include <limits>

namespace als {

int32_t luxFromLevel(float level) {
    // Widened first so that the added half is exact for every float.
    const double rounded = static_cast<double>(level) + 0.5;
    if (std::isnan(rounded)) return 0;
    // Converting a double outside the target range is undefined, so the limits come first.
    if (rounded >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    if (rounded <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(rounded);  // toward zero
}

}  // namespace als
