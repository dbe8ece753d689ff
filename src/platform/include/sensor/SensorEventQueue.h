// A client's queue of sensor events over one event connection.
#pragma once

#include <android/looper.h>
#include <android/sensor.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <sys/types.h>

#include <vector>

#include "platform/api.h"
#include "sensor/ISensorEventConnection.h"
#include "sensor/Sensor.h"

namespace android {

// Used by one thread at a time (the thread that owns the looper it is registered with).
class ALS_PLATFORM_API SensorEventQueue : public RefBase {
public:
    explicit SensorEventQueue(const sp<ISensorEventConnection>& connection);

    // Readable while events wait; hang-up once the service has closed its end.
    int getFd() const;
    // Copies up to `count` waiting events without blocking: the number copied, 0 when none
    // wait, negative on a channel error.
    ssize_t read(ASensorEvent* events, size_t count);
    // Acknowledges the events of wake-up sensors among `events`: the service holds a wake lock
    // for each of them until then. Other sensors' events need no acknowledgement, and nothing
    // is sent for them (0 is answered).
    int sendAck(const ASensorEvent* events, int count);
    // Also notes whether the sensor is a wake-up sensor, for sendAck. When no sensor is
    // enabled on the queue, first drops every event still waiting in the channel: all of them
    // came before the sensors were disabled, and none may be read as one that follows this
    // enable.
    int enableSensor(const Sensor* sensor);
    int disableSensor(const Sensor* sensor) const;
    int setEventRate(const Sensor* sensor, int64_t samplingPeriodNs) const;

    // The looper the queue's descriptor is registered with, or null while it is not; written
    // on registration and on removal, by the thread that owns the queue.
    ALooper* getLooper() const { return mLooper; }
    void setLooper(ALooper* looper) { mLooper = looper; }

protected:
    ~SensorEventQueue() override;

private:
    bool isWakeUp(int32_t handle) const;
    // Reads and drops every event waiting in the channel, acknowledging those owed.
    void dropWaiting();

    const sp<ISensorEventConnection> mConnection;
    ALooper* mLooper = nullptr;
    // Handles of the wake-up sensors ever enabled here; kept after a disable, since their
    // events already sent still wait for an acknowledgement. The owning thread only.
    std::vector<int32_t> mWakeUpHandles;
    // Handles enabled and not disabled since, as this queue asked. The owning thread only.
    mutable std::vector<int32_t> mEnabledHandles;
};

}  // namespace android
