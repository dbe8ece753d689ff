#pragma once

#include <cstdint>

namespace als {

// A light level in lux as whole lux: rounded half up (12.5 -> 13), saturated at the 32-bit
// maximum; NaN and every level below zero, -infinity included, as 0 (-0.7 -> 0).
int32_t luxFromLevel(float level);

}  // namespace als
