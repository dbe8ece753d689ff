// What the iio source offers besides makeIioSource: a seam for its attribute reads.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace alsmon {

// The read(2) through which the iio source reads every attribute, so that tests can count
// reads and give errors that a fake sysfs tree cannot.
using IioReadCall = ssize_t (*)(int fd, void* buffer, size_t size);

// Installs `call` (nullptr: read(2) again) and returns the one it replaces. Not for use while
// another thread samples an iio source.
IioReadCall setIioReadCall(IioReadCall call);

}  // namespace alsmon
