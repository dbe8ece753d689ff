// Whole lux as liborel-als gives them to its clients, for the daemon's delivery on change and
// for what its controller shows. Header only: it needs nothing of the service.
#pragma once

#include <cmath>
#include <cstdint>

namespace alshost {

// A light level in whole lux: rounded half up, a negative level or NaN as 0, saturated at the
// 32-bit limit.
inline int32_t wholeLux(double level) {
    if (!(level > 0)) return 0;  // negative, zero or NaN
    const double rounded = std::floor(level + 0.5);
    return rounded >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(rounded);
}

}  // namespace alshost
