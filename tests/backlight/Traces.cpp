/*
 * Builds light levels as functions of time in seconds that keep no state between calls, so times
 * may be asked for in any order. Scene lists are drawn once, when the light is made; picking the
 * scene, applying its noise and rounding last happen at each call.
 */
#include "Traces.h"

#include <cmath>
#include <memory>

#include "ControllerHarness.h"

namespace alsbltest {

namespace {

struct Scene {
    double fromS;
    double lux;
};

// Scenes of `minS` to `maxS` each, at `lowLux` to `highLux` even on a log scale, over
// `lengthS`; the last one runs on past it.
std::shared_ptr<std::vector<Scene>> scenes(uint64_t seed, double lengthS, double minS, double maxS,
                                           double lowLux, double highLux) {
    auto out = std::make_shared<std::vector<Scene>>();
    double t = 0;
    for (uint64_t i = 0; t < lengthS; ++i) {
        // noise() is within [1 - s, 1 + s]: spread 1 gives [0, 2], halved to [0, 1].
        const double a = noise(seed, 2 * i, 1.0) / 2;
        // Even and odd indexes keep length and level draws apart. For 5 to 60 lux, b = 0.5 gives 5
        // * sqrt(12), about 17.3 lux.
        const double b = noise(seed, 2 * i + 1, 1.0) / 2;
        out->push_back({t, lowLux * std::pow(highLux / lowLux, b)});
        // As a may be 0, minS must be above 0 for the loop to end.
        t += minS + (maxS - minS) * a;
    }
    return out;
}

Light sceneLight(std::shared_ptr<std::vector<Scene>> list, uint64_t seed, double spread,
                 double rateHz) {
    return [list, seed, spread, rateHz](double t) {
        size_t at = 0;
        while (at + 1 < list->size() && (*list)[at + 1].fromS <= t + 1e-9) ++at;
        // At 5 Hz, times from 0.1 s up to 0.3 s round to draw 1.
        return (*list)[at].lux * noise(seed, std::lround(t * rateHz), spread);
    };
}

}  // namespace

Light wholeLux(Light light) {
    return [light](double t) { return std::round(light(t)); };
}

Light noisy(double lux, double spread, uint64_t seed, double rateHz) {
    return [=](double t) { return lux * noise(seed, std::lround(t * rateHz), spread); };
}

Light steps(std::vector<std::pair<double, double>> fromAndLux) {
    return [fromAndLux](double t) {
        // The list must not be empty; its first level also holds before its first time. The last
        // match wins, so times must ascend.
        double lux = fromAndLux.front().second;
        for (const auto& [fromS, level] : fromAndLux) {
            if (t >= fromS - 1e-9) lux = level;
        }
        return lux;
    };
}

Light tvRoom(uint64_t seed, double lengthS) {
    // The offset seed gives the flicker draws of its own, apart from those that shaped the scenes.
    return wholeLux(sceneLight(scenes(seed, lengthS, 1.5, 12, 5, 60), seed + 100, 0.10, 5));
}

Light walk() {
    const Light sun = noisy(20000, 0.05, 21, 5);
    const Light corridor = noisy(80, 0.05, 22, 5);
    return wholeLux(
            [sun, corridor](double t) { return t >= 60 && t < 120 ? corridor(t) : sun(t); });
}

Light errand(uint64_t seed, double lengthS) {
    return wholeLux(sceneLight(scenes(seed, lengthS, 8, 30, 20, 20000), seed + 100, 0.10, 5));
}

}  // namespace alsbltest
