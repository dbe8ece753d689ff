// Waits of the library, routed through one seam so that a host can observe them.
#pragma once

#include <cstdint>

#define ALS_PLATFORM_API __attribute__((visibility("default")))

extern "C" {

// Blocks the calling thread for `us` microseconds, or hands the wait to the installed hook.
// Callable from any thread.
ALS_PLATFORM_API int platform_usleep(uint32_t us);

// Blocks the calling thread for `seconds` seconds, or hands the wait to the installed hook.
ALS_PLATFORM_API unsigned platform_sleep(unsigned seconds);

// A hook receives every wait asked for, in microseconds, instead of the real sleep.
typedef void (*platform_sleep_hook)(uint64_t requestedUs, void* cookie);

// Installs (or, with null, removes) the hook. Not meant to race with waits in progress.
ALS_PLATFORM_API void platform_set_sleep_hook(platform_sleep_hook hook, void* cookie);

}  // extern "C"
