#include "IioValue.h"

#include <cmath>
#include <limits>
#include <string_view>

#include "Numbers.h"

namespace alslight {

int parseIioValue(const char* data, size_t length, long double* value, std::string* fault) {
    if (length > kIioMaxValueBytes) {
        *fault = "too long for a value";
        return -1;
    }
    const std::string_view text = trimBlanks(std::string_view(data, length));
    if (text.empty()) {
        *fault = "empty";
        return -1;
    }
    if (!parseDecimal(text, value)) {
        // What the file holds stays out of the message, as for every file read.
        *fault = "not a number";
        return -1;
    }
    return 0;
}

double iioLux(long double raw, long double offset, long double scale) {
    const long double lux = (raw + offset) * scale;
    // Beyond a double's range the conversion would be undefined; infinity says it plainly.
    if (std::fabs(lux) > std::numeric_limits<double>::max()) return lux > 0 ? HUGE_VAL : -HUGE_VAL;
    return static_cast<double>(lux);
}

}  // namespace alslight
