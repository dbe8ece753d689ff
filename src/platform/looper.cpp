// The NDK looper calls over libutils' Looper. An ALooper* is the Looper object itself; the
// thread's own reference (held by Looper's thread-local slot) keeps it alive.
#include <android/looper.h>
#include <utils/Looper.h>

#include "platform/sleep.h"

using android::Looper;
using android::sp;

namespace {

Looper* toLooper(ALooper* looper) { return reinterpret_cast<Looper*>(looper); }
ALooper* toALooper(Looper* looper) { return reinterpret_cast<ALooper*>(looper); }

}  // namespace

extern "C" {

ALS_PLATFORM_API ALooper* ALooper_forThread() { return toALooper(Looper::getForThread().get()); }

ALS_PLATFORM_API ALooper* ALooper_prepare(int opts) {
    return toALooper(Looper::prepare(opts).get());
}

ALS_PLATFORM_API void ALooper_acquire(ALooper* looper) { toLooper(looper)->incStrong(looper); }

ALS_PLATFORM_API void ALooper_release(ALooper* looper) { toLooper(looper)->decStrong(looper); }

ALS_PLATFORM_API int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents,
                                      void** outData) {
    const sp<Looper> looper = Looper::getForThread();
    if (looper == nullptr) return ALOOPER_POLL_ERROR;
    return looper->pollOnce(timeoutMillis, outFd, outEvents, outData);
}

ALS_PLATFORM_API int ALooper_pollAll(int timeoutMillis, int* outFd, int* outEvents,
                                     void** outData) {
    const sp<Looper> looper = Looper::getForThread();
    if (looper == nullptr) return ALOOPER_POLL_ERROR;
    return looper->pollAll(timeoutMillis, outFd, outEvents, outData);
}

ALS_PLATFORM_API void ALooper_wake(ALooper* looper) { toLooper(looper)->wake(); }

ALS_PLATFORM_API int ALooper_addFd(ALooper* looper, int fd, int ident, int events,
                                   ALooper_callbackFunc callback, void* data) {
    return toLooper(looper)->addFd(fd, ident, events, callback, data);
}

ALS_PLATFORM_API int ALooper_removeFd(ALooper* looper, int fd) {
    return toLooper(looper)->removeFd(fd);
}

}  // extern "C"
