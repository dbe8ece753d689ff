#include "SourceFeed.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace alsfeed {

namespace {

// Without its eventfd (out of descriptors at start) the thread still notices changes, by
// looking this often.
constexpr auto kUnwakeableCheck = std::chrono::milliseconds(100);

// Levels past what a float holds are the sensor's largest.
float toLevel(double lux) { return static_cast<float>(std::min(lux, 3.0e38)); }

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

SourceFeed::SourceFeed(android::sp<alshost::HostSensorService> service, FeedSettings settings,
                       std::unique_ptr<alslight::LightSource> source)
    : mService(std::move(service)),
      mSettings(std::move(settings)),
      mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (source != nullptr) {
        mSourceDescription = source->describe();
        mSource = std::move(source);
    }
}

SourceFeed::~SourceFeed() { stop(); }

void SourceFeed::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mThread.joinable()) return;
    mStopping = false;
    if (mWakeFd.get() < 0 && mSettings.log) {
        mSettings.log("sampler: no eventfd; changes are noticed within " +
                      std::to_string(kUnwakeableCheck.count()) + " ms");
    }
    mThread = std::thread([this] { run(); });
}

void SourceFeed::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        wake();
    }
    if (mThread.joinable()) mThread.join();
}

void SourceFeed::setSource(std::unique_ptr<alslight::LightSource> source,
                           std::optional<double> publishNow) {
    std::lock_guard<std::mutex> publishing(mPublishLock);
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSourceDescription = source != nullptr ? source->describe() : "none";
        mSource = std::move(source);
        ++mGeneration;
        mFirstLevelSent = publishNow.has_value();
        mLastFault.clear();
        wake();
    }
    // Every client reads it now, and a client that enables later is handed it.
    if (publishNow) mService->publish(toLevel(*publishNow));
}

void SourceFeed::setListeners(int listeners) {
    std::lock_guard<std::mutex> lock(mLock);
    if (listeners == mListeners) return;
    mListeners = listeners;
    wake();
}

void SourceFeed::setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mLock);
    if (paused == mPaused) return;
    mPaused = paused;
    wake();
}

void SourceFeed::wake() {
    if (mWakeFd.get() < 0) return;
    const uint64_t one = 1;
    // Fails only when the count would overflow, which the thread's reads never let it come
    // near; what it is woken for is in the fields it reads under mLock.
    [[maybe_unused]] const ssize_t n = write(mWakeFd.get(), &one, sizeof(one));
}

bool SourceFeed::waitsLocked() const {
    return mSource == nullptr || mPaused || (mSettings.onlyWithListeners && mListeners == 0);
}

bool SourceFeed::waitUnlocked(std::unique_lock<std::mutex>& lock,
                              std::optional<Clock::duration> timeout, int changeFd, bool* changed) {
    timespec limit{};
    const timespec* limitOrNone = nullptr;
    bool whole = timeout.has_value();  // the limit given to ppoll is all of `timeout`
    if (timeout || mWakeFd.get() < 0) {
        Clock::duration left = timeout ? *timeout : Clock::duration::max();
        if (mWakeFd.get() < 0 && left > kUnwakeableCheck) {
            left = kUnwakeableCheck;
            whole = false;
        }
        const int64_t ns = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        limit.tv_sec = static_cast<time_t>(ns / 1000000000);
        limit.tv_nsec = static_cast<long>(ns % 1000000000);
        limitOrNone = &limit;
    }
    lock.unlock();
    // A negative descriptor is left out by ppoll, which then only times out.
    pollfd fds[2] = {{mWakeFd.get(), POLLIN, 0}, {changeFd, POLLIN, 0}};
    const int ready = ppoll(fds, 2, limitOrNone, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        // Only resets the count; a wake-up that raced this read is seen in the fields.
        [[maybe_unused]] const ssize_t n = read(mWakeFd.get(), &count, sizeof(count));
    }
    if (ready > 0 && fds[1].revents != 0 && changed != nullptr) *changed = true;
    lock.lock();
    return ready == 0 && whole;
}

void SourceFeed::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point until,
                           alslight::LightSource& source, uint64_t generation) {
    const int changeFd = source.changeFd();
    while (!mStopping && !waitsLocked() && generation == mGeneration) {
        const Clock::time_point now = Clock::now();
        if (now >= until) break;
        bool changed = false;
        // A wait that ran its whole time ended at `until` or later: the clock need not be read
        // again until the next sample.
        const bool ranOut = waitUnlocked(lock, until - now, changeFd, &changed);
        if (changed) {
            // The source's own thread is this one; the next sample reads what changed.
            lock.unlock();
            source.filesChanged();
            lock.lock();
        }
        if (ranOut) break;
    }
}

void SourceFeed::setDebug(bool debug) {
    std::lock_guard<std::mutex> lock(mLock);
    mDebug = debug;
}

std::string SourceFeed::sourceDescription() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSourceDescription;
}

uint64_t SourceFeed::samples() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSamples;
}

bool SourceFeed::idle() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIdle;
}

