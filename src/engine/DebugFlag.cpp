/*
 * Parses the property text by hand, bounded by length rather than by a terminator.
 */
#include "DebugFlag.h"

#include <cctype>
#include <climits>

namespace als {

bool debugFlagFromProperty(const char* value, int length) {
    if (value == nullptr || length <= 0) return false;
    const char* p = value;
    const char* const end = value + length;
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = (*p++ == '-');
    long long magnitude = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // Past INT_MAX the value stops growing while digits are still consumed, so 99999999999
        // stays positive without overflowing.
        if (magnitude <= INT_MAX) magnitude = magnitude * 10 + (*p - '0');
    }
    return !negative && magnitude > 0;
}

}  // namespace als
