#include "Monitor.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FreshReads.h"
#include "HostSensorService.h"
#include "LibraryClient.h"
#include "NativeLightSensor.h"
#include "Output.h"
#include "ReaderSleeps.h"
#include "SourceFeed.h"

namespace alsmon {

namespace {

using Clock = std::chrono::steady_clock;

// How long the library may take from ALSRun to an enabled sensor before the run gives up.
constexpr auto kEnableTimeout = std::chrono::seconds(5);

// While the reader holds a read of the same level again, how often the control loop looks
// whether it waits in the library again, which makes that read a reading.
constexpr auto kHeldCheck = std::chrono::milliseconds(1);

constexpr const char kStoppedSensing[] =
        "the library stopped sensing: its reads return at once without new levels (its worker "
        "has ended)";

void say(const std::string& line) { std::fprintf(stderr, "als-monitor: %s\n", line.c_str()); }

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The library's path as the start line shows it: relative to the working folder when the
// library lies below it, as a user would type it; otherwise as it was given or found.
std::string shownPath(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path here = fs::current_path(ignored);
    // From the root every absolute path would lose its leading slash.
    if (here.empty() || here == here.root_path() || !fs::path(path).is_absolute()) return path;
    const fs::path relative = fs::path(path).lexically_normal().lexically_relative(here);
    if (relative.empty() || *relative.begin() == "..") return path;
    return relative.string();
}

// The hosted service's sensors, as --sensors names them.
std::vector<android::Sensor> sensorsOf(SensorList list) {
    using alshost::SensorLists;
    switch (list) {
        case SensorList::kTwoLights:
            return SensorLists::twoLights();
        case SensorList::kWakeUpLightFirst:
            return SensorLists::wakeUpLightFirst();
        case SensorList::kWakeUpLightOnly:
            return SensorLists::onlyWakeUpLight();
        case SensorList::kNoLight:
            return SensorLists::noLight();
        case SensorList::kLight:
            break;
    }
    return SensorLists::oneLight();
}

// What the threads share. Counters are read by the control loop for the summary.
struct RunState {
    std::mutex lock;
    std::condition_variable changed;  // stopping, paused or the fresh readings changed
    bool stopping = false;            // guarded by lock
    bool paused = false;              // guarded by lock
    uint64_t resumes = 0;             // guarded by lock
    // Seconds from the clock's origin to the first sample, which reading times count from.
    double startS = 0;  // guarded by lock

    // Reader: which reads are readings, and the read it is in, for the control loop to see
    // whether it waits there.
    alsfresh::FreshReads reads;         // guarded by lock
    bool inRead = false;                // guarded by lock
    uint64_t readSerial = 0;            // guarded by lock; counts the reads begun
    Clock::time_point readSince;        // guarded by lock
    long long sleepsAtRead = -1;        // guarded by lock; the reader's sleeps as the read began
    pid_t readerTid = 0;                // guarded by lock
    alsfresh::ReadReturns readReturns;  // atomic: marked by the reader, read by the control loop
    bool libraryStopped = false;        // guarded by lock
    // Counts the worker's starts after the library stopped sensing: a client of a daemon reads
    // on after each.
    uint64_t workerRestarts = 0;  // guarded by lock

    // Printer.
    uint64_t readings = 0;      // guarded by lock
    int minLux = 0;             // guarded by lock
    int maxLux = 0;             // guarded by lock
    bool countReached = false;  // guarded by lock
    bool outputClosed = false;  // guarded by lock

    // Publisher.
    bool sourceEnded = false;  // guarded by lock
    std::string sourceFault;   // guarded by lock

    int wakeFd = -1;  // an eventfd the control loop polls
    void wakeControl() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof(one));
    }
};

class Monitor {
public:
    Monitor(const Options& options, std::unique_ptr<alslight::LightSource> source)
        : mOptions(options), mSource(std::move(source)) {}

