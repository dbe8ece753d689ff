// The run state's one reader outside mStatusLock.
#pragma once

#include <cstdint>

namespace als {

// mThreadStatus is written and read under mStatusLock, but for one reader: the worker, inside
// the sensor service client and holding its lock, asks whether the state still wants it
// waiting for a place in a full service (Worker.cpp), and may take no second lock for that.
// Every write is atomic for it; reads under the lock need not be.
inline void setStatusLocked(int32_t* status, int32_t value) {
    __atomic_store_n(status, value, __ATOMIC_RELEASE);
}
inline int32_t statusNow(const int32_t* status) {
    return __atomic_load_n(status, __ATOMIC_ACQUIRE);
}

}  // namespace als
