// Industrial-I/O attribute contents of any bytes, through the light sources' value parser: a value
// is accepted as one finite number, with or without its line end, or refused with one of the
// documented faults, in one printable line that never repeats the content.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "IioValue.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    long double value = 0;
    std::string fault;
    const int result = alslight::parseIioValue(text, size, &value, &fault);
    if (result == 0) {
        if (!std::isfinite(value) || !fault.empty()) std::abort();
        // A line end after the value, as sysfs adds it, changes nothing while it fits.
        if (size < alslight::kIioMaxValueBytes) {
            std::string withEnd(text, size);
            withEnd += '\n';
            long double again = 0;
            std::string againFault;
            if (alslight::parseIioValue(withEnd.data(), withEnd.size(), &again, &againFault) != 0 ||
                again != value) {
                std::abort();
            }
        }
    } else {
        if (result != -1) std::abort();
        if (size > alslight::kIioMaxValueBytes) {
            if (!startsWith(fault, "too long")) std::abort();
        } else if (fault != "empty" && fault != "not a number") {
            // Never what the file holds: the daemon may read files its peers cannot.
            std::abort();
        }
        for (const char c : fault) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7f) std::abort();
        }
    }

    return 0;
}
