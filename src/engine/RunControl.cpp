// Run state shared by the client operations and the worker, and the sensor switch.
#include "Log.h"
#include "NativeLightSensor.h"
#include "RunState.h"
#include "SensorManager.h"
#include "seams/sleep.h"
#include "seams/thread.h"
#include "sensor/SensorEventQueue.h"

#include <signal.h>

void* NativeLightSensor::workerEntry(void* self) {
    static_cast<NativeLightSensor*>(self)->ProcessNativeLightSensorWork();
    return nullptr;
}

int NativeLightSensor::ALSRun(bool) {
    int result = 0;
    pthread_mutex_lock(&mStatusLock);
    for (;;) {
        if (workerActiveLocked()) {
            if (mThreadStatus == kThreadPaused) {
                als::setStatusLocked(&mThreadStatus, kThreadRunning);
                pthread_cond_signal(&mStatusCond);
            }
            // Running: nothing to do. Stopped: the worker is on its way out; nothing either.
            break;
        }
        // No worker is active, whatever the state says: one that ended on its own leaves
        // running or paused behind, and a pause may precede the first start.
        if (mThreadJoinable) {
            // Claimed here, so this is its one joiner, and joined without the lock: its
            // teardown must not hold up every other call. Meanwhile another call may have
            // started a worker, so everything is looked at again.
            const pthread_t ended = mThread;
            mThreadJoinable = 0;
            pthread_mutex_unlock(&mStatusLock);
            pthread_join(ended, nullptr);
            pthread_mutex_lock(&mStatusLock);
            continue;
        }
        ALS_DLOGI("%s: Trying to create a new thread", __func__);
        // Set with the start count in one step, so that a reader that sees running also
        // sees a worker to wait for.
        als::setStatusLocked(&mThreadStatus, kThreadRunning);
        if (startWorkerLocked() != 0) {
            ALS_DLOGE("%s: Failed to start the control thread", __func__);
            als::setStatusLocked(&mThreadStatus, kThreadStopped);
            result = -1;
        } else {
            mThreadJoinable = 1;
            ++mWorkersStarted;
        }
        break;
    }
    pthread_mutex_unlock(&mStatusLock);
    return result;
}

int NativeLightSensor::startWorkerLocked() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    // The worker inherits a mask that blocks every signal: the client's process-directed
    // signals and their handlers are for the client's own threads, never for the library's.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    // Created with the lock held, so the worker sees the state only once ALSRun is done.
    const int error = platform_thread_create(&mThread, &attr, workerEntry, this);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return error;
}

int NativeLightSensor::ALSDeRegister() {
    pthread_mutex_lock(&mStatusLock);
    // A stop under way wins: turned into a pause, it would park the worker and leave the
    // stopping ALSCleanup waiting for it.
    if (!(mThreadStatus == kThreadStopped && workerActiveLocked())) {
        als::setStatusLocked(&mThreadStatus, kThreadPaused);
    }
    pthread_mutex_unlock(&mStatusLock);
    // A worker waiting for a place in a full service gives that wait up.
    platform_recheck_waits();

    pthread_mutex_lock(&mDataLock);
    ALS_DLOGI("%s: Force signalling read", __func__);
    mDataReady = 1;
    ++mForcedWakes;
    // Every blocked reader is released: while paused nothing is published, so one left
    // waiting would wait for the whole pause.
    pthread_cond_broadcast(&mDataCond);
    pthread_mutex_unlock(&mDataLock);

    // A worker blocked in its poll notices the pause only when woken.
    wakeLooper();
    return 0;
}

int NativeLightSensor::ALSCleanup() {
    pthread_mutex_lock(&mStatusLock);
    // An active worker that has not yet set mThreadRunning is stopped too, or it would run on
    // after this call has joined nothing.
    if (mThreadRunning || workerActiveLocked()) {
        als::setStatusLocked(&mThreadStatus, kThreadStopped);
        pthread_cond_signal(&mStatusCond);
    }
    const uint64_t target = mWorkersStarted;
    const bool join = mThreadJoinable;
    const pthread_t thread = mThread;
    mThreadJoinable = 0;  // this call joins it; no other may
    pthread_mutex_unlock(&mStatusLock);

    platform_recheck_waits();
    wakeLooper();

    if (join) {
        pthread_join(thread, nullptr);
    } else {
        // Another call is joining the worker; return only once it has ended all the same.
        pthread_mutex_lock(&mStatusLock);
        while (mWorkersEnded < target) pthread_cond_wait(&mExitCond, &mStatusLock);
        pthread_mutex_unlock(&mStatusLock);
    }
    return 0;
}

bool NativeLightSensor::CheckThreadStatus() {
    pthread_mutex_lock(&mStatusLock);
    bool goOn = true;
    switch (mThreadStatus) {
        case kThreadStopped:
            goOn = false;
            break;
        case kThreadRunning:
            break;
        case kThreadPaused:
            // Switched off without the lock: against a service in another process the switch
            // is a request that may wait for its deadline, and readers and every control call
            // take this lock. A resume or a stop may come meanwhile, so the state is looked
            // at again before the wait.
            pthread_mutex_unlock(&mStatusLock);
            SensorControl(false);
            pthread_mutex_lock(&mStatusLock);
            while (mThreadStatus == kThreadPaused) pthread_cond_wait(&mStatusCond, &mStatusLock);
            // Whatever the new state: after a poll the worker still holds what the poll
            // returned, and an event in it is published before a stop is noticed. runLoop
            // itself keeps a stopping worker from switching the sensor on again.
            break;
        default:
            ALS_LOGE("%s: Invalid thread status!", __func__);
            goOn = false;
            break;
    }
    pthread_mutex_unlock(&mStatusLock);
    return goOn;
}

void NativeLightSensor::SensorControl(bool enable) {
    if (mSensorEnabled) {
        if (!enable) {
            if (mQueue != nullptr) mQueue->disableSensor(mLightSensor);
            mSensorEnabled = 0;
        }
    } else if (enable) {
        if (mQueue != nullptr) {
            mQueue->enableSensor(mLightSensor);
            mQueue->setEventRate(mLightSensor, int64_t{mSamplingPeriodUs} * 1000);
        }
        mSensorEnabled = 1;
    }
}

void NativeLightSensor::publishLooper(ALooper* looper) {
    pthread_mutex_lock(&mLooperLock);
    mLooper = looper;
    pthread_mutex_unlock(&mLooperLock);
}

void NativeLightSensor::wakeLooper() {
    // Held across the wake: the worker clears mLooper under this lock before it ends, so the
    // looper woken here always belongs to a worker that is still there.
    pthread_mutex_lock(&mLooperLock);
    if (mLooper != nullptr) ALooper_wake(mLooper);
    pthread_mutex_unlock(&mLooperLock);
}
