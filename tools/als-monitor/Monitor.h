// A run of als-monitor: the library, the hosted sensor service, the light source, and the
// threads that feed, read and steer them.
#pragma once

#include <memory>

#include "LightSource.h"
#include "Options.h"

namespace alsmon {

// Runs until the count, the duration or the source ends, or a stop signal. Returns the exit
// status: 0 after a run (the summary printed), 1 when the library or the source failed.
// With options.service set there is no source (null) and no hosted service: the library
// reads from the daemon that ALS_SENSOR_SERVICE names.
int runMonitor(const Options& options, std::unique_ptr<alslight::LightSource> source);

}  // namespace alsmon
