// Prints a scenario's run of the controller as rows of the program's CSV with the columns that
// scripts/plot-backlight draws (the long average, the band and the events besides):
//   als_backlight_scenario_csv tv-room|learning > run.csv
// or the light of one as a trace (time_ms,lux, one row per level at 5 a second) for the program
// to replay, as the plots in docs/ are made:
//   als_backlight_scenario_csv trace tv-room|walk|errand|learning > trace.csv
#include <cmath>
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
alsbltest::Light learningLight();

void learning(Harness* h) {
    const alsbltest::Light light = learningLight();
    h->run(30, 5, light);
    h->userWrites(900);
    h->run(90, 5, light);
    h->userWrites(100);
    h->run(280, 5, light);
}

// The light of the learning scenario: 90 % chosen at 1000 lux, 10 % at 50 lux, then each again.
alsbltest::Light learningLight() {
    return alsbltest::wholeLux(
            [steps = alsbltest::steps({{0, 1000}, {60, 50}, {130, 1000}, {200, 50}}),
             noise = alsbltest::noisy(1, 0.05, 9, 5)](double t) { return steps(t) * noise(t); });
}

int printTrace(const std::string& name) {
    struct Named {
        const char* name;
        alsbltest::Light light;
        double lengthS;
    };
    const Named lights[] = {
            {"tv-room", alsbltest::tvRoom(), 600},
            {"walk", alsbltest::walk(), 180},
            {"errand", alsbltest::errand(), 900},
            {"learning", learningLight(), 280},
    };
    for (const Named& n : lights) {
        if (name != n.name) continue;
        std::printf("time_ms,lux\n");
        for (long i = 0; i <= std::lround(n.lengthS * 5); ++i) {
            std::printf("%ld,%.0f\n", i * 200, n.light(i / 5.0));
        }
        return 0;
    }
    std::fprintf(stderr, "no trace %s: tv-room, walk, errand or learning\n", name.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "trace") == 0) return printTrace(argv[2]);
    const bool tv = argc == 2 && std::strcmp(argv[1], "tv-room") == 0;
    const bool learn = argc == 2 && std::strcmp(argv[1], "learning") == 0;
    if (!tv && !learn) {
        std::fprintf(stderr,
                     "usage: als_backlight_scenario_csv tv-room|learning\n"
                     "       als_backlight_scenario_csv trace tv-room|walk|errand|learning\n");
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
