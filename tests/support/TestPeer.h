// A look at the instance's fields under their locks, for tests and benchmarks: the public
// header befriends this class.
#pragma once

#include <cstdint>
#include <vector>

#include "NativeLightSensor.h"
#include "sensor/SensorEventQueue.h"

// Reads the instance's fields as the library guards them.
class NativeLightSensorTestPeer {
public:
    explicit NativeLightSensorTestPeer(NativeLightSensor* sensor) : mSensor(sensor) {}
    int32_t status() const;
    bool threadRunning() const;
    bool workerActive() const;
    int32_t value() const;
    bool dataReady() const;
    bool looperHalt() const;
    bool debug() const { return mSensor->mDebug != 0; }
    // Stores a value as the worker does, and signals one reader.
    void publish(int32_t value);
    void setStatus(int32_t status);
    // The raw fields of an instance that no worker touches.
    bool sensorEnabled() const { return mSensor->mSensorEnabled != 0; }
    void setQueue(const android::sp<android::SensorEventQueue>& queue,
                  const android::Sensor* sensor) {
        mSensor->mQueue = queue;
        mSensor->mLightSensor = sensor;
    }
    void clearQueue() {
        mSensor->mQueue.clear();
        mSensor->mLightSensor = nullptr;
    }
    // Base fields in their declared order, with their initial values.
    std::vector<int64_t> baseFields() const;
    // The condition variable readers wait on, to tell their wait from any other.
    const void* dataCondBegin() const { return &mSensor->mDataCond; }
    const void* dataCondEnd() const { return &mSensor->mDataCond + 1; }
    // The one the worker waits on while paused.
    const void* statusCondBegin() const { return &mSensor->mStatusCond; }
    const void* statusCondEnd() const { return &mSensor->mStatusCond + 1; }

private:
    NativeLightSensor* const mSensor;
};
