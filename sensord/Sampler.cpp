#include "Sampler.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace alsd {

namespace {

using Clock = std::chrono::steady_clock;

// Without its eventfd (out of descriptors at start) the thread still notices changes, by
// looking this often.
constexpr auto kUnwakeableCheck = std::chrono::milliseconds(100);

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

void Sampler::setSource(std::unique_ptr<alsmon::LightSource> source) {
    std::lock_guard<std::mutex> lock(mLock);
    mSource = std::move(source);
    mSourceChanged = true;
    mLastFault.clear();
    wake();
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
                           std::optional<Clock::duration> timeout) {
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
    pollfd fd{mWakeFd, POLLIN, 0};
    const int ready = ppoll(&fd, 1, limitOrNone, nullptr);
    if (ready > 0 && (fd.revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(mWakeFd, &count, sizeof(count));
    }
    lock.lock();
    return ready == 0 && whole;
}

void Sampler::setDebug(bool debug) {
    std::lock_guard<std::mutex> lock(mLock);
    mDebug = debug;
}

std::string Sampler::sourceDescription() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSource != nullptr ? mSource->describe() : "none";
}

uint64_t Sampler::samples() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSamples;
}

bool Sampler::idle() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIdle;
}

void Sampler::run() {
    pthread_setname_np(pthread_self(), "als-sampler");
    const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / mRateHz));
    std::unique_lock<std::mutex> lock(mLock);
    uint64_t index = 0;
    bool havePrevious = false;
    double previous = 0;
    while (!mStopping) {
        if (mListeners == 0 || mSource == nullptr) {
            mIdle = true;
            while (!mStopping && (mListeners == 0 || mSource == nullptr)) {
                waitUnlocked(lock, std::nullopt);
            }
            mIdle = false;
            // A new listener gets the level as it is now, not the one last published.
            havePrevious = false;
            continue;
        }
        if (mSourceChanged) {
            mSourceChanged = false;
            index = 0;
            havePrevious = false;
        }
        const Clock::time_point taken = Clock::now();
        double lux = 0;
        std::string fault;
        int result = mSource->sample(index, static_cast<double>(index) / mRateHz, &lux, &fault);
        if (result == alsmon::LightSource::kEnd && index > 0) {
            // A trace that has ended plays again from its start.
            index = 0;
            result = mSource->sample(0, 0.0, &lux, &fault);
        }
        ++index;
        ++mSamples;
        bool published = false;
        if (result == alsmon::LightSource::kLevel) {
            mLastFault.clear();
            // A level held through a lost device or a passing read error comes with a line that
            // the source gives once when the fault starts and once when it ends.
            if (!fault.empty() && mLog) mLog("source: " + fault);
            const double whole = std::floor(lux + 0.5);
            if (!mOnChange || !havePrevious || whole != previous) {
                // Levels past what a float holds are the sensor's largest.
                mService->publish(static_cast<float>(std::min(lux, 3.0e38)));
                published = true;
                if (mDebug && mLog) mLog("published " + std::to_string(lux) + " lux");
            }
            havePrevious = true;
            previous = whole;
        } else if (fault != mLastFault) {
            // Said once, not at every sample of a sensor that stays unreadable.
            mLastFault = fault;
            if (mLog) mLog("source: " + (fault.empty() ? std::string("no level") : fault));
        }
        // A reader whose full channel lost the last level gets it once it has room, even
        // while nothing new is published.
        if (!published) mService->catchUp();
        const Clock::time_point next = taken + period;
        while (!mStopping && mListeners > 0 && !mSourceChanged) {
            const Clock::time_point now = Clock::now();
            if (now >= next) break;
            // A wait that ran its whole time ended at `next` or later: the clock need not be
            // read again until the next sample.
            if (waitUnlocked(lock, next - now)) break;
        }
    }
}

}  // namespace alsd
