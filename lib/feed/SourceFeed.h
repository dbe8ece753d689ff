// The one loop that feeds a host sensor service from a light source: it samples the source at
// a rate on a thread of its own and publishes each level, for the daemon and for the programs
// that host a service in-process. It waits in ppoll on a wake-up eventfd and on the source's
// change descriptor (LightSource::changeFd), so a source's replaced files are read at the next
// sample with no thread of their own, and a feed that waits for a listener makes no wake-ups.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <android-base/unique_fd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "HostSensorService.h"
#include "LightSource.h"

namespace alsfeed {

using Clock = std::chrono::steady_clock;

// How a feed paces its samples and what it does with them.
struct FeedSettings {
    double rateHz = 5;

    enum class Delivery {
        kEverySample,  // every level to every channel
        // A channel is sent a level only when its whole lux differs from the last one that
        // channel was sent (HostSensorService::publishChanged).
        kChangedPerChannel,
        // A level is published only when its whole lux differs from the last one published.
        kChangedSinceLast,
    };
    Delivery delivery = Delivery::kEverySample;

    enum class Pace {
        // Each sample 1/rateHz after the one before it was taken.
        kAfterEachSample,
        // Sample N at `start` + N/rateHz, whenever the ones before it were taken; after a
        // pause, from where the source's own time is then.
        kOnTheClock,
    };
    Pace pace = Pace::kAfterEachSample;
    Clock::time_point start;  // kOnTheClock: when sample 0 is due
    // kOnTheClock: no sample is due at or past this many seconds from `start` (0: no end).
    // The sample due at the very end belongs to the next run: a duration of D at R samples a
    // second gives D x R of them.
    double durationS = 0;

    // Samples only while some connection has the light sensor enabled (setListeners); with
    // none the thread waits without a timeout, and the service's level is not handed to an
    // enable until a new one is read.
    bool onlyWithListeners = false;

    // The feed ends when its source ends or fails, and says so through `ended`. Otherwise a
    // source that ends plays again from its start, and one that fails is sampled on, its fault
    // said once, while readers that lost a level are caught up.
    bool endWithSource = false;
    // Called once, from the feed's thread, as it ends with its source: the sample's result
    // (LightSource::kEnd, or a fault) and the source's fault text.
    std::function<void(int result, const std::string& fault)> ended;

    // Where lines about the source go (none: nowhere). Its faults come as `faultPrefix` and
    // the fault's text.
    std::function<void(const std::string&)> log;
    std::string faultPrefix;
    const char* threadName = "als-feed";
};

// Thread-safe: every member may be called from any thread. None waits for the source: a read
// and a publish run on the feed's thread without mLock, so a source whose read takes long
// holds up no caller. setSource() alone may wait, for a publish under way (which takes as long
// as sending to every channel, never as long as a read).
class SourceFeed {
public:
    SourceFeed(android::sp<alshost::HostSensorService> service, FeedSettings settings,
               std::unique_ptr<alslight::LightSource> source = nullptr);
    ~SourceFeed();
    SourceFeed(const SourceFeed&) = delete;
    SourceFeed& operator=(const SourceFeed&) = delete;

    void start();
    // Ends the thread and waits for it.
    void stop();
    // From the next sample on, levels come from `source`, which starts from its beginning; its
    // first level goes to every channel. With `publishNow`, that level is published to every
    // channel before this returns (set LUX), after any sample of the old source.
    void setSource(std::unique_ptr<alslight::LightSource> source,
                   std::optional<double> publishNow = std::nullopt);
    // How many connections have the light sensor enabled (onlyWithListeners).
    void setListeners(int listeners);
    // Nothing is sampled while paused.
    void setPaused(bool paused);
    // Lines about every level published.
    void setDebug(bool debug);

    std::string sourceDescription() const;
    uint64_t samples() const;  // levels taken from sources so far
    // Whether the thread waits for a listener (or a resume), without a timeout.
    bool idle() const;

private:
    void run();
    // Whether the thread is to wait without a timeout: no source, paused, or no listener.
    bool waitsLocked() const;
    // Waits, without mLock, for `timeout` (none: for ever), until woken by wake(), or until
    // `changeFd` (-1: none) is readable, which sets *changed. True when it waited the whole
    // `timeout`.
    bool waitUnlocked(std::unique_lock<std::mutex>& lock, std::optional<Clock::duration> timeout,
                      int changeFd, bool* changed);
    // Waits until `until` while nothing changes that the thread must see (a stop, a new
    // source, the last listener gone, a pause), handing a change of the source's files to it.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                   alslight::LightSource& source, uint64_t generation);
    void wake();
    // One level of the source, to the channels: the connections reached, or -1 when the
    // source changed meanwhile and the level was not published.
    int publish(double lux, uint64_t generation, bool everyChannel);

    const android::sp<alshost::HostSensorService> mService;
    const FeedSettings mSettings;

    // The thread sleeps in ppoll on this eventfd rather than on a condition variable: a
    // timed-out condition wait takes the mutex back as contended, which costs every sample a
    // futex wake on top of the wait.
    const android::base::unique_fd mWakeFd;
    // Held while a level goes out, so that a level of a source replaced meanwhile never goes
    // out after the new source's. Taken before mLock.
    std::mutex mPublishLock;
    std::optional<int32_t> mLastPublished;  // guarded by mPublishLock: kChangedSinceLast
    mutable std::mutex mLock;
    // Read and sampled by the thread without mLock, through a reference of its own: a source
    // replaced meanwhile lives until that sample is done.
    std::shared_ptr<alslight::LightSource> mSource;  // guarded by mLock
    std::string mSourceDescription = "none";         // guarded by mLock
    uint64_t mGeneration = 0;                        // guarded by mLock: bumped by setSource
    // setSource published the current source's first level itself (set LUX): the feed need
    // not send it to every channel again.
    bool mFirstLevelSent = false;  // guarded by mLock
    int mListeners = 0;            // guarded by mLock
    bool mPaused = false;          // guarded by mLock
    bool mStopping = false;        // guarded by mLock
    bool mIdle = false;            // guarded by mLock
    bool mDebug = false;           // guarded by mLock
    uint64_t mSamples = 0;         // guarded by mLock
    std::string mLastFault;        // guarded by mLock
    std::thread mThread;
};

}  // namespace alsfeed
