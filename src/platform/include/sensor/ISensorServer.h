// The sensor service interface, as registered under "sensorservice".
#pragma once

#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>
#include <utils/Vector.h>

#include "platform/api.h"
#include "sensor/ISensorEventConnection.h"
#include "sensor/Sensor.h"

namespace android {

class ALS_PLATFORM_API ISensorServer : public RefBase {
public:
    // A copy of the service's sensor records, in the service's order. Callable from any thread.
    virtual Vector<Sensor> getSensorList(const String16& opPackageName) = 0;
    // A new event connection, or null when the service cannot make one.
    virtual sp<ISensorEventConnection> createSensorEventConnection(
            const String16& opPackageName) = 0;

    // The interface behind a registered object, or null when it is something else.
    static sp<ISensorServer> asInterface(const sp<RefBase>& object);

protected:
    ~ISensorServer() override;
};

}  // namespace android
