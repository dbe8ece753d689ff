#include "platform/sleep.h"

#include <unistd.h>

#include <atomic>

namespace {

// Installed by a host before the waits it observes; read by any waiting thread.
std::atomic<platform_sleep_hook> sHook{nullptr};
std::atomic<void*> sCookie{nullptr};

}  // namespace

extern "C" {

int platform_usleep(uint32_t us) {
    if (platform_sleep_hook hook = sHook.load(std::memory_order_acquire)) {
        hook(us, sCookie.load(std::memory_order_acquire));
        return 0;
    }
    return ::usleep(us);
}

unsigned platform_sleep(unsigned seconds) {
    if (platform_sleep_hook hook = sHook.load(std::memory_order_acquire)) {
        hook(uint64_t{seconds} * 1000000u, sCookie.load(std::memory_order_acquire));
        return 0;
    }
    return ::sleep(seconds);
}

void platform_set_sleep_hook(platform_sleep_hook hook, void* cookie) {
    sCookie.store(cookie, std::memory_order_release);
    sHook.store(hook, std::memory_order_release);
}

}  // extern "C"
