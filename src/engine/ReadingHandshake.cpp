// Hands light values from the worker to client threads: one slot, no queue of values.
#include "Log.h"
#include "NativeLightSensor.h"

int NativeLightSensor::ALSReadSensor() {
    pthread_mutex_lock(&mDataLock);
    const int32_t cached = mALSValue;
    const uint32_t forcedWakesSeen = mForcedWakes;
    pthread_mutex_unlock(&mDataLock);

    // The start count goes with the state: a worker that this read sees running is counted
    // here, even before it has run a single step.
    pthread_mutex_lock(&mStatusLock);
    const int32_t status = mThreadStatus;
    const uint64_t workersStarted = mWorkersStarted;
    pthread_mutex_unlock(&mStatusLock);
    if (status != kThreadRunning) {
        ALS_DLOGE("%s: Sensor Thread is not running", __func__);
        return cached;
    }

    pthread_mutex_lock(&mDataLock);
    if (!mDataReady) {
        // One wait only: whatever ended it, spurious wake-ups included, the reader returns.
        // With no worker there is nobody to publish, so there is nothing to wait for; and a
        // wake forced since this read began counts, although another reader took it.
        if (workersStarted > mWorkersReleased && mForcedWakes == forcedWakesSeen) {
            pthread_cond_wait(&mDataCond, &mDataLock);
        }
        if (mLooperHalt) {
            ALS_DLOGE("%s: Looper encountered error or exit", __func__);
            pthread_mutex_unlock(&mDataLock);
            SetLooperHalt(false);
            pthread_mutex_lock(&mDataLock);
        }
    }
    mDataReady = 0;
    const int32_t value = mALSValue;
    pthread_mutex_unlock(&mDataLock);
    return value;
}

void NativeLightSensor::SetLooperHalt(bool halt) {
    pthread_mutex_lock(&mDataLock);
    mLooperHalt = halt ? 1 : 0;
    if (halt) pthread_cond_signal(&mDataCond);
    pthread_mutex_unlock(&mDataLock);
}

void NativeLightSensor::releaseReaders() {
    pthread_mutex_lock(&mDataLock);
    ++mWorkersReleased;
    // No reader is left waiting for a worker that is gone.
    pthread_cond_broadcast(&mDataCond);
    pthread_mutex_unlock(&mDataLock);
}
