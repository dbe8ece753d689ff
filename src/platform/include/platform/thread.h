// Thread creation, through one seam so that its failure can be shown.
#pragma once

#include <pthread.h>

#include "platform/sleep.h"

extern "C" {

// pthread_create, unless a failure was armed: then returns that error and starts nothing.
ALS_PLATFORM_API int platform_thread_create(pthread_t* thread, const pthread_attr_t* attr,
                                            void* (*entry)(void*), void* arg);

// Arms the next `count` creations to fail with `error` (e.g. EAGAIN); 0 disarms.
ALS_PLATFORM_API void platform_fail_thread_creation(int count, int error);

}  // extern "C"
