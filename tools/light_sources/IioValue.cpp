#include "IioValue.h"

#include <string_view>

#include "Numbers.h"

namespace alsmon {

int parseIioValue(const char* data, size_t length, double* value, std::string* fault) {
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

double iioLux(double raw, double offset, double scale) { return (raw + offset) * scale; }

}  // namespace alsmon