    int run();

private:
    int start();
    // Samples the source and publishes its levels on the hosted service from mStart on.
    void startFeed();
    void readerLoop();
    void printerLoop();
    int controlLoop(std::string* reason);
    // The library has stopped sensing: starts its worker again where a client of a daemon
    // keeps waiting for one (see WorkerRestarts). False: the run ends.
    bool restartWorker(bool paused);
    // Whether the reader waits in the library now, in a read begun after the one it holds; if
    // so, that one is fresh. Takes mState.lock itself.
    void checkHeldRead();
    double secondsFromOrigin(Clock::time_point t) const { return secondsBetween(mOrigin, t); }
    void pause();
    void resume();
    void stop();
    void printSummary(const std::string& reason);
    // A client of a running daemon: no source, no hosted service.
    bool clientOfDaemon() const { return !mOptions.service.empty(); }

    const Options& mOptions;
    std::unique_ptr<alslight::LightSource> mSource;
    RunState mState;
    android::sp<alshost::HostSensorService> mService;
    ALS* mSensor = nullptr;
    int mSignalFd = -1;
    int mFirstConnections = 0;
    const Clock::time_point mOrigin = Clock::now();  // of the times the reader records
    // The first sample: set before the publisher starts, read by it and the control thread.
    Clock::time_point mStart;
    bool mCleanupLeft = false;            // the library's cleanup was still running at the end
    alsclient::WorkerRestarts mRestarts;  // control thread only
    std::unique_ptr<alsfeed::SourceFeed> mFeed;  // control thread only
    std::thread mReader;
    std::thread mPrinter;
    bool mWithBar = false;
};

int Monitor::start() {
    if (!clientOfDaemon()) mService = new alshost::HostSensorService(sensorsOf(mOptions.sensors));
    std::string path;
    // The library's always-on info lines would come between the readings: without --debug,
    // liblog's threshold, which the library shares, keeps them out.
    if (alsclient::openLibrary(mOptions.library, mOptions.debug, mService, say, &mSensor, &path) !=
        0) {
        return -1;
    }
    if (clientOfDaemon()) {
        std::fprintf(stderr, "als-monitor: client of the sensor daemon at %s; library %s\n",
                     mOptions.service.c_str(), shownPath(path).c_str());
    } else {
        std::fprintf(stderr, "als-monitor: %s, %g samples/s%s; library %s\n",
                     mSource->describe().c_str(), mOptions.rateHz,
                     mOptions.onChange ? " (on change)" : "", shownPath(path).c_str());
    }
    if (mSensor->ALSRun(false) != 0) {
        std::fprintf(stderr, "als-monitor: ALSRun failed: the library's worker did not start\n");
        return -1;
    }
    return 0;
}

void Monitor::startFeed() {
    alsfeed::FeedSettings settings;
    settings.rateHz = mOptions.rateHz;
    settings.delivery = mOptions.onChange ? alsfeed::FeedSettings::Delivery::kChangedSinceLast
                                          : alsfeed::FeedSettings::Delivery::kEverySample;
    settings.pace = alsfeed::FeedSettings::Pace::kOnTheClock;
    settings.start = mStart;
    settings.durationS = mOptions.durationS;
    settings.endWithSource = true;
    settings.ended = [this](int result, const std::string& fault) {
        std::lock_guard<std::mutex> lock(mState.lock);
        if (result == alslight::LightSource::kEnd) {
            mState.sourceEnded = true;
        } else {
            mState.sourceFault = fault;
        }
        mState.wakeControl();
    };
    // A level held through a fault comes with a line about it, once.
    settings.log = say;
    settings.threadName = "als-publisher";
    mFeed = std::make_unique<alsfeed::SourceFeed>(mService, std::move(settings),
                                                  std::move(mSource));
    mFeed->start();
}

