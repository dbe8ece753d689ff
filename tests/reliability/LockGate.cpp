#include "LockGate.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

// glibc's own entry point, called directly so that the interposed one does not recurse; it
// is exported under its first version only.
extern "C" int alsRealMutexLock(pthread_mutex_t* mutex);
#if defined(__aarch64__)
__asm__(".symver alsRealMutexLock,__pthread_mutex_lock@GLIBC_2.17");
#elif defined(__x86_64__)
__asm__(".symver alsRealMutexLock,__pthread_mutex_lock@GLIBC_2.2.5");
#else
#error "the first glibc version of __pthread_mutex_lock on this architecture is not known"
#endif

namespace alsrel {

namespace {

constexpr int kGates = 8;

// Plain atomics only: a mutex here would come back through the interposed lock.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
};
Slot sSlots[kGates];

thread_local Slot* tSlot = nullptr;
thread_local int tCallsLeft = 0;

}  // namespace

LockGate* LockGate::armHere(int nth) {
    for (Slot& slot : sSlots) {
        bool expected = false;
        if (slot.used.compare_exchange_strong(expected, true)) {
            slot.reached.store(false);
            slot.open.store(false);
            tSlot = &slot;
            tCallsLeft = nth;
            return reinterpret_cast<LockGate*>(&slot);
        }
    }
    return nullptr;
}

void LockGate::disarmHere() {
    Slot* slot = tSlot;
    tSlot = nullptr;
    if (slot != nullptr) slot->used.store(false);
}

bool LockGate::reached() const { return reinterpret_cast<const Slot*>(this)->reached.load(); }

void LockGate::open() {
    Slot* slot = reinterpret_cast<Slot*>(this);
    slot->open.store(true);
    slot->used.store(false);
}

}  // namespace alsrel

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using alsrel::tCallsLeft;
    using alsrel::tSlot;
    if (tSlot != nullptr && --tCallsLeft == 0) {
        alsrel::Slot* slot = tSlot;
        tSlot = nullptr;
        slot->reached.store(true);
        const timespec pause{0, 100000};
        while (!slot->open.load()) nanosleep(&pause, nullptr);
    }
    return alsRealMutexLock(mutex);
}
