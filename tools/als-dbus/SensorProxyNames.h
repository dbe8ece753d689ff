// The names of the bus interface that desktops read light from, as its published description
// gives them.
#pragma once

namespace alsdbus {

constexpr const char kBusName[] = "net.hadess.SensorProxy";
constexpr const char kObjectPath[] = "/net/hadess/SensorProxy";
constexpr const char kInterface[] = "net.hadess.SensorProxy";
// LightLevel's unit: the library reads whole lux.
constexpr const char kLightUnit[] = "lux";
// What AccelerometerOrientation says where there is no accelerometer.
constexpr const char kNoOrientation[] = "undefined";

}  // namespace alsdbus
