// One client's event connection to the sensor service.
#pragma once

#include <android/sensor.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <cstdint>

#include "platform/api.h"

namespace android {

// Events travel as whole ASensorEvent records over a SOCK_SEQPACKET channel: the service owns
// one end, the client reads the other. The service closing its end is seen as a hang-up.
class ALS_PLATFORM_API ISensorEventConnection : public RefBase {
public:
    // The client's end of the channel; owned by the connection, valid while it lives.
    virtual int getChannelFd() const = 0;
    virtual int enableDisable(int32_t handle, bool enabled, int64_t samplingPeriodNs) = 0;
    virtual int setEventRate(int32_t handle, int64_t samplingPeriodNs) = 0;
    virtual int acknowledge(const ASensorEvent* events, size_t count) = 0;

protected:
    ~ISensorEventConnection() override;
};

}  // namespace android
