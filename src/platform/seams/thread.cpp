/*
 * Starts pthreads through a wrapper that runs an exit hook once the entry returns, and can first
 * make a set number of creations fail with a chosen error.
 */
#include "seams/thread.h"

#include <cerrno>

#include <atomic>
#include <mutex>
#include <new>

namespace {

std::mutex sLock;
int sFailuresLeft = 0;  // guarded by sLock
int sFailureError = 0;  // guarded by sLock
std::atomic<void (*)()> sExitHook{nullptr};

struct Start {
    void* (*entry)(void*);
    void* arg;
};

void* startThread(void* start) {
    const Start s = *static_cast<Start*>(start);
    // Freed before the entry runs, because an entry that ends in pthread_exit never returns here;
    // the hook is skipped then too.
    delete static_cast<Start*>(start);
    void* const result = s.entry(s.arg);
    if (void (*hook)() = sExitHook.load()) hook();
    return result;
}

}  // namespace

extern "C" {

int platform_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                           void* arg) {
    {
        std::lock_guard<std::mutex> lock(sLock);
        if (sFailuresLeft > 0) {
            --sFailuresLeft;
            return sFailureError;
        }
    }
    Start* start = new (std::nothrow) Start{entry, arg};
    if (start == nullptr) return ENOMEM;
    const int error = pthread_create(thread, attr, startThread, start);
    // No thread started to take ownership of the block, so it is freed here.
    if (error != 0) delete start;
    return error;
}

void platform_fail_thread_creation(int count, int error) {
    std::lock_guard<std::mutex> lock(sLock);
    sFailuresLeft = count;
    sFailureError = error;
}

void platform_set_thread_exit_hook(void (*hook)()) { sExitHook.store(hook); }

}  // extern "C"
