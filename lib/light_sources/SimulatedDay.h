// A day of ambient light, compressed to any length: night (about 1 lux), dawn through indoor
// and overcast levels, daylight of tens of thousands of lux at noon, and back.
#pragma once

#include <cstdint>

namespace alslight {

constexpr double kNightLux = 1.0;
constexpr double kNoonLux = 40000.0;
constexpr double kNoiseFraction = 0.03;  // noise stays within +-3% of the curve

// The noise-free level at `phase` of the day: 0 is midnight, 0.5 noon, 1 the next midnight.
// Phases outside [0, 1) wrap.
double dayCurve(double phase);

// A factor within [1 - kNoiseFraction, 1 + kNoiseFraction], fixed by `seed` and `index`
// alone, so that a seed replays the same day on any machine.
double noiseFactor(uint64_t seed, uint64_t index);

// The level of sample `index`, taken at `phase`.
inline double simulatedLux(double phase, uint64_t seed, uint64_t index) {
    return dayCurve(phase) * noiseFactor(seed, index);
}

}  // namespace alslight
