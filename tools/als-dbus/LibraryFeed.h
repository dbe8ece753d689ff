// The library's levels for the bus: a reader thread reads liborel-als.so while levels are
// wanted, keeps only the levels it delivered fresh (FreshReads) and hands them to the bus's
// thread through an eventfd; with a hosted source, a second thread samples the source into the
// service hosted in this process while the library runs. The bus's thread steers it: it
// pauses the library when no client wants levels and resumes it when one does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FreshReads.h"
#include "HostSensorService.h"
#include "LibraryClient.h"
#include "LightSource.h"
#include "ReaderSleeps.h"
#include "SourceFeed.h"

class ALS;

namespace alsdbus {

class LibraryFeed {
public:
    // What happened since the last takeNews().
    struct News {
        std::vector<int> levels;      // fresh levels in whole lux, oldest first
        bool stoppedSensing = false;  // the library's worker ended (said once per worker)
        bool sourceEnded = false;     // a hosted source has no more levels
        std::string sourceFault;      // a hosted source failed: why
    };

    // `sensor` is the loaded library's instance; `wakeFd` an eventfd written whenever there is
    // news. `service` and `source` are null for a client of the daemon; otherwise `source` is
    // sampled at `rateHz` into `service`.
    LibraryFeed(ALS* sensor, int wakeFd, android::sp<alshost::HostSensorService> service,
                std::unique_ptr<alslight::LightSource> source, double rateHz);
    ~LibraryFeed();
    LibraryFeed(const LibraryFeed&) = delete;
    LibraryFeed& operator=(const LibraryFeed&) = delete;

    // The calls below are the bus thread's, one at a time; none waits for a level.

    // Runs the library (ALSRun) and starts the threads. 0, or -1 with a line in *error.
    int start(std::string* error);
    // Pauses the library (ALSDeRegister): the daemon stops sampling for it.
    void pause();
    // Runs the library again; a worker that ended is replaced by a new one (ALSRun starts it).
    void resume();
    bool paused() const;
    // Takes what happened since the last call.
    News takeNews();
    // Whether a read of the same level again waits to be shown fresh by the reader's next wait
    // in the library, while the library runs; checkHeldRead() then looks, and is to be called
    // again soon while this holds.
    bool holding() const;
    void checkHeldRead();
    // Stops the threads, pauses and cleans up the library (stopLibrary); blocks until the
    // threads have ended and the cleanup is done, or for a client of the daemon a few seconds
    // at most. True when the cleanup was left running, and the process must then end with
    // endRun.
    bool stop(const std::string& socketPath, alsclient::LibraryLog log);

private:
    using Clock = std::chrono::steady_clock;

    void readerLoop();
    // Samples the source and publishes its levels on the hosted service.
    void startFeed();
    void wakeBus();
    double secondsFromOrigin(Clock::time_point t) const;

    ALS* const mSensor;
    const int mWakeFd;
    const android::sp<alshost::HostSensorService> mService;
    std::unique_ptr<alslight::LightSource> mSource;  // handed to mFeed as it starts
    const double mRateHz;
    const Clock::time_point mOrigin = Clock::now();

    mutable std::mutex mLock;
    std::condition_variable mChanged;  // stopping, paused or stoppedSensing changed
    bool mStopping = false;            // guarded by mLock
    bool mPaused = false;              // guarded by mLock
    uint64_t mResumes = 0;             // guarded by mLock
    // Which reads are readings, for the worker running now; a new worker gets a new one.
    std::optional<alsfresh::FreshReads> mReads;  // guarded by mLock
    int mLastRead = 0;                           // guarded by mLock: the level the last read gave
    bool mStoppedSensing = false;                // guarded by mLock: the reader waits for a resume
    bool mStoppedNews = false;                   // guarded by mLock
    bool mSourceEnded = false;                   // guarded by mLock
    std::string mSourceFault;                    // guarded by mLock
    // The read the reader is in, for checkHeldRead to see whether it waits there.
    bool mInRead = false;                // guarded by mLock
    uint64_t mReadSerial = 0;            // guarded by mLock; counts the reads begun
    Clock::time_point mReadSince;        // guarded by mLock
    long long mSleepsAtRead = -1;        // guarded by mLock: the reader's sleeps as the read began
    pid_t mReaderTid = 0;                // guarded by mLock
    alsfresh::ReadReturns mReadReturns;  // atomic: marked by the reader, read by the bus thread

    std::thread mReader;
    std::unique_ptr<alsfeed::SourceFeed> mFeed;  // made by start(), before the threads run
};

}  // namespace alsdbus
