// A seam: the waits of the library, routed through one place so that a host (a test, a
// benchmark) can observe them or make them pass at once.
#pragma once

#include <cstdint>

#include "platform/api.h"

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

// Some waits are a thread's own choice, not a retry its callers asked for, and its owner may
// want them given up: a check answers non-zero when the thread is to give them up. It must
// not block nor take a lock that the thread may hold where it waits.
typedef int (*platform_give_up_check)(void* cookie);

// Registers the check for the calling thread (null removes it). Calling thread only.
ALS_PLATFORM_API void platform_set_give_up_check(platform_give_up_check check, void* cookie);

// Whether the calling thread's check says to give up now (0 without a check).
ALS_PLATFORM_API int platform_giving_up(void);

// Waits as platform_usleep does, through the hook when one is installed, unless the calling
// thread's check says to give up: before the wait, whenever platform_recheck_waits is called
// during it, and after it. 0 once the whole wait has passed, -ECANCELED when given up.
ALS_PLATFORM_API int platform_usleep_unless_given_up(uint32_t us);

// Makes every thread in platform_usleep_unless_given_up consult its check again: an owner
// calls it once the answer may have changed. Any thread; never blocks for long.
ALS_PLATFORM_API void platform_recheck_waits(void);

}  // extern "C"
