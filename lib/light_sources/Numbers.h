// Strict number parsing for option values, trace rows and sysfs attributes: the whole text must
// be a plain decimal number, so that words, hex, "inf" and "nan" never pass for values.
#pragma once

#include <cstdint>
#include <string_view>

namespace alslight {

// [+-]digits[.digits][e[+-]digits] (or .digits), without surrounding space. True and *out set
// when `text` is such a number and it is finite.
bool parseDecimal(std::string_view text, double* out);
// The same in the wider type, which holds every 64-bit integer exactly.
bool parseDecimal(std::string_view text, long double* out);

// [+]digits within [0, max]. True and *out set on success.
bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out);

// Text without leading and trailing blanks (space, tab, CR, LF).
std::string_view trimBlanks(std::string_view text);

// The lines of a settings text, one at a time: each trimmed of blanks and numbered from 1,
// blank lines and # comments passed over. The text must outlive it.
class SettingLines {
public:
    explicit SettingLines(std::string_view text) : mText(text) {}
    // The next line that holds something, and its number; false at the end.
    bool next(std::string_view* line, int* number);

private:
    std::string_view mText;
    size_t mStart = 0;
    int mNumber = 0;
};

}  // namespace alslight
