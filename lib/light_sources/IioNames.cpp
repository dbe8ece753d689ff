/*
 * Splits a file name into channel and level suffix, and builds the candidate names for a channel's
 * attribute, working on strings alone without checking that files exist.
 */
#include "IioNames.h"

namespace alslight {

namespace {

constexpr char kLightType[] = "in_illuminance";

}  // namespace

IioLightFile iioLightFile(const std::string& name, std::string* channel) {
    const std::string type = kLightType;
    if (name.compare(0, type.size(), type) != 0) return IioLightFile::kNone;
    size_t end = type.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    // "in_illuminance0_raw" has end at 15 and leaves "_raw"; "in_illuminance_ir_raw" leaves
    // "_ir_raw", which matches neither suffix.
    const std::string rest = name.substr(end);
    const IioLightFile file = rest == "_input" ? IioLightFile::kInput
                              : rest == "_raw" ? IioLightFile::kRaw
                                               : IioLightFile::kNone;
    if (file != IioLightFile::kNone) *channel = name.substr(0, end);
    return file;
}

std::vector<std::string> iioAttributeNames(const std::string& channel,
                                           const std::string& attribute) {
    std::vector<std::string> names = {channel + "_" + attribute};
    // For the unindexed channel this name equals the first, so it is skipped.
    if (channel != kLightType) names.push_back(std::string(kLightType) + "_" + attribute);
    names.push_back("in_" + attribute);
    names.push_back(attribute);
    return names;
}

}  // namespace alslight
