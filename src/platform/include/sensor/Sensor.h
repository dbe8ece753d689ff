// One sensor record as the sensor service describes it.
#pragma once

#include <utils/String8.h>
#include <utils/TypeHelpers.h>

#include <cstdint>

#include "platform/api.h"

namespace android {

// Platform sensor type numbers used by this system.
enum {
    SENSOR_TYPE_LIGHT = 5,
    SENSOR_TYPE_PROXIMITY = 8,
    SENSOR_TYPE_SIGNIFICANT_MOTION = 17,
    SENSOR_TYPE_TILT_DETECTOR = 22,
    SENSOR_TYPE_WAKE_GESTURE = 23,
    SENSOR_TYPE_GLANCE_GESTURE = 24,
    SENSOR_TYPE_PICK_UP_GESTURE = 25,
};

// Plain value type: copied freely, immutable once built.
class ALS_PLATFORM_API Sensor {
public:
    // Fields left unset keep these defaults, so a record is not a wake-up sensor unless its maker
    // says so.
    struct Description {
        const char* name = "";
        const char* vendor = "";
        int32_t handle = 0;
        int32_t type = 0;
        bool wakeUp = false;
        float maxRange = 0.0f;
        float resolution = 0.0f;
        // Microseconds, whereas SensorEventQueue::setEventRate takes nanoseconds: widen to int64_t
        // before multiplying, as 3000000 us times 1000 overflows int32_t.
        int32_t minDelayUs = 0;
    };

    Sensor();
    explicit Sensor(const Description& description);

    // SensorEventQueue matches this against each event's sensor field to decide which events it
    // must acknowledge.
    int32_t getHandle() const { return mHandle; }
    int32_t getType() const { return mType; }
    bool isWakeUpSensor() const { return mWakeUp; }
    // The reference lasts only as long as this record; copy the String8 to keep it longer.
    const String8& getName() const { return mName; }
    const String8& getVendor() const { return mVendor; }
    float getMaxValue() const { return mMaxRange; }
    float getResolution() const { return mResolution; }
    int32_t getMinDelay() const { return mMinDelayUs; }

private:
    // Not const, so that whole records can be assigned; without setters, nothing else changes
    // them.
    String8 mName;
    String8 mVendor;
    int32_t mHandle;
    int32_t mType;
    bool mWakeUp;
    float mMaxRange;
    float mResolution;
    int32_t mMinDelayUs;
};

}  // namespace android
