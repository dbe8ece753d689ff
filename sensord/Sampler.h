// Samples the light source and publishes each level on the host service, only while some
// connection has the light sensor enabled: with no listener its thread waits without a
// timeout, so an idle daemon makes no wake-ups. A sample costs one wake-up of its thread,
// which sends the level to the channels itself.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "LightSource.h"

namespace alsd {

// Thread-safe: every member may be called from any thread.
class Sampler {
public:
    Sampler(android::sp<alshost::HostSensorService> service, double rateHz, bool onChange,
            LogSink log);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void start();
    void stop();
    // From the next sample on, levels come from `source`, which starts from its beginning.
    void setSource(std::unique_ptr<alsmon::LightSource> source);
    // How many connections have the light sensor enabled.
    void setListeners(int listeners);
    void setDebug(bool debug);

    std::string sourceDescription() const;
    uint64_t samples() const;  // levels taken from sources so far
    // Whether the thread waits for a listener, without a timeout.
    bool idle() const;

private:
    void run();
    // Waits, without mLock, for `timeout` (none: for ever) or until woken by wake(). True
    // when it waited the whole `timeout`.
    bool waitUnlocked(std::unique_lock<std::mutex>& lock,
                      std::optional<std::chrono::steady_clock::duration> timeout);
    void wake();

    const android::sp<alshost::HostSensorService> mService;
    const double mRateHz;
    const bool mOnChange;
    const LogSink mLog;

    // The thread sleeps in ppoll on this eventfd rather than on a condition variable: a
    // timed-out condition wait takes the mutex back as contended, which costs every sample a
    // futex wake on top of the wait.
    const int mWakeFd;
    mutable std::mutex mLock;
    std::unique_ptr<alsmon::LightSource> mSource;  // guarded by mLock
    bool mSourceChanged = false;                   // guarded by mLock
    int mListeners = 0;                            // guarded by mLock
    bool mStopping = false;                        // guarded by mLock
    bool mIdle = false;                            // guarded by mLock
    bool mDebug = false;                           // guarded by mLock
    uint64_t mSamples = 0;                         // guarded by mLock
    std::string mLastFault;                        // guarded by mLock
    std::thread mThread;
};

}  // namespace alsd
