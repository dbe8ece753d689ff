// The single instance: construction, destruction and the entry point.
#include "NativeLightSensor.h"

#include "SensorManager.h"
#include "sensor/SensorEventQueue.h"

NativeLightSensor* NativeLightSensor::pLightSensor = nullptr;

namespace {

// Makes two racing first calls build one instance, and lets a deleted instance be replaced.
pthread_mutex_t sInstanceLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

NativeLightSensor::NativeLightSensor()
    : mLooper(nullptr),
      mLightSensor(nullptr),
      mLooperHalt(0),
      mDataReady(0),
      mThreadRunning(0),
      mSensorEnabled(0),
      mALSValue(0),
      mPollResult(0),
      mSamplingPeriodUs(0),
      mThreadStatus(kThreadStopped),
      mThread(),
      mThreadJoinable(0),
      mWorkersStarted(0),
      mWorkersEnded(0),
      mWorkersReleased(0),
      mForcedWakes(0) {
    pthread_cond_init(&mStatusCond, nullptr);
    pthread_mutex_init(&mStatusLock, nullptr);
    pthread_cond_init(&mExitCond, nullptr);
    pthread_mutex_init(&mLooperLock, nullptr);
}

NativeLightSensor::~NativeLightSensor() {
    // Forgotten before anything else: a getSensor() while this one is stopping builds a new
    // instance instead of handing out a dying one.
    pthread_mutex_lock(&sInstanceLock);
    if (pLightSensor == this) pLightSensor = nullptr;
    pthread_mutex_unlock(&sInstanceLock);
    // A worker must not outlive the object it works on.
    ALSCleanup();

    pthread_cond_destroy(&mStatusCond);
    pthread_mutex_destroy(&mStatusLock);
    pthread_cond_destroy(&mExitCond);
    pthread_mutex_destroy(&mLooperLock);
    pSensorManager.clear();
    mQueue.clear();
}

NativeLightSensor* NativeLightSensor::getInstance() {
    pthread_mutex_lock(&sInstanceLock);
    if (pLightSensor == nullptr) pLightSensor = new NativeLightSensor();
    NativeLightSensor* const instance = pLightSensor;
    pthread_mutex_unlock(&sInstanceLock);
    return instance;
}

int NativeLightSensor::ALSRegister() { return 0; }

extern "C" ALS* getSensor() { return NativeLightSensor::getInstance(); }
