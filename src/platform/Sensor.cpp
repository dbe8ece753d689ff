/*
 * Copies a description into a sensor's members field by field, with an empty-brace Description
 * standing behind the default constructor.
 */
#include "sensor/Sensor.h"

namespace android {

Sensor::Sensor() : Sensor(Description{}) {}

Sensor::Sensor(const Description& d)
    : mName(d.name),
      mVendor(d.vendor),
      mHandle(d.handle),
      mType(d.type),
      mWakeUp(d.wakeUp),
      mMaxRange(d.maxRange),
      mResolution(d.resolution),
      mMinDelayUs(d.minDelayUs) {}

}  // namespace android