void Monitor::readerLoop() {
    const pid_t tid = alsfresh::thisThreadId();
    uint64_t resumesSeen = 0;
    for (;;) {
        uint64_t resumesBefore = 0;
        long long sleepsBefore = -1;
        uint64_t serial = 0;
        {
            std::unique_lock<std::mutex> lock(mState.lock);
            mState.changed.wait(lock, [this] { return mState.stopping || !mState.paused; });
            if (mState.stopping) return;
            resumesBefore = mState.resumes;
            if (resumesBefore != resumesSeen) {
                mState.reads.onResume();
                resumesSeen = resumesBefore;
            }
            sleepsBefore = alsfresh::sleepsOfThisThread();
            mState.inRead = true;
            serial = ++mState.readSerial;
            mState.readSince = Clock::now();
            mState.sleepsAtRead = sleepsBefore;
            mState.readerTid = tid;
        }
        const int lux = mSensor->ALSReadSensor();
        mState.readReturns.returned(serial);
        const long long sleepsAfter = alsfresh::sleepsOfThisThread();
        const Clock::time_point returned = Clock::now();
        bool fresh = false;
        {
            std::unique_lock<std::mutex> lock(mState.lock);
            mState.inRead = false;
            if (mState.stopping) return;
            // A pause releases the reader with the last value, and a read that a resume came
            // during may give it back: neither is a reading.
            if (mState.paused || mState.resumes != resumesBefore) {
                mState.reads.onDiscarded(lux);
                continue;
            }
            const bool waited =
                    alsfresh::readWaited(sleepsBefore, sleepsAfter, returned - mState.readSince);
            if (!mState.reads.onRead(secondsFromOrigin(returned), lux, waited)) {
                mState.libraryStopped = true;
                mState.wakeControl();
                if (!clientOfDaemon()) return;
                // Read on once the worker is started again; the run may end instead.
                const uint64_t restarts = mState.workerRestarts;
                mState.changed.wait(
                        lock, [&] { return mState.stopping || mState.workerRestarts != restarts; });
                if (mState.stopping) return;
                continue;
            }
            fresh = mState.reads.hasFresh();
        }
        if (fresh) mState.changed.notify_all();
    }
}

void Monitor::printerLoop() {
    const std::string header = formatHeader(mOptions.format);
    if (!header.empty()) {
        std::fputs(header.c_str(), stdout);
        std::fflush(stdout);
    }
    for (;;) {
        std::vector<alsfresh::FreshReads::Reading> fresh;
        double startS = 0;
        {
            std::unique_lock<std::mutex> lock(mState.lock);
            mState.changed.wait(lock,
                                [this] { return mState.stopping || mState.reads.hasFresh(); });
            fresh = mState.reads.takeFresh();
            startS = mState.startS;
            if (fresh.empty()) return;  // stopping, with nothing left to print
        }
        for (const alsfresh::FreshReads::Reading& r : fresh) {
            const std::string line =
                    formatReading(mOptions.format, r.timeS - startS, r.lux, mWithBar);
            const bool written = std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
            std::lock_guard<std::mutex> lock(mState.lock);
            if (!written) {
                mState.outputClosed = true;
                mState.wakeControl();
                return;
            }
            // Counted once written, so the summary tells what the output holds.
            ++mState.readings;
            mState.minLux = mState.readings == 1 ? r.lux : std::min(mState.minLux, r.lux);
            mState.maxLux = mState.readings == 1 ? r.lux : std::max(mState.maxLux, r.lux);
            if (mOptions.count > 0 && mState.readings >= mOptions.count) {
                mState.countReached = true;
                mState.wakeControl();
                return;
            }
        }
    }
}

void Monitor::checkHeldRead() {
    pid_t tid = 0;
    uint64_t serial = 0;
    long long sleepsAtRead = -1;
    Clock::time_point since;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        if (!mState.inRead || !mState.reads.holding()) return;
        tid = mState.readerTid;
        serial = mState.readSerial;
        sleepsAtRead = mState.sleepsAtRead;
        since = mState.readSince;
    }
    // Read outside the lock: the reader takes it at every read.
    if (!alsfresh::readWaitingSoFar(tid, serial, sleepsAtRead, Clock::now() - since,
                                    mState.readReturns))
        return;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        // Only for the read looked at: one begun since may not have waited yet.
        if (!mState.inRead || mState.readSerial != serial) return;
        mState.reads.onWaiting();
    }
    mState.changed.notify_all();
}

void Monitor::pause() {
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.paused = true;
    }
    mSensor->ALSDeRegister();
}

