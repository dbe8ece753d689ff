// sim: a simulated day compressed into the run.
#include <cmath>
#include <cstdio>

#include "LightSource.h"
#include "SimulatedDay.h"

namespace alslight {

namespace {

class SimSource : public LightSource {
public:
    // Expects a length already checked by makeSimSource, since sample() divides by it.
    SimSource(double dayLengthS, uint64_t seed) : mDayLengthS(dayLengthS), mSeed(seed) {}

    std::string describe() const override {
        char buffer[96];
        std::snprintf(buffer, sizeof(buffer), "simulated day of %g s, seed %llu", mDayLengthS,
                      static_cast<unsigned long long>(mSeed));
        return buffer;
    }

    // Ignores the fault text and never ends: with a 6 s day, 9 s gives phase 1.5, which wraps to
    // 0.5, noon of the second day.
    int sample(uint64_t index, double timeS, double* lux, std::string*) override {
        *lux = simulatedLux(timeS / mDayLengthS, mSeed, index);
        return kLevel;
    }

private:
    const double mDayLengthS;
    const uint64_t mSeed;
};

}  // namespace

int makeSimSource(const std::string&, const SourceSettings& settings,
                  std::unique_ptr<LightSource>* source, std::string* error) {
    // Written as a negated comparison so that NaN is refused too; an infinite length would keep
    // the phase at 0.
    if (!(settings.dayLengthS > 0) || !std::isfinite(settings.dayLengthS)) {
        *error = "sim: the day needs a length greater than 0";
        return -1;
    }
    *source = std::make_unique<SimSource>(settings.dayLengthS, settings.seed);
    return 0;
}

}  // namespace alslight
