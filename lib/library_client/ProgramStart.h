// What the programs that read the library do before their run: the stop signals blocked first
// of all, then, once their options are parsed, the light to read: the sensor daemon's, or a
// light source sampled into a service they host.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CommandLine.h"
#include "LightSource.h"

namespace alsclient {

// A line of `program`'s on stderr, "PROGRAM: " and the formatted text (cut at 511 bytes).
void sayAs(const char* program, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Blocks the stop signals (blockStopSignals) as the first thing `program` does, so that a stop
// asked for at any later moment ends the run in order: 0, or 1 once it has said why.
int blockStopSignalsOf(const char* program);

// Runs `run` with the light: with `service` set, as a client of the daemon there (given to the
// library as ALS_SENSOR_SERVICE, before any thread starts) and no source; else with the source
// `sourceName` names, made with `settings`. run's status, or 1 when the environment cannot be
// set, 2 when the source cannot be made; either said in a line of `program`'s. Main thread,
// before any other.
int runWithLight(const char* program, const std::string& service, const std::string& sourceName,
                 const alslight::SourceSettings& settings,
                 const std::function<int(std::unique_ptr<alslight::LightSource>)>& run);

// A program's main: the stop signals blocked, the options parsed (`parse` as each program's
// parseOptions), the light made (`settingsOf` the options' source settings), then
// `run(options, source)`; its exit status.
template <typename Options, typename Parse, typename SettingsOf, typename Run>
int runProgram(const char* program, int argc, char** argv, Parse parse, SettingsOf settingsOf,
               Run run) {
    if (blockStopSignalsOf(program) != 0) return 1;
    Options options;
    std::string text;
    const int exitStatus = alscli::exitStatusFor(parse(argc, argv, &options, &text), program, text);
    if (exitStatus >= 0) return exitStatus;
    return runWithLight(program, options.service, options.source, settingsOf(options),
                        [&](std::unique_ptr<alslight::LightSource> source) {
                            return run(options, std::move(source));
                        });
}

}  // namespace alsclient
