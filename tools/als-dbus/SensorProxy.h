// A run of als-dbus: the library, fed from the sensor daemon or a source hosted here, served on
// the bus as the light part of the interface that desktops read light from.
#pragma once

#include <memory>

#include "LightSource.h"
#include "Options.h"

namespace alsdbus {

// Runs until a stop signal, the end of a hosted source or a failure. Returns the exit status:
// 0 after a stop or the end of the source, 1 when the name is taken (without --wait-name) or
// the bus, the library or the source failed. `source` is null for a client of the daemon.
int runSensorProxy(const Options& options, std::unique_ptr<alslight::LightSource> source);

}  // namespace alsdbus
