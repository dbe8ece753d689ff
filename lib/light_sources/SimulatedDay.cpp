#include "SimulatedDay.h"

#include <cmath>

namespace alslight {

namespace {

// Night holds before dawn and after dusk; the light rises and falls between.
constexpr double kDawnPhase = 0.12;
constexpr double kDuskPhase = 0.88;

uint64_t splitMix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

double dayCurve(double phase) {
    phase -= std::floor(phase);
    if (phase <= kDawnPhase || phase >= kDuskPhase) return kNightLux;
    // A sine arch on a log scale: twilight passes quickly through the dim levels, and the
    // day stays in daylight for a good part of its length, as outdoors.
    const double x = (phase - kDawnPhase) / (kDuskPhase - kDawnPhase);
    const double rise = std::sin(M_PI * x);
    const double decades = std::log10(kNoonLux / kNightLux);
    return kNightLux * std::pow(10.0, decades * rise);
}

double noiseFactor(uint64_t seed, uint64_t index) {
    const uint64_t bits = splitMix64(splitMix64(seed) ^ index);
    // 53 random bits give a uniform value in [0, 1).
    const double unit = static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0);
    return 1.0 + kNoiseFraction * (2.0 * unit - 1.0);
}

}  // namespace alslight