int SourceFeed::publish(double lux, uint64_t generation, bool everyChannel) {
    std::lock_guard<std::mutex> publishing(mPublishLock);
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (generation != mGeneration) return -1;
    }
    const float level = toLevel(lux);
    switch (mSettings.delivery) {
        case FeedSettings::Delivery::kEverySample:
            break;
        case FeedSettings::Delivery::kChangedPerChannel:
            if (!everyChannel) return mService->publishChanged(level);
            break;
        case FeedSettings::Delivery::kChangedSinceLast: {
            // Whole lux as the library gives them.
            const auto whole = static_cast<int32_t>(std::min(std::floor(lux + 0.5), 2.0e9));
            if (!everyChannel && mLastPublished == whole) return 0;
            mLastPublished = whole;
            break;
        }
    }
    return mService->publish(level);
}

void SourceFeed::run() {
    pthread_setname_np(pthread_self(), mSettings.threadName);
    const double rateHz = mSettings.rateHz;
    const auto period = seconds(1.0 / rateHz);
    const bool onTheClock = mSettings.pace == FeedSettings::Pace::kOnTheClock;
    std::unique_lock<std::mutex> lock(mLock);
    uint64_t index = 0;
    uint64_t generation = mGeneration;
    bool newSource = !mFirstLevelSent;              // its first level goes to every channel
    std::shared_ptr<alslight::LightSource> source;  // this thread's reference, read without mLock
    std::vector<std::string> lines;
    const auto log = [&] {
        if (lines.empty()) return;
        lock.unlock();
        for (const std::string& line : lines) {
            if (mSettings.log) mSettings.log(line);
        }
        lines.clear();
        lock.lock();
    };
    while (!mStopping) {
        if (waitsLocked()) {
            source.reset();
            mIdle = true;
            // The level the service holds is from before the source stopped being read: a
            // connection enabled from now on is sent one read when it comes.
            if (mSettings.onlyWithListeners) mService->forgetLevelForEnable();
            while (!mStopping && waitsLocked()) waitUnlocked(lock, std::nullopt, -1, nullptr);
            mIdle = false;
            if (onTheClock) {
                // Sampling goes on from where the source's own time is now.
                const double nowS =
                        std::chrono::duration<double>(Clock::now() - mSettings.start).count();
                index = std::max(index, static_cast<uint64_t>(std::ceil(nowS * rateHz)));
            }
            continue;
        }
        if (generation != mGeneration) {
            generation = mGeneration;
            index = 0;
            // Sent twice, a level would reach a client on change as two readings of one set.
            newSource = !mFirstLevelSent;
        }
        source = mSource;
        if (onTheClock) {
            const double dueS = static_cast<double>(index) / rateHz;
            if (mSettings.durationS > 0 && dueS >= mSettings.durationS - 1e-9) break;
            waitUntil(lock, mSettings.start + seconds(dueS), *source, generation);
            if (mStopping || waitsLocked() || generation != mGeneration) continue;
        }
        const bool debug = mDebug;
        lock.unlock();

        const Clock::time_point taken = Clock::now();
        double lux = 0;
        std::string fault;
        int result = source->sample(index, static_cast<double>(index) / rateHz, &lux, &fault);
        if (result == alslight::LightSource::kEnd && index > 0 && !mSettings.endWithSource) {
            // A trace that has ended plays again from its start.
            index = 0;
            result = source->sample(0, 0.0, &lux, &fault);
        }
        ++index;
        if (result != alslight::LightSource::kLevel && mSettings.endWithSource) {
            if (mSettings.ended) mSettings.ended(result, fault);
            lock.lock();
            break;
        }
        bool replaced = false;
        if (result == alslight::LightSource::kLevel) {
            // A level held through a lost device or a passing read error comes with a line that
            // the source gives once when the fault starts and once when it ends.
            if (!fault.empty()) lines.push_back(mSettings.faultPrefix + fault);
            const int reached = publish(lux, generation, newSource);
            replaced = reached < 0;
            if (!replaced) newSource = false;
            if (reached > 0 && debug) {
                lines.push_back("published " + std::to_string(lux) + " lux to " +
                                std::to_string(reached) + " connections");
            }
        }
        lock.lock();
        if (!replaced && generation == mGeneration) {
            ++mSamples;
            if (result == alslight::LightSource::kLevel) {
                mLastFault.clear();
            } else if (fault != mLastFault) {
                // Said once, not at every sample of a sensor that stays unreadable.
                mLastFault = fault;
                lines.push_back(mSettings.faultPrefix +
                                (fault.empty() ? std::string("no level") : fault));
            }
        }
        log();
        // A reader whose full channel lost the last level gets it once it has room, even
        // while nothing new is published (on change, publishChanged sees to that itself).
        if (result != alslight::LightSource::kLevel && !replaced) {
            lock.unlock();
            mService->catchUp();
            lock.lock();
        }
        if (!onTheClock) waitUntil(lock, taken + period, *source, generation);
    }
    mIdle = false;
}

}  // namespace alsfeed
