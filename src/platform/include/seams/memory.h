// Allocations of the library that a test may make fail, through one seam.
#pragma once

#include <cstddef>

#include "platform/api.h"

extern "C" {

// malloc, unless a failure was armed: then returns null and allocates nothing.
ALS_PLATFORM_API void* platform_malloc(size_t size);

// Arms the next `count` allocations through platform_malloc to fail; 0 disarms.
ALS_PLATFORM_API void platform_fail_allocations(int count);

}  // extern "C"
