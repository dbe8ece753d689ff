#pragma once

#include <cstdint>

namespace als {

// A light level in lux as whole lux: rounded half up (12.5 -> 13, -0.7 -> 0), saturated at the
// 32-bit limits, NaN as 0.
int32_t luxFromLevel(float level);

}  // namespace als
