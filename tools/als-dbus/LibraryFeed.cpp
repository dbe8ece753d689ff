#include "LibraryFeed.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "NativeLightSensor.h"
#include "ReaderSleeps.h"

namespace alsdbus {

namespace {}  // namespace

LibraryFeed::LibraryFeed(ALS* sensor, int wakeFd, android::sp<alshost::HostSensorService> service,
                         std::unique_ptr<alslight::LightSource> source, double rateHz)
    : mSensor(sensor),
      mWakeFd(wakeFd),
      mService(std::move(service)),
      mSource(std::move(source)),
      mRateHz(rateHz) {
    mReads.emplace();
}

LibraryFeed::~LibraryFeed() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mChanged.notify_all();
    // Left without stop(): the pause releases a reader blocked in the library.
    if (mReader.joinable()) mSensor->ALSDeRegister();
    if (mFeed != nullptr) mFeed->stop();
    if (mReader.joinable()) mReader.join();
}

double LibraryFeed::secondsFromOrigin(Clock::time_point t) const {
    return std::chrono::duration<double>(t - mOrigin).count();
}

void LibraryFeed::wakeBus() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(mWakeFd, &one, sizeof(one));
}

int LibraryFeed::start(std::string* error) {
    if (mSensor->ALSRun(false) != 0) {
        *error = "ALSRun failed: the library's worker did not start";
        return -1;
    }
    mReader = std::thread(&LibraryFeed::readerLoop, this);
    if (mSource != nullptr) startFeed();
    return 0;
}

void LibraryFeed::pause() {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mPaused = true;
    }
    // Nothing is sampled while the library is paused; sampling goes on from where the
    // source's own time is when it resumes.
    if (mFeed != nullptr) mFeed->setPaused(true);
    mSensor->ALSDeRegister();
}

void LibraryFeed::resume() {
    // Running first, so that the reader's next read waits for a fresh level; where the worker
    // has ended, this starts the next one.
    mSensor->ALSRun(false);
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mStoppedSensing) {
            // The new worker's reads are told apart afresh. What the library hands back at
            // first is the last level of the one before, which is no reading of the new one.
            mReads.emplace();
            mReads->onDiscarded(mLastRead);
            mStoppedSensing = false;
        }
        mPaused = false;
        ++mResumes;
    }
    if (mFeed != nullptr) mFeed->setPaused(false);
    mChanged.notify_all();
}

bool LibraryFeed::paused() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mPaused;
}

LibraryFeed::News LibraryFeed::takeNews() {
    News news;
    std::lock_guard<std::mutex> lock(mLock);
    for (const alsfresh::FreshReads::Reading& reading : mReads->takeFresh()) {
        news.levels.push_back(reading.lux);
    }
    news.stoppedSensing = std::exchange(mStoppedNews, false);
    news.sourceEnded = mSourceEnded;
    news.sourceFault = mSourceFault;
    return news;
}

bool LibraryFeed::holding() const {
    std::lock_guard<std::mutex> lock(mLock);
    // Also between two reads: the reader, which woke the bus thread for it, is on its way to
    // the next. Not while it waits for a resume, when there is nothing to look for.
    return mReads->holding() && !mPaused && !mStoppedSensing;
}

void LibraryFeed::checkHeldRead() {
    pid_t tid = 0;
    uint64_t serial = 0;
    long long sleepsAtRead = -1;
    Clock::time_point since;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (!mInRead || !mReads->holding()) return;
        tid = mReaderTid;
        serial = mReadSerial;
        sleepsAtRead = mSleepsAtRead;
        since = mReadSince;
    }
    // Read outside the lock: the reader takes it at every read.
    if (!alsfresh::readWaitingSoFar(tid, serial, sleepsAtRead, Clock::now() - since, mReadReturns))
        return;
    bool fresh = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        // Only for the read looked at: one begun since may not have waited yet.
        if (!mInRead || mReadSerial != serial) return;
        mReads->onWaiting();
        fresh = mReads->hasFresh();
    }
    if (fresh) wakeBus();
}

void LibraryFeed::readerLoop() {
    const pid_t tid = alsfresh::thisThreadId();
    uint64_t resumesSeen = 0;
    for (;;) {
        uint64_t resumesBefore = 0;
        long long sleepsBefore = -1;
        uint64_t serial = 0;
        {
            std::unique_lock<std::mutex> lock(mLock);
            mChanged.wait(lock, [this] { return mStopping || (!mPaused && !mStoppedSensing); });
            if (mStopping) return;
            resumesBefore = mResumes;
            if (resumesBefore != resumesSeen) {
                mReads->onResume();
                resumesSeen = resumesBefore;
            }
            sleepsBefore = alsfresh::sleepsOfThisThread();
            mInRead = true;
            serial = ++mReadSerial;
            mReadSince = Clock::now();
            mSleepsAtRead = sleepsBefore;
            mReaderTid = tid;
        }
        const int lux = mSensor->ALSReadSensor();
        mReadReturns.returned(serial);
        const long long sleepsAfter = alsfresh::sleepsOfThisThread();
        const Clock::time_point returned = Clock::now();
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            mInRead = false;
            if (mStopping) return;
            mLastRead = lux;
            // A pause releases the reader with the last value, and a read that a resume came
            // during may give it back: neither is a reading.
            if (mPaused || mResumes != resumesBefore) {
                mReads->onDiscarded(lux);
                continue;
            }
            const bool waited =
                    alsfresh::readWaited(sleepsBefore, sleepsAfter, returned - mReadSince);
            if (!mReads->onRead(secondsFromOrigin(returned), lux, waited)) {
                // Reads come back at once from now on: the reader waits for a resume, which
                // starts a new worker.
                mStoppedSensing = true;
                mStoppedNews = true;
                wake = true;
            } else {
                wake = mReads->hasFresh() || mReads->holding();
            }
        }
        // Also for a held read: the bus thread then looks for the reader's next wait.
        if (wake) wakeBus();
    }
}

void LibraryFeed::startFeed() {
    alsfeed::FeedSettings settings;
    settings.rateHz = mRateHz;
    settings.pace = alsfeed::FeedSettings::Pace::kOnTheClock;
    settings.start = Clock::now();
    settings.endWithSource = true;
    settings.ended = [this](int result, const std::string& fault) {
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (result == alslight::LightSource::kEnd) {
                mSourceEnded = true;
            } else {
                mSourceFault = fault.empty() ? std::string("the light source failed") : fault;
            }
        }
        wakeBus();
    };
    // A level held through a fault comes with a line about it, once.
    settings.log = [](const std::string& line) {
        std::fprintf(stderr, "als-dbus: %s\n", line.c_str());
    };
    settings.threadName = "als-publisher";
    mFeed = std::make_unique<alsfeed::SourceFeed>(mService, std::move(settings),
                                                  std::move(mSource));
    mFeed->start();
}

bool LibraryFeed::stop(const std::string& socketPath, alsclient::LibraryLog log) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
    }
    mChanged.notify_all();
    if (mFeed != nullptr) mFeed->stop();
    // The pause in stopLibrary releases a reader blocked in the library.
    const bool cleanupLeft = alsclient::stopLibrary(mSensor, socketPath, log);
    if (mReader.joinable()) mReader.join();
    return cleanupLeft;
}

}  // namespace alsdbus
