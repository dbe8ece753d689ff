// A stand-in for liborel-als.so whose worker has ended after a few levels: from then on every
// ALSReadSensor returns at once with the last level, as the library's does with no worker
// left to wait for. Built from the interface's slots alone, in their contracted order, as
// another implementation of the interface would be.
#include <time.h>

namespace {

class EndedSensor {
public:
    virtual int ALSInfoQuery() { return 0; }
    virtual int ALSRegister() { return 0; }
    virtual int ALSDeRegister() { return 0; }
    virtual int ALSRun(bool) { return 0; }
    virtual int ALSCleanup() { return 0; }
    virtual int ALSPauseControl(bool) { return 0; }
    virtual int ALSReadSensor() {
        if (mReads >= kLevels) return kLastLux;
        // A level every 50 ms while the worker lasts.
        const timespec wait{0, 50 * 1000 * 1000};
        nanosleep(&wait, nullptr);
        ++mReads;
        return kLastLux - kLevels + mReads;
    }
    virtual ~EndedSensor() = default;

    static constexpr int kLevels = 5;
    static constexpr int kLastLux = 250;

private:
    int mReads = 0;  // the program's one reader only
};

}  // namespace

extern "C" __attribute__((visibility("default"))) EndedSensor* getSensor() {
    static EndedSensor sensor;
    return &sensor;
}
