#include "platform/properties.h"

#include <android-base/properties.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Marks "not set" apart from any value a property can hold.
constexpr const char kAbsent[] = "\x01<absent>";
constexpr const char kDefaultFile[] = "/etc/orel-als/properties";
// A properties file is a few lines; anything past this is not read.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\f\v";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The value of `key` in the properties file (ALS_PROPERTIES, else the default; empty: none):
// key=value lines, '#' comment lines and blank lines; the last line for a key wins.
bool fileProperty(const char* key, std::string* value) {
    const char* env = std::getenv("ALS_PROPERTIES");
    const char* path = env != nullptr ? env : kDefaultFile;
    if (*path == '\0') return false;
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return false;
    std::string text(kMaxFileBytes, '\0');
    text.resize(std::fread(&text[0], 1, kMaxFileBytes, file));
    std::fclose(file);

    bool found = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        if (trimmed(line.substr(0, equals)) != key) continue;
        *value = trimmed(line.substr(equals + 1));
        found = true;
    }
    return found;
}

}  // namespace

extern "C" {

int property_get(const char* key, char* value, const char* defaultValue) {
    // What this process set wins over the file.
    std::string text = android::base::GetProperty(key, kAbsent);
    if (text == kAbsent && !fileProperty(key, &text)) {
        text = defaultValue != nullptr ? defaultValue : "";
    }
    // Longer values are cut to what the caller's buffer holds, as a device does.
    const size_t length = std::min(text.size(), size_t{PROPERTY_VALUE_MAX - 1});
    std::memcpy(value, text.data(), length);
    value[length] = '\0';
    return static_cast<int>(length);
}

int property_set(const char* key, const char* value) {
    return android::base::SetProperty(key, value != nullptr ? value : "") ? 0 : -1;
}

}  // extern "C"
