// Where the daemon's lines go, for every part of it that writes one.
#pragma once

#include <functional>
#include <string>

namespace alsd {

// One line per call, without its newline. Called from whichever thread writes the line; the
// sink serializes as it needs to.
using LogSink = std::function<void(const std::string&)>;

}  // namespace alsd
