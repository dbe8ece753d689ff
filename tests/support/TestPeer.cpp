/*
 * Copies fields out of a NativeLightSensor, or writes them, under the mutex that covers them:
 * mStatusLock for the thread's state, mDataLock for the reading and its flags. The locked getters
 * release the mutex before they return, so an answer is a snapshot that a running worker may have
 * changed since, and two calls in a row do not describe one moment.
 */
#include "TestPeer.h"

int32_t NativeLightSensorTestPeer::status() const {
    pthread_mutex_lock(&mSensor->mStatusLock);
    const int32_t status = mSensor->mThreadStatus;
    pthread_mutex_unlock(&mSensor->mStatusLock);
    return status;
}

bool NativeLightSensorTestPeer::threadRunning() const {
    pthread_mutex_lock(&mSensor->mStatusLock);
    const bool running = mSensor->mThreadRunning != 0;
    pthread_mutex_unlock(&mSensor->mStatusLock);
    return running;
}

bool NativeLightSensorTestPeer::workerActive() const {
    pthread_mutex_lock(&mSensor->mStatusLock);
    const bool active = mSensor->workerActiveLocked();
    pthread_mutex_unlock(&mSensor->mStatusLock);
    return active;
}

int32_t NativeLightSensorTestPeer::value() const {
    pthread_mutex_lock(&mSensor->mDataLock);
    const int32_t value = mSensor->mALSValue;
    pthread_mutex_unlock(&mSensor->mDataLock);
    return value;
}

bool NativeLightSensorTestPeer::dataReady() const {
    pthread_mutex_lock(&mSensor->mDataLock);
    const bool ready = mSensor->mDataReady != 0;
    pthread_mutex_unlock(&mSensor->mDataLock);
    return ready;
}

bool NativeLightSensorTestPeer::looperHalt() const {
    pthread_mutex_lock(&mSensor->mDataLock);
    const bool halt = mSensor->mLooperHalt != 0;
    pthread_mutex_unlock(&mSensor->mDataLock);
    return halt;
}

// Value and flag change within one hold of mDataLock, so a reader that takes the lock cannot find
// the flag raised beside the old value. With two readers blocked, one signal need not wake both.
void NativeLightSensorTestPeer::publish(int32_t value) {
    pthread_mutex_lock(&mSensor->mDataLock);
    mSensor->mALSValue = value;
    mSensor->mDataReady = 1;
    pthread_cond_signal(&mSensor->mDataCond);
    pthread_mutex_unlock(&mSensor->mDataLock);
}

void NativeLightSensorTestPeer::setStatus(int32_t status) {
    pthread_mutex_lock(&mSensor->mStatusLock);
    // Atomic as the library's own writes are: a worker may read it without the lock.
    __atomic_store_n(&mSensor->mThreadStatus, status, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&mSensor->mStatusLock);
}

// Takes no lock, so call it while no other thread writes these fields. Callers tell the entries
// apart by position alone.
std::vector<int64_t> NativeLightSensorTestPeer::baseFields() const {
    return {mSensor->mDebug,         mSensor->mReservedFlag0, mSensor->mReservedWord0,
            mSensor->mReservedWord1, mSensor->mReservedFlag1, mSensor->mReservedFlag2};
}
