// The light of the places a screen is used in, as functions of time: each fixed by its seed,
// so that a scenario, its figures and its plot all see the same light.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace alsbltest {

using Light = std::function<double(double)>;

// Whole lux, as the library gives them.
Light wholeLux(Light light);

// A steady level with uniform noise of +-spread around it, one draw per 1 / rateHz.
Light noisy(double lux, double spread, uint64_t seed, double rateHz);

// Levels that hold from each time on: {{0, 300}, {30, 50}} is 300 lux, then 50 from 30 s.
Light steps(std::vector<std::pair<double, double>> fromAndLux);

// A dark room lit by a television for `lengthS`: scenes of 1.5 to 12 s, each at 5 to 60 lux
// (even on a log scale), cut from one to the next, flickering +-10 % within.
Light tvRoom(uint64_t seed = 11, double lengthS = 600);

// A walk: in the sun (20000 lux) to 60 s, along a corridor (80 lux, where the default curve
// gives a third of the range) to 120 s, and out into the sun again; +-5 % noise.
Light walk();

// An errand through a building for `lengthS`: rooms, corridors and doorways of 8 to 30 s each,
// at 20 to 20000 lux (even on a log scale), +-10 % noise. Many changes, for the replay.
Light errand(uint64_t seed = 5, double lengthS = 900);

}  // namespace alsbltest
