// Ambient light sensor for a client process: the ALS interface, the light sensor that
// implements it over the platform sensor service, and the library's entry point.
//
// A client obtains the single instance with getSensor() and drives it from any thread:
//   ALSRun()        starts sensing, or resumes it after a pause;
//   ALSReadSensor() returns the light level in whole lux, blocking for a fresh reading while
//                   sensing runs;
//   ALSDeRegister() pauses sensing and releases a blocked reader;
//   ALSCleanup()    stops sensing and returns once the worker thread has ended.
#pragma once

#include <android/looper.h>
#include <android/sensor.h>
#include <utils/StrongPointer.h>

#include <pthread.h>

#include <cstdint>

#define ALS_EXPORT __attribute__((visibility("default")))

namespace android {
class Sensor;
class SensorEventQueue;
}  // namespace android

namespace als {
class SensorManager;
}  // namespace als

// The virtual slots are a binary contract with clients built from the interface alone: the
// seven operations in this order, then the destructor. Never reorder them, insert a virtual
// before them, or declare the destructor first.
class ALS_EXPORT ALS {
public:
    ALS();

    // Each default writes "<signature> is not supported" at error priority and returns 0.
    virtual int ALSInfoQuery();
    virtual int ALSRegister();
    virtual int ALSDeRegister();
    virtual int ALSRun(bool);
    virtual int ALSCleanup();
    virtual int ALSPauseControl(bool);
    virtual int ALSReadSensor();
    virtual ~ALS();

protected:
    uint8_t mDebug;  // immutable after construction
    // Carried for the interface's other implementations; this library never reads them.
    uint8_t mReservedFlag0;
    int32_t mReservedWord0;
    int32_t mReservedWord1;
    uint8_t mReservedFlag1;
    uint8_t mReservedFlag2;
    pthread_mutex_t mDataLock;
    pthread_cond_t mDataCond;  // signalled when a reader may proceed; waited on with mDataLock
};

class ALS_EXPORT NativeLightSensor : public ALS {
public:
    enum ThreadStatus : int32_t {
        kThreadStopped = 0,
        kThreadRunning = 1,
        kThreadPaused = 2,
    };
    static constexpr int kLightSensorType = 5;
    static constexpr int kEventIdent = 1;

    // The single instance, created by the first call. Callable from any thread.
    static NativeLightSensor* getInstance();

    // Forgets the instance first, so that a getInstance() from now on builds a fresh one and
    // never returns this one, then stops and joins a running worker.
    ~NativeLightSensor() override;

    // Any thread; never block for long. ALSRun returns -1 when the worker cannot be started.
    int ALSRegister() override;
    int ALSDeRegister() override;
    int ALSRun(bool) override;
    // Any thread; blocks until the worker it stopped has ended.
    int ALSCleanup() override;
    // Any thread; blocks while sensing runs until a value is published or a wake is forced.
    int ALSReadSensor() override;

    // Worker thread only.
    bool CheckThreadStatus();
    void SensorControl(bool enable);
    void SetLooperHalt(bool halt);
    int reconnToServer();
    void ProcessNativeLightSensorWork();

protected:
    NativeLightSensor();
    friend class NativeLightSensorTestPeer;  // reads fields under their locks, in tests

    // Written by the worker thread only; clients read it under mLooperLock, to wake the worker.
    ALooper* mLooper;
    ASensorEvent mEvent;                             // worker thread only
    android::sp<android::SensorEventQueue> mQueue;   // worker thread only
    android::sp<als::SensorManager> pSensorManager;  // worker thread only
    const android::Sensor* mLightSensor;  // worker thread only; points into pSensorManager's list
    uint8_t mLooperHalt;                  // guarded by mDataLock
    uint8_t mDataReady;                   // guarded by mDataLock
    uint8_t mThreadRunning;               // guarded by mStatusLock
    uint8_t mSensorEnabled;               // worker thread only
    int32_t mALSValue;                    // guarded by mDataLock
    int32_t mPollResult;                  // worker thread only
    int32_t mSamplingPeriodUs;            // immutable after construction
    // Guarded by mStatusLock; every write is also atomic, for the worker's one read without it.
    int32_t mThreadStatus;
    pthread_cond_t mStatusCond;  // the worker waits on it while paused; with mStatusLock
    pthread_mutex_t mStatusLock;
    pthread_t mThread;  // guarded by mStatusLock; valid while mThreadJoinable

    static NativeLightSensor* pLightSensor;  // guarded by the instance lock in getInstance

private:
    static void* workerEntry(void* self);
    int startWorkerLocked();
    void wakeLooper();
    void publishLooper(ALooper* looper);
    int openEventQueue(const char* caller);
    void runLoop();
    void drainQueue();
    void releaseReaders();

    bool workerActiveLocked() const { return mWorkersStarted != mWorkersEnded; }

    uint8_t mThreadJoinable;  // guarded by mStatusLock; mThread is started and not yet joined
    // Workers are strictly one after another: a worker is active (started and not through its
    // exit steps) while the two counts differ. ALSRun counts a start; the worker counts its end
    // as its very last step.
    uint64_t mWorkersStarted;  // guarded by mStatusLock
    uint64_t mWorkersEnded;    // guarded by mStatusLock
    pthread_cond_t mExitCond;  // broadcast with mStatusLock when a worker has ended
    // Workers that have passed their last release of readers. A reader compares it with the
    // start count it saw together with the run state: when every worker started by then has
    // been released, nobody is left to publish, so it does not wait.
    uint64_t mWorkersReleased;  // guarded by mDataLock
    // Counts ALSDeRegister's forced wakes, so that a reader that began before one does not
    // go on to wait after it, even when another reader took the wake.
    uint32_t mForcedWakes;        // guarded by mDataLock
    pthread_mutex_t mLooperLock;  // guards mLooper against the worker's exit; held for a wake
};

// The library's entry point: returns NativeLightSensor::getInstance().
extern "C" ALS_EXPORT ALS* getSensor();
