// The NDK looper calls over libutils' Looper. An ALooper* is the Looper object itself; the
// thread's own reference (held by Looper's thread-local slot) keeps it alive.
#include <android/looper.h>
#include <utils/Looper.h>

#include <time.h>

#include <atomic>
#include <cstdint>

#include "seams/sleep.h"

using android::Looper;
using android::sp;

namespace {

// libutils answers POLL_WAKE for a wait interrupted by a signal, and when the wake comes in
// the same poll as a descriptor or a callback it reports only those and the wake is gone.
// Loopers made by ALooper_prepare record each ALooper_wake, so that ALooper_pollOnce answers
// every wake exactly once, and nothing else as a wake.
class WakeLooper : public Looper {
public:
    explicit WakeLooper(bool allowNonCallbacks) : Looper(allowNonCallbacks) {}

    // Before Looper::wake(): a poll that picks up the wake's signal then finds the record.
    void markWake() { mWakePending.store(true); }
    bool takeWake() { return mWakePending.exchange(false); }

protected:
    ~WakeLooper() override = default;

private:
    std::atomic<bool> mWakePending{false};
};

Looper* toLooper(ALooper* looper) { return reinterpret_cast<Looper*>(looper); }
ALooper* toALooper(Looper* looper) { return reinterpret_cast<ALooper*>(looper); }

// A looper prepared elsewhere (Looper::prepare) has no record and keeps libutils' answers.
WakeLooper* ownLooper(Looper* looper) { return dynamic_cast<WakeLooper*>(looper); }

int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The end of a poll's wait, for resuming it with what is left.
class Deadline {
public:
    explicit Deadline(int timeoutMillis)
        : mTimeoutMillis(timeoutMillis),
          mEndNs(timeoutMillis > 0 ? nowNs() + int64_t{timeoutMillis} * 1000000 : 0) {}

    // Milliseconds left, rounded up so that a wait never ends early: negative without a limit,
    // 0 once the time is up.
    int remainingMillis() const {
        if (mTimeoutMillis <= 0) return mTimeoutMillis;
        const int64_t leftNs = mEndNs - nowNs();
        return leftNs > 0 ? static_cast<int>((leftNs + 999999) / 1000000) : 0;
    }

private:
    const int mTimeoutMillis;
    const int64_t mEndNs;
};

}  // namespace

extern "C" {

ALS_PLATFORM_API ALooper* ALooper_forThread() { return toALooper(Looper::getForThread().get()); }

ALS_PLATFORM_API ALooper* ALooper_prepare(int opts) {
    sp<Looper> looper = Looper::getForThread();
    if (looper == nullptr) {
        looper = new WakeLooper((opts & ALOOPER_PREPARE_ALLOW_NON_CALLBACKS) != 0);
        Looper::setForThread(looper);
    }
    return toALooper(looper.get());
}

ALS_PLATFORM_API void ALooper_acquire(ALooper* looper) { toLooper(looper)->incStrong(looper); }

ALS_PLATFORM_API void ALooper_release(ALooper* looper) { toLooper(looper)->decStrong(looper); }

ALS_PLATFORM_API int ALooper_pollOnce(int timeoutMillis, int* outFd, int* outEvents,
                                      void** outData) {
    const sp<Looper> looper = Looper::getForThread();
    if (looper == nullptr) return ALOOPER_POLL_ERROR;
    WakeLooper* own = ownLooper(looper.get());
    if (own == nullptr) return looper->pollOnce(timeoutMillis, outFd, outEvents, outData);

    // A wake that an earlier poll took in along with a descriptor or a callback.
    if (own->takeWake()) return ALOOPER_POLL_WAKE;
    const Deadline deadline(timeoutMillis);
    int wait = timeoutMillis;
    for (;;) {
        const int result = looper->pollOnce(wait, outFd, outEvents, outData);
        if (result != ALOOPER_POLL_WAKE || own->takeWake()) return result;
        // No wake on record: the wait was interrupted, or this was the signal of a wake that
        // was already answered. Either way, wait on for the time that is left.
        wait = deadline.remainingMillis();
        if (wait == 0) return ALOOPER_POLL_TIMEOUT;
    }
}

ALS_PLATFORM_API int ALooper_pollAll(int timeoutMillis, int* outFd, int* outEvents,
                                     void** outData) {
    // libutils' pollAll would call its own pollOnce and so miss the record of wakes.
    const Deadline deadline(timeoutMillis);
    int wait = timeoutMillis;
    for (;;) {
        const int result = ALooper_pollOnce(wait, outFd, outEvents, outData);
        if (result != ALOOPER_POLL_CALLBACK) return result;
        wait = deadline.remainingMillis();
        if (wait == 0 && timeoutMillis != 0) return ALOOPER_POLL_TIMEOUT;
    }
}

ALS_PLATFORM_API void ALooper_wake(ALooper* looper) {
    Looper* target = toLooper(looper);
    if (WakeLooper* own = ownLooper(target)) own->markWake();
    target->wake();
}

ALS_PLATFORM_API int ALooper_addFd(ALooper* looper, int fd, int ident, int events,
                                   ALooper_callbackFunc callback, void* data) {
    return toLooper(looper)->addFd(fd, ident, events, callback, data);
}

ALS_PLATFORM_API int ALooper_removeFd(ALooper* looper, int fd) {
    return toLooper(looper)->removeFd(fd);
}

}  // extern "C"
