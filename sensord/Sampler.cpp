#include "Sampler.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace alsd {

namespace {

using Clock = std::chrono::steady_clock;

// Without its eventfd (out of descriptors at start) the thread still notices changes, by
// looking this often.
constexpr auto kUnwakeableCheck = std::chrono::milliseconds(100);

// Levels past what a float holds are the sensor's largest.
float toLevel(double lux) { return static_cast<float>(std::min(lux, 3.0e38)); }

}  // namespace

Sampler::Sampler(android::sp<alshost::HostSensorService> service, double rateHz, bool onChange,
                 LogSink log)
    : mService(std::move(service)),
      mRateHz(rateHz),
      mOnChange(onChange),
      mLog(std::move(log)),
      mWakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Sampler::~Sampler() {
    stop();
    if (mWakeFd >= 0) close(mWakeFd);
}

void Sampler::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mThread.joinable()) return;
    mStopping = false;
    if (mWakeFd < 0 && mLog) {
        mLog("sampler: no eventfd; changes are noticed within " +
             std::to_string(kUnwakeableCheck.count()) + " ms");
    }
    mThread = std::thread([this] { run(); });
}

void Sampler::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        wake();
    }
    if (mThread.joinable()) mThread.join();
}

void Sampler::setSource(std::unique_ptr<alsmon::LightSource> source,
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

void Sampler::setListeners(int listeners) {
    std::lock_guard<std::mutex> lock(mLock);
    if (listeners == mListeners) return;
    mListeners = listeners;
    wake();
}

void Sampler::wake() {
    if (mWakeFd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(mWakeFd, &one, sizeof(one));
}

bool Sampler::waitUnlocked(std::unique_lock<std::mutex>& lock,
                           std::optional<Clock::duration> timeout, int changeFd, bool* changed) {
    timespec limit{};
    const timespec* limitOrNone = nullptr;
    bool whole = timeout.has_value();  // the limit given to ppoll is all of `timeout`
    if (timeout || mWakeFd < 0) {
        Clock::duration left = timeout ? *timeout : Clock::duration::max();
        if (mWakeFd < 0 && left > kUnwakeableCheck) {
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
    pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {changeFd, POLLIN, 0}};
    const int ready = ppoll(fds, 2, limitOrNone, nullptr);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(mWakeFd, &count, sizeof(count));
    }
    if (ready > 0 && fds[1].revents != 0 && changed != nullptr) *changed = true;
    lock.lock();
    return ready == 0 && whole;
}

void Sampler::setDebug(bool debug) {
    std::lock_guard<std::mutex> lock(mLock);
    mDebug = debug;
}

std::string Sampler::sourceDescription() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSourceDescription;
}

uint64_t Sampler::samples() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSamples;
}

bool Sampler::idle() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIdle;
}

int Sampler::publish(double lux, uint64_t generation, bool everyChannel) {
    std::lock_guard<std::mutex> publishing(mPublishLock);
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (generation != mGeneration) return -1;
    }
    const float level = toLevel(lux);
    return everyChannel || !mOnChange ? mService->publish(level) : mService->publishChanged(level);
}

void Sampler::run() {
    pthread_setname_np(pthread_self(), "als-sampler");
    const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / mRateHz));
    std::unique_lock<std::mutex> lock(mLock);
    uint64_t index = 0;
    uint64_t generation = mGeneration;
    bool newSource = !mFirstLevelSent;            // its first level goes to every channel
    std::shared_ptr<alsmon::LightSource> source;  // this thread's reference, read without mLock
    std::vector<std::string> lines;
    while (!mStopping) {
        if (mListeners == 0 || mSource == nullptr) {
            source.reset();
            mIdle = true;
            // The level the service holds is from before the source stopped being read: a
            // connection enabled from now on is sent one read when it comes.
            mService->forgetLevelForEnable();
            while (!mStopping && (mListeners == 0 || mSource == nullptr)) {
                waitUnlocked(lock, std::nullopt, -1, nullptr);
            }
            mIdle = false;
            continue;
        }
        if (generation != mGeneration) {
            generation = mGeneration;
            index = 0;
            // Sent twice, a level would reach a client on change as two readings of one set.
            newSource = !mFirstLevelSent;
        }
        source = mSource;
        const bool debug = mDebug;
        lock.unlock();

        const Clock::time_point taken = Clock::now();
        double lux = 0;
        std::string fault;
        int result = source->sample(index, static_cast<double>(index) / mRateHz, &lux, &fault);
        if (result == alsmon::LightSource::kEnd && index > 0) {
            // A trace that has ended plays again from its start.
            index = 0;
            result = source->sample(0, 0.0, &lux, &fault);
        }
        ++index;
        bool replaced = false;
        if (result == alsmon::LightSource::kLevel) {
            // A level held through a lost device or a passing read error comes with a line that
            // the source gives once when the fault starts and once when it ends.
            if (!fault.empty()) lines.push_back("source: " + fault);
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
            if (result == alsmon::LightSource::kLevel) {
                mLastFault.clear();
            } else if (fault != mLastFault) {
                // Said once, not at every sample of a sensor that stays unreadable.
                mLastFault = fault;
                lines.push_back("source: " + (fault.empty() ? std::string("no level") : fault));
            }
        }
        if (!lines.empty()) {
            lock.unlock();
            for (const std::string& line : lines) {
                if (mLog) mLog(line);
            }
            lines.clear();
            lock.lock();
        }
        // A reader whose full channel lost the last level gets it once it has room, even
        // while nothing new is published (on change, publishChanged sees to that itself).
        if (result != alsmon::LightSource::kLevel && !replaced) {
            lock.unlock();
            mService->catchUp();
            lock.lock();
        }
        const Clock::time_point next = taken + period;
        const int changeFd = source->changeFd();
        while (!mStopping && mListeners > 0 && generation == mGeneration) {
            const Clock::time_point now = Clock::now();
            if (now >= next) break;
            bool changed = false;
            // A wait that ran its whole time ended at `next` or later: the clock need not be
            // read again until the next sample.
            const bool ranOut = waitUnlocked(lock, next - now, changeFd, &changed);
            if (changed) {
                // The source's own thread is this one; the next sample reads what changed.
                lock.unlock();
                source->filesChanged();
                lock.lock();
            }
            if (ranOut) break;
        }
    }
}

}  // namespace alsd
