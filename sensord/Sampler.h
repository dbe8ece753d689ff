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

// Thread-safe: every member may be called from any thread. None waits for the source: a read
// and a publish run on the sampler's thread without mLock, so a source whose read takes long
// holds up no caller. setSource() alone may wait, for a publish under way (which takes as long
// as sending to every channel, never as long as a read).
class Sampler {
public:
    // `onChange`: a channel is sent a level only when its whole lux differs from the last one
    // that channel was sent (HostSensorService::publishChanged); else every sample goes to
    // every channel.
    Sampler(android::sp<alshost::HostSensorService> service, double rateHz, bool onChange,
            LogSink log);
    ~Sampler();
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void start();
    void stop();
    // From the next sample on, levels come from `source`, which starts from its beginning; its
    // first level goes to every channel. With `publishNow`, that level is published to every
    // channel before this returns (set LUX), after any sample of the old source.
    void setSource(std::unique_ptr<alsmon::LightSource> source,
                   std::optional<double> publishNow = std::nullopt);
    // How many connections have the light sensor enabled.
    void setListeners(int listeners);
    void setDebug(bool debug);

    std::string sourceDescription() const;
    uint64_t samples() const;  // levels taken from sources so far
    // Whether the thread waits for a listener, without a timeout.
    bool idle() const;

private:
    void run();
    // Waits, without mLock, for `timeout` (none: for ever), until woken by wake(), or until
    // `changeFd` (-1: none) is readable, which sets *changed. True when it waited the whole
    // `timeout`.
    bool waitUnlocked(std::unique_lock<std::mutex>& lock,
                      std::optional<std::chrono::steady_clock::duration> timeout, int changeFd,
                      bool* changed);
    void wake();
    // One level of the source, to the channels: the connections reached, or -1 when the
    // source changed meanwhile and the level was not published.
    int publish(double lux, uint64_t generation, bool everyChannel);

    const android::sp<alshost::HostSensorService> mService;
    const double mRateHz;
    const bool mOnChange;
    const LogSink mLog;

    // The thread sleeps in ppoll on this eventfd rather than on a condition variable: a
    // timed-out condition wait takes the mutex back as contended, which costs every sample a
    // futex wake on top of the wait.
    const int mWakeFd;
    // Held while a level goes out, so that a level of a source replaced meanwhile never goes
    // out after the new source's. Taken before mLock.
    std::mutex mPublishLock;
    mutable std::mutex mLock;
    // Read and sampled by the thread without mLock, through a reference of its own: a source
    // replaced meanwhile lives until that sample is done.
    std::shared_ptr<alsmon::LightSource> mSource;  // guarded by mLock
    std::string mSourceDescription = "none";       // guarded by mLock
    uint64_t mGeneration = 0;                      // guarded by mLock: bumped by setSource
    // setSource published the current source's first level itself (set LUX): the sampler
    // need not send it to every channel again.
    bool mFirstLevelSent = false;  // guarded by mLock
    int mListeners = 0;            // guarded by mLock
    bool mStopping = false;        // guarded by mLock
    bool mIdle = false;            // guarded by mLock
    bool mDebug = false;           // guarded by mLock
    uint64_t mSamples = 0;         // guarded by mLock
    std::string mLastFault;        // guarded by mLock
    std::thread mThread;
};

}  // namespace alsd
