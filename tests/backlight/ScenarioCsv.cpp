// Prints a scenario's run of the controller as rows of the program's CSV with the columns that
// scripts/plot-backlight draws (the long average, the band and the events besides), for the
// plots in docs/: als_backlight_scenario_csv tv-room|learning > run.csv
#include <cstdio>
#include <cstring>
#include <string>

#include "ControllerHarness.h"
#include "Traces.h"

namespace {

using alsbltest::Harness;

alsbl::ControllerSettings defaults() {
    alsbl::ControllerSettings settings;
    std::string error;
    alsbl::BrightnessCurve::parse(alsbl::kDefaultCurve, &settings.curve, &error);
    return settings;
}

// A television in a dark room for 10 minutes, on a backlight of 255 steps.
void tvRoom(Harness* h) { h->run(600, 5, alsbltest::tvRoom()); }

// Two presses in two lights, then each light again, on a backlight of 1000 steps: 90 % chosen
// at 1000 lux, 10 % at 50 lux.
void learning(Harness* h) {
    const alsbltest::Light light = alsbltest::wholeLux(
            [steps = alsbltest::steps({{0, 1000}, {60, 50}, {130, 1000}, {200, 50}}),
             noise = alsbltest::noisy(1, 0.05, 9, 5)](double t) { return steps(t) * noise(t); });
    h->run(30, 5, light);
    h->userWrites(900);
    h->run(90, 5, light);
    h->userWrites(100);
    h->run(280, 5, light);
}

}  // namespace

int main(int argc, char** argv) {
    const bool tv = argc == 2 && std::strcmp(argv[1], "tv-room") == 0;
    const bool learn = argc == 2 && std::strcmp(argv[1], "learning") == 0;
    if (!tv && !learn) {
        std::fprintf(stderr, "usage: als_backlight_scenario_csv tv-room|learning\n");
        return 2;
    }
    Harness h(defaults(), tv ? 255 : 1000, tv ? 20 : 400);
    h.keepRows();
    if (tv) {
        tvRoom(&h);
    } else {
        learning(&h);
    }
    std::printf("time_s,lux,smoothed_lux,target,written,long_lux,band_low,band_high,events\n");
    for (const alsbltest::RowSeen& r : h.rows()) {
        std::printf("%.3f,%.0f,%.1f,%d,%d,%.1f,%.1f,%.1f,%s\n", r.timeS, r.lux, r.shortLux,
                    r.target, r.written, r.longLux, r.bandLowLux, r.bandHighLux, r.events.c_str());
    }
    return 0;
}
