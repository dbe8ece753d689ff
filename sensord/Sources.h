// The light sources the daemon can sample, by the name --source takes.
#pragma once

#include <memory>
#include <string>

#include "LightSource.h"

namespace alsd {

struct SourceOptions {
    double simDayS = 60.0;  // sim: the length of its day
    double traceSpeed = 1.0;
    std::string iioRoot = "/sys/bus/iio/devices";
};

// Builds the source that `sourceName` names (sim, trace:FILE, iio[:DEVICE], const:LUX): 0, or -1
// with a one-line *error.
int makeSource(const std::string& sourceName, const SourceOptions& options,
               std::unique_ptr<alslight::LightSource>* source, std::string* error);

// Builds trace:`name` from `fd`, the trace file opened by someone else (not closed here): 0, or
// -1 with a one-line *error.
int makeTraceSourceFrom(int fd, const std::string& name, const SourceOptions& options,
                        std::unique_ptr<alslight::LightSource>* source, std::string* error);

// makeTraceSourceFrom in two steps, for a reader that reads on one thread and parses on
// another: the bytes of the file behind `fd` (not closed here), then the trace they hold.
int readTrace(int fd, const std::string& name, std::string* text, std::string* error);
int makeTraceSourceFromText(const std::string& text, const std::string& name,
                            const SourceOptions& options,
                            std::unique_ptr<alslight::LightSource>* source, std::string* error);

// Parses a level as const:LUX takes it: 0, or -1 with a one-line *error.
int parseLux(const std::string& text, double* lux, std::string* error);

}  // namespace alsd
