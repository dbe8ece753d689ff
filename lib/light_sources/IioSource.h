// What the iio source offers besides makeIioSource: a seam for its attribute reads.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace alslight {

// The pread(2) through which the iio source reads every attribute (at offset 0, from files it
// keeps open), so that tests can count reads and give errors that a fake sysfs tree cannot.
using IioReadCall = ssize_t (*)(int fd, void* buffer, size_t size, off_t offset);

// Installs `call` (nullptr: pread(2) again) and returns the one it replaces. Not for use while
// another thread samples an iio source.
IioReadCall setIioReadCall(IioReadCall call);

// The type of the file system an attribute file is on (as fstatfs(2) gives f_type), by which
// the iio source tells sysfs from other trees, so that tests can have a tree say it is sysfs
// as stand-ins for it do. Installs `call` (nullptr: fstatfs(2) again) and returns the one it
// replaces; for files opened from then on.
using IioFileSystemCall = long (*)(int fd);
IioFileSystemCall setIioFileSystemCall(IioFileSystemCall call);

}  // namespace alslight
