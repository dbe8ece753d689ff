// Thread creation, through one seam so that its failure, and a thread's slow end, can be shown.
#pragma once

#include <pthread.h>

#include "platform/api.h"

extern "C" {

// pthread_create, unless a failure was armed: then returns that error and starts nothing.
ALS_PLATFORM_API int platform_thread_create(pthread_t* thread, const pthread_attr_t* attr,
                                            void* (*entry)(void*), void* arg);

// Arms the next `count` creations to fail with `error` (e.g. EAGAIN); 0 disarms.
ALS_PLATFORM_API void platform_fail_thread_creation(int count, int error);

// Threads started by platform_thread_create call `hook` once their entry function has
// returned, just before they end: a test holds a thread there to stand for a slow teardown.
// Null (the default) removes it.
ALS_PLATFORM_API void platform_set_thread_exit_hook(void (*hook)());

}  // extern "C"
