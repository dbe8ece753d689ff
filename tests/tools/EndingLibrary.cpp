// A stand-in for liborel-als.so whose sensing ends after a few levels, as a library whose worker
// has ended does: built from the ALS interface's slots alone (seven operations in order, then
// the destructor), so that als-monitor and als-backlight are tried against the contract, not
// our own engine.
// ALS_ENDING_LEVELS=N: the first N reads wait 20 ms each and bring levels F, F+1, ...; every
// read after them returns the last level at once. ALS_ENDING_FIRST=F: the first level (100).
// ALS_ENDING_RELEASE=1: the read after the levels waits 20 ms too and brings the last level
// again, as a reader waiting when a worker ends is released with it.
#include <stdlib.h>
#include <time.h>

#include <mutex>

namespace {

class EndingSensor {
public:
    virtual int ALSInfoQuery() { return 0; }
    virtual int ALSRegister() { return 0; }
    virtual int ALSDeRegister() { return 0; }
    virtual int ALSRun(bool) { return 0; }
    virtual int ALSCleanup() { return 0; }
    virtual int ALSPauseControl(bool) { return 0; }
    virtual int ALSReadSensor() {
        std::lock_guard<std::mutex> hold(mLock);
        const timespec wait{0, 20 * 1000 * 1000};
        if (mDelivered >= levels()) {
            if (!mReleased && release()) {
                mReleased = true;
                nanosleep(&wait, nullptr);
            }
            return mLevel;
        }
        nanosleep(&wait, nullptr);
        mLevel = first() + mDelivered++;
        return mLevel;
    }
    virtual ~EndingSensor() = default;

private:
    static int levels() {
        const char* text = getenv("ALS_ENDING_LEVELS");
        return text != nullptr ? atoi(text) : 0;
    }
    static bool release() {
        const char* text = getenv("ALS_ENDING_RELEASE");
        return text != nullptr && atoi(text) != 0;
    }
    static int first() {
        const char* text = getenv("ALS_ENDING_FIRST");
        return text != nullptr ? atoi(text) : 100;
    }

    std::mutex mLock;
    int mDelivered = 0;      // guarded by mLock
    int mLevel = 0;          // guarded by mLock
    bool mReleased = false;  // guarded by mLock
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void* getSensor() {
    static EndingSensor sensor;
    return &sensor;
}
