/*
 * Hands thread creation to pthread_create, unless failures are pending: then it returns the set
 * error and starts nothing.
 */
#include "platform/thread.h"

#include <mutex>

namespace {

std::mutex sLock;
int sFailuresLeft = 0;  // guarded by sLock
int sFailureError = 0;  // guarded by sLock

}  // namespace

extern "C" {

int platform_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*entry)(void*),
                           void* arg) {
    {
        std::lock_guard<std::mutex> lock(sLock);
        // With a count of 2, two calls fail and the third creates a thread; zero or less fails
        // none.
        if (sFailuresLeft > 0) {
            --sFailuresLeft;
            return sFailureError;
        }
    }
    return pthread_create(thread, attr, entry, arg);
}

void platform_fail_thread_creation(int count, int error) {
    std::lock_guard<std::mutex> lock(sLock);
    sFailuresLeft = count;
    sFailureError = error;
}

}  // extern "C"