void Monitor::resume() {
    // Running first, so that the reader's next read waits for a fresh level.
    mSensor->ALSRun(false);
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.paused = false;
        ++mState.resumes;
    }
    mState.changed.notify_all();
}

bool Monitor::restartWorker(bool paused) {
    if (!clientOfDaemon()) return false;
    bool looked = false;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        looked = mState.reads.waitedSinceStart();
    }
    // A paused run's resume starts it.
    if (!mRestarts.restart(mSensor, mOptions.service, looked, !paused)) return false;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.reads.onRestart();
        mState.libraryStopped = false;
        ++mState.workerRestarts;
    }
    mState.changed.notify_all();
    return true;
}

// Returns 0 for an ended run, 1 for a failed one; *reason says what ended it.
int Monitor::controlLoop(std::string* reason) {
    const bool byDuration = mOptions.durationS > 0;
    const Clock::time_point deadline = mStart + seconds(mOptions.durationS);
    Clock::time_point nextHangup = mStart + seconds(mOptions.hangupEveryS);
    // Pauses at P, 2P, ..., each resumed half a period later.
    Clock::time_point nextPauseEvent = mStart + seconds(mOptions.pauseEveryS);
    bool pausedNow = false;

    for (;;) {
        checkHeldRead();
        const Clock::time_point now = Clock::now();
        if (byDuration && now >= deadline) {
            char text[64];
            std::snprintf(text, sizeof(text), "duration of %g s reached", mOptions.durationS);
            *reason = text;
            return 0;
        }
        if (mService != nullptr && mOptions.hangupEveryS > 0 && now >= nextHangup) {
            mService->hangUpAll();
            nextHangup += seconds(mOptions.hangupEveryS);
            continue;
        }
        if (mOptions.pauseEveryS > 0 && now >= nextPauseEvent) {
            if (pausedNow) {
                resume();
                nextPauseEvent += seconds(mOptions.pauseEveryS / 2);
            } else {
                pause();
                nextPauseEvent += seconds(mOptions.pauseEveryS / 2);
            }
            pausedNow = !pausedNow;
            continue;
        }

        Clock::time_point next = Clock::time_point::max();
        if (byDuration) next = std::min(next, deadline);
        if (mService != nullptr && mOptions.hangupEveryS > 0) next = std::min(next, nextHangup);
        if (mOptions.pauseEveryS > 0) next = std::min(next, nextPauseEvent);
        {
            std::lock_guard<std::mutex> lock(mState.lock);
            if (mState.reads.holding()) next = std::min(next, now + kHeldCheck);
        }
        int timeoutMs = -1;
        if (next != Clock::time_point::max()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - now);
            // Rounded up, so that a wake never comes early and spins.
            timeoutMs = static_cast<int>(std::min<int64_t>((left.count() + 999) / 1000, 60000));
        }
        const alsclient::ControlWake wake =
                alsclient::waitForControl(mSignalFd, mState.wakeFd, timeoutMs, reason);
        if (wake == alsclient::kControlFailed) return 1;
        if (wake == alsclient::kControlStopped) return 0;
        bool libraryStopped = false;
        {
            std::lock_guard<std::mutex> lock(mState.lock);
            if (!mState.sourceFault.empty()) {
                *reason = mState.sourceFault;
                return 1;
            }
            libraryStopped = mState.libraryStopped;
        }
        // Outside the lock: the worker's start joins the one that ended.
        if (libraryStopped && !restartWorker(pausedNow)) {
            *reason = "the library stopped sensing";
            return 1;
        }
        std::lock_guard<std::mutex> lock(mState.lock);
        if (mState.countReached) {
            *reason = "count of " + std::to_string(mOptions.count) + " reached";
            return 0;
        }
        if (mState.sourceEnded) {
            *reason = "end of the source";
            return 0;
        }
        if (mState.outputClosed) {
            *reason = "output closed";
            return 0;
        }
    }
}

