// The library's own client of the platform sensor service.
#pragma once

#include <android/looper.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>
#include <utils/Vector.h>

#include <pthread.h>
#include <sys/types.h>

#include "sensor/ISensorServer.h"
#include "sensor/Sensor.h"
#include "sensor/SensorEventQueue.h"

namespace als {

// Lives in strong references. getSensorList, getDefaultSensor, createEventQueue() and
// sensorManagerDied serialise on mLock and may block for as long as the connection retry takes
// (up to 400 lookups, 250 ms apart).
class __attribute__((visibility("default"))) SensorManager : public android::RefBase {
public:
    // Blocks until connected or until the retries are spent.
    SensorManager();
    ~SensorManager() override;

    // Makes sure the connection and the sensor list exist, or that the retries are spent;
    // returns 0. Callers hold mLock, except the constructor.
    int assertStateLocked() const;
    // Forgets the connection and the sensor list; the next request connects afresh.
    void sensorManagerDied();
    // Stores the pointer array in *list and returns the number of sensors.
    ssize_t getSensorList(android::Sensor const* const** list) const;
    // The first sensor of `type` with the wake-up property the type calls for, or null.
    android::Sensor const* getDefaultSensor(int type);

    // A new queue on the current connection, or null without one.
    android::sp<android::SensorEventQueue> createEventQueue();
    // A new queue from `manager`, registered with `looper` under `ident` for input, and kept
    // alive on this manager's behalf until destroyEventQueue; or null.
    android::sp<android::SensorEventQueue> createEventQueue(android::sp<SensorManager> manager,
                                                            ALooper* looper, int ident,
                                                            ALooper_callbackFunc callback,
                                                            void* data);
    // Unregisters the queue from its looper and drops the hold taken for it; returns 0. Does
    // nothing for a queue that was never registered, or that was destroyed already.
    int destroyEventQueue(android::sp<android::SensorEventQueue> queue);

private:
    mutable pthread_mutex_t mLock;
    mutable android::sp<android::ISensorServer> mServer;  // guarded by mLock
    mutable android::Sensor const** mSensorPtrs;          // guarded by mLock; one per mSensors
    mutable android::Vector<android::Sensor> mSensors;    // guarded by mLock
};

}  // namespace als
