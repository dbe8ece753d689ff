// Writes to a backlight over a simulated day: als-backlight's controller (averages, dead band,
// debounces, ramps) against a naive one that writes the curve's value for every reading, both
// fed the same levels of the simulated day with its noise (--source sim over 24 hours, at the
// program's default 5 readings a second, in whole lux as the library gives them), on the
// simulated clock: a pure computation, so a whole day takes well under a second.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Controller.h"
#include "LightSource.h"

namespace alsbench {
namespace {

constexpr double kDayS = 24 * 3600.0;
constexpr double kRateHz = 5.0;
// A common scale of laptop panels (acpi_video, many intel_backlight ones step as finely).
constexpr int kMaxBrightness = 255;
// Both start where a screen at the day's first light would be left.
constexpr int kStartBrightness = 128;
// The controller's first settle: its short window, a ramp, and some room.
constexpr double kFirstSettleS = 5.0;

struct Counts {
    uint64_t readings = 0;
    uint64_t controllerWrites = 0;
    uint64_t naiveWrites = 0;
    uint64_t controllerRamps = 0;  // runs of writes with no gap over 0.1 s
    int controllerFinal = 0;
    int naiveFinal = 0;
    double meanGapPercent = 0;  // |controller - naive| over the readings, in % of the scale
    double maxGapPercent = 0;   // after the first settle
};

bool runDay(Counts* counts, std::string* error) {
    alsbl::ControllerSettings settings;
    if (alsbl::BrightnessCurve::parse(alsbl::kDefaultCurve, &settings.curve, error) != 0) {
        return false;
    }
    alslight::SourceSettings sourceSettings;
    sourceSettings.dayLengthS = kDayS;
    std::unique_ptr<alslight::LightSource> source;
    if (alslight::makeLightSource("sim", sourceSettings, &source, error) != 0) return false;

    alsbl::BrightnessController controller(settings, kMaxBrightness, kStartBrightness);
    int held = kStartBrightness;
    int naive = kStartBrightness;
    double lastWriteS = -1e300;
    double gapSum = 0;
    // Each step the controller asks for, at its own time; false when it asks for the same
    // time again, which would never end.
    double lastDueS = -1;
    const auto pollDue = [&](double dueS) {
        if (dueS <= lastDueS) return false;
        lastDueS = dueS;
        return true;
    };
    const auto poll = [&](double timeS) {
        const std::optional<int> value = controller.poll(timeS);
        if (!value) return;
        ++counts->controllerWrites;
        if (timeS - lastWriteS > 0.1) ++counts->controllerRamps;
        lastWriteS = timeS;
        held = *value;
        controller.confirmWrite(*value);
    };
    const uint64_t samples = static_cast<uint64_t>(kDayS * kRateHz);
    for (uint64_t index = 0; index < samples; ++index) {
        const double sampleS = static_cast<double>(index) / kRateHz;
        // Every step the controller asks for before this reading, at its own time.
        for (double dueS = controller.nextDueS(); dueS < sampleS; dueS = controller.nextDueS()) {
            if (!pollDue(dueS)) {
                *error = "the controller asked for the same time twice";
                return false;
            }
            poll(dueS);
        }
        double lux = 0;
        std::string fault;
        if (source->sample(index, sampleS, &lux, &fault) != alslight::LightSource::kLevel) {
            *error = "the simulated day ended early";
            return false;
        }
        const int whole = static_cast<int>(std::lround(lux));
        ++counts->readings;
        controller.addLux(sampleS, whole);
        poll(sampleS);
        const int curveValue = alsbl::percentToRaw(settings.curve.percentAt(whole), kMaxBrightness);
        if (curveValue != naive) {
            naive = curveValue;
            ++counts->naiveWrites;
        }
        const double gap = 100.0 * std::abs(held - naive) / kMaxBrightness;
        gapSum += gap;
        // The naive one jumps at the first reading; the first settle takes a window and a ramp.
        if (sampleS >= kFirstSettleS) counts->maxGapPercent = std::max(counts->maxGapPercent, gap);
    }
    // The last change is seen through to its end.
    while (controller.rampActive()) {
        const double dueS = controller.nextDueS();
        if (!pollDue(dueS)) {
            *error = "the controller asked for the same time twice";
            return false;
        }
        poll(dueS);
    }
    counts->controllerFinal = held;
    counts->naiveFinal = naive;
    counts->meanGapPercent = gapSum / static_cast<double>(counts->readings);
    return true;
}

void BM_BacklightWrites(benchmark::State& state) {
    for (auto _ : state) {
        const int64_t start = nowNs();
        Counts counts;
        std::string error;
        if (!runDay(&counts, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const double hours = kDayS / 3600.0;
        state.counters["controller_writes_per_hour"] =
                static_cast<double>(counts.controllerWrites) / hours;
        state.counters["naive_writes_per_hour"] = static_cast<double>(counts.naiveWrites) / hours;
        state.counters["controller_ramps"] = static_cast<double>(counts.controllerRamps);
        state.counters["controller_final"] = counts.controllerFinal;
        state.counters["naive_final"] = counts.naiveFinal;
        state.counters["max_brightness"] = kMaxBrightness;
        state.counters["readings"] = static_cast<double>(counts.readings);
        state.counters["hours"] = hours;
        state.counters["mean_gap_percent"] = counts.meanGapPercent;
        state.counters["max_gap_percent"] = counts.maxGapPercent;
        state.SetIterationTime(static_cast<double>(nowNs() - start) * 1e-9);
    }
}

}  // namespace

BENCHMARK(BM_BacklightWrites)->Name("backlight")->Iterations(1)->UseManualTime();

}  // namespace alsbench
