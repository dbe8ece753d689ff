// A run of als-backlight: the library, the hosted sensor service or the daemon's socket, the
// backlight, and the threads that feed, read and steer them.
#pragma once

#include <memory>

#include "LightSource.h"
#include "Options.h"

namespace alsbl {

// Runs until stopped, the duration, or the end of the source. Returns the exit status: 0
// after a run, 1 when the backlight, the library or the source failed. `source` is null for a
// client of the daemon.
int runBacklight(const Options& options, std::unique_ptr<alslight::LightSource> source);

}  // namespace alsbl