void Monitor::stop() {
    // A read the reader holds is shown if the library waits for the next one.
    checkHeldRead();
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.stopping = true;
    }
    mState.changed.notify_all();
    if (mFeed != nullptr) mFeed->stop();
    if (mSensor != nullptr) mCleanupLeft = alsclient::stopLibrary(mSensor, mOptions.service, say);
    // A reader still in the library is left to the process's end, which comes next.
    if (mReader.joinable()) {
        if (mCleanupLeft) {
            mReader.detach();
        } else {
            mReader.join();
        }
    }
    if (mPrinter.joinable()) mPrinter.join();
}

void Monitor::printSummary(const std::string& reason) {
    std::lock_guard<std::mutex> lock(mState.lock);
    const int connections = mService != nullptr ? mService->connectionRequests() : 0;
    const int reconnections = std::max(0, connections - mFirstConnections);
    std::string range = "no level";
    if (mState.readings > 0) {
        range = "min " + std::to_string(mState.minLux) + " lux, max " +
                std::to_string(mState.maxLux) + " lux";
    }
    // The connections of a daemon's clients are the daemon's to count (als-sensorctl status).
    std::string reconnected;
    if (mService != nullptr) {
        reconnected = ", " + std::to_string(reconnections) + " reconnection" +
                      (reconnections == 1 ? "" : "s");
    }
    std::fprintf(stderr, "als-monitor summary: %llu reading%s, %s%s (%s)\n",
                 static_cast<unsigned long long>(mState.readings), mState.readings == 1 ? "" : "s",
                 range.c_str(), reconnected.c_str(), reason.c_str());
}

int Monitor::run() {
    if (alsclient::openControlFds(&mSignalFd, &mState.wakeFd, say) != 0) return 1;
    mWithBar = mOptions.format == Format::kText && isatty(STDOUT_FILENO);

    int status = 0;
    std::string reason;
    if (start() != 0) {
        stop();
        return 1;
    }
    if (clientOfDaemon()) alsclient::noteAMissingSocket(mOptions.service, say);
    // Reads start at once: a library that stops sensing before it enables the sensor shows it
    // only through its reads.
    mStart = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.startS = secondsFromOrigin(mStart);
    }
    mReader = std::thread(&Monitor::readerLoop, this);
    mPrinter = std::thread(&Monitor::printerLoop, this);
    // Samples start once the library listens, so the first is not lost before it enables. A
    // daemon's samples are not this program's to start: a daemon that is down is waited for
    // with the library's own retries.
    const Clock::time_point enableBy = Clock::now() + kEnableTimeout;
    bool ended = false;
    while (mService != nullptr && mService->enabledConnections() == 0) {
        pollfd fds[2] = {{mSignalFd, POLLIN, 0}, {mState.wakeFd, POLLIN, 0}};
        if (poll(fds, 2, 2) > 0 && (fds[0].revents & POLLIN)) {
            reason = "stopped by a signal before the first sample";
            ended = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mState.lock);
            if (mState.libraryStopped) {
                reason = "the library stopped sensing";
                status = 1;
                ended = true;
                break;
            }
        }
        if (Clock::now() >= enableBy) {
            std::fprintf(stderr, "als-monitor: the library did not enable the light sensor\n");
            stop();
            return 1;
        }
    }
    if (mService != nullptr && !ended) {
        mFirstConnections = mService->connectionRequests();
        mStart = Clock::now();
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.startS = secondsFromOrigin(mStart);
    }
    if (!ended) {
        if (mSource != nullptr) startFeed();
        status = controlLoop(&reason);
    }
    stop();
    bool stoppedSensing = false;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        stoppedSensing = mState.libraryStopped;
    }
    // The one line that says why; the summary's reason is short.
    if (status != 0) {
        std::fprintf(stderr, "als-monitor: %s\n",
                     stoppedSensing ? kStoppedSensing : reason.c_str());
    }
    printSummary(reason);
    return alsclient::endRun(mService, mCleanupLeft, status);
}

}  // namespace

int runMonitor(const Options& options, std::unique_ptr<alslight::LightSource> source) {
    Monitor monitor(options, std::move(source));
    return monitor.run();
}

}  // namespace alsmon
