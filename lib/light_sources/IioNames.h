// Names of Linux industrial-I/O attributes, by the rules the kernel's IIO core applies: a
// channel of type light is "in_illuminance", an indexed one adds its index
// ("in_illuminance0"), and an attribute that a driver shares among channels drops the part
// they share.
#pragma once

#include <string>
#include <vector>

namespace alslight {

// What an illuminance channel's file gives.
enum class IioLightFile { kNone, kInput, kRaw };

// Whether `name` is the level file of an unmodified illuminance channel: "in_illuminance_input"
// or "in_illuminanceN_raw", say. Then *channel is its channel part ("in_illuminance",
// "in_illuminanceN"). Modified channels (in_illuminance_ir_raw, in_illuminance_red_raw) and
// intensity channels give no level in lux, so they are none.
IioLightFile iioLightFile(const std::string& name, std::string* channel);

// The names `attribute` ("scale", "offset", "sampling_frequency") may have for `channel`, most
// specific first: the channel's own, the type's (shared by every illuminance channel), the
// direction's (every input channel) and the device's (every channel).
std::vector<std::string> iioAttributeNames(const std::string& channel,
                                           const std::string& attribute);

}  // namespace alslight
