#include "Sampler.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace alsd {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Sampler::Sampler(android::sp<alshost::HostSensorService> service, double rateHz, bool onChange,
                 LogSink log)
    : mService(std::move(service)), mRateHz(rateHz), mOnChange(onChange), mLog(std::move(log)) {}

Sampler::~Sampler() { stop(); }

void Sampler::start() {
    std::lock_guard<std::mutex> lock(mLock);
    if (mThread.joinable()) return;
    mStopping = false;
    mThread = std::thread([this] { run(); });
}

void Sampler::stop() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        mCond.notify_all();
    }
    if (mThread.joinable()) mThread.join();
}

void Sampler::setSource(std::unique_ptr<alsmon::LightSource> source) {
    std::lock_guard<std::mutex> lock(mLock);
    mSource = std::move(source);
    mSourceChanged = true;
    mLastFault.clear();
    mCond.notify_all();
}

void Sampler::setListeners(int listeners) {
    std::lock_guard<std::mutex> lock(mLock);
    if (listeners == mListeners) return;
    mListeners = listeners;
    mCond.notify_all();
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
            mCond.wait(lock,
                       [this] { return mStopping || (mListeners > 0 && mSource != nullptr); });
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
        mCond.wait_until(lock, taken + period,
                         [this] { return mStopping || mListeners == 0 || mSourceChanged; });
    }
}

}  // namespace alsd
