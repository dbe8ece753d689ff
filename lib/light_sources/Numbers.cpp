#include "Numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace alslight {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Longer texts are no number anyone writes by hand or a driver prints.
constexpr size_t kMaxNumberLength = 64;

// Whether `text` has the shape that parseDecimal accepts.
bool isDecimal(std::string_view text) {
    if (text.empty() || text.size() > kMaxNumberLength) return false;
    size_t i = 0;
    if (text[i] == '+' || text[i] == '-') ++i;
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++exponentDigits;
        if (exponentDigits == 0) return false;
    }
    return i == text.size();
}

// A decimal without exponent whose digits, read as one integer, the type holds exactly: its value
// is that integer divided by a power of ten that the type also holds exactly (5^19 < 2^53), and
// that one division rounds as the library's conversion does. Spares the library's conversion and
// its locale lookups for the values sysfs gives at every sample, e.g. "412" or "0.010000".
template <typename Number>
bool exactDecimal(std::string_view text, Number* out) {
    constexpr size_t kMaxDigits = 19;  // below 10^19 < 2^64
    constexpr int kBits = std::numeric_limits<Number>::digits;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') ++i;
    uint64_t mantissa = 0;
    size_t digits = 0, fraction = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            point = true;
            continue;
        }
        if (!isDigit(c) || ++digits > kMaxDigits) return false;  // an exponent, or too long
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        if (point) ++fraction;
    }
    if constexpr (kBits < 64) {
        if ((mantissa >> kBits) != 0) return false;
    }
    Number scale = 1;
    for (size_t k = 0; k < fraction; ++k) scale *= 10;
    const Number value = static_cast<Number>(mantissa) / scale;
    *out = negative ? -value : value;
    return true;
}

template <typename Number>
bool convertDecimal(std::string_view text, Number (*convert)(const char*, char**), Number* out) {
    if (!isDecimal(text)) return false;
    if (exactDecimal(text, out)) return true;
    // The shape is checked, so the conversion only converts; a copy gives it its terminator.
    const std::string copy(text);
    const Number value = convert(copy.c_str(), nullptr);
    if (!std::isfinite(value)) return false;
    *out = value;
    return true;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool SettingLines::next(std::string_view* line, int* number) {
    while (mStart <= mText.size()) {
        const size_t end = std::min(mText.find('\n', mStart), mText.size());
        const std::string_view here = trimBlanks(mText.substr(mStart, end - mStart));
        mStart = end + 1;
        ++mNumber;
        if (here.empty() || here.front() == '#') continue;
        *line = here;
        *number = mNumber;
        return true;
    }
    return false;
}

bool parseDecimal(std::string_view text, double* out) {
    return convertDecimal(text, std::strtod, out);
}

bool parseDecimal(std::string_view text, long double* out) {
    return convertDecimal(text, std::strtold, out);
}

bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (!isDigit(c)) return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

}  // namespace alslight
