#include "seams/sleep.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Installed by a host before the waits it observes; read by any waiting thread.
std::atomic<platform_sleep_hook> sHook{nullptr};
std::atomic<void*> sCookie{nullptr};

// The calling thread's own.
thread_local platform_give_up_check tCheck = nullptr;
thread_local void* tCheckCookie = nullptr;

// Waits that may be given up sleep on one condition variable, which a recheck broadcasts.
std::mutex sWaitLock;
std::condition_variable sWaitCond;  // with sWaitLock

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

void platform_set_give_up_check(platform_give_up_check check, void* cookie) {
    tCheck = check;
    tCheckCookie = check != nullptr ? cookie : nullptr;
}

int platform_giving_up(void) { return tCheck != nullptr && tCheck(tCheckCookie) != 0 ? 1 : 0; }

int platform_usleep_unless_given_up(uint32_t us) {
    if (platform_giving_up()) return -ECANCELED;
    if (platform_sleep_hook hook = sHook.load(std::memory_order_acquire)) {
        hook(us, sCookie.load(std::memory_order_acquire));
        return platform_giving_up() ? -ECANCELED : 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    std::unique_lock<std::mutex> lock(sWaitLock);
    for (;;) {
        // Looked at with the lock held, so that a recheck that comes after the look is not
        // missed: it needs the lock to broadcast.
        if (platform_giving_up()) return -ECANCELED;
        if (sWaitCond.wait_until(lock, deadline) == std::cv_status::timeout) {
            return platform_giving_up() ? -ECANCELED : 0;
        }
    }
}

void platform_recheck_waits(void) {
    // Taken and let go first: a waiter between its look and its wait holds the lock, so the
    // broadcast cannot come before that waiter waits.
    { std::lock_guard<std::mutex> lock(sWaitLock); }
    sWaitCond.notify_all();
}

}  // extern "C"
