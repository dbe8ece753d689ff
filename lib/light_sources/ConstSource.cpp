// const:LUX: one level, all the time.
#include <cstdio>

#include "LightSource.h"
#include "Numbers.h"

namespace alslight {

namespace {

class ConstSource : public LightSource {
public:
    explicit ConstSource(double lux) : mLux(lux) {}

    std::string describe() const override {
        char buffer[64];
        // %g keeps six significant digits, so 1234567 shows as 1.23457e+06 and any double fits the
        // buffer.
        std::snprintf(buffer, sizeof(buffer), "constant %g lux", mLux);
        return buffer;
    }

    // Ignores index and time and leaves the message string untouched, so repeated calls answer
    // alike.
    int sample(uint64_t, double, double* lux, std::string*) override {
        *lux = mLux;
        return kLevel;
    }

private:
    const double mLux;
};

}  // namespace

int parseConstLux(const std::string& argument, double* lux, std::string* error) {
    // The sign is tested only once parsing succeeds; "-5" fails with *lux already set, so go by
    // the return value.
    if (!parseDecimal(argument, lux) || *lux < 0) {
        *error = "--source const:LUX: \"" + argument +
                 "\" is not a level; LUX is a number >= 0, as in const:250";
        return -1;
    }
    return 0;
}

int makeConstSource(const std::string& argument, const SourceSettings&,
                    std::unique_ptr<LightSource>* source, std::string* error) {
    double lux = 0;
    // On failure *source keeps what it held.
    if (parseConstLux(argument, &lux, error) != 0) return -1;
    *source = std::make_unique<ConstSource>(lux);
    return 0;
}

}  // namespace alslight
