#include "Backlighter.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BacklightDevice.h"
#include "Controller.h"
#include "FaultGate.h"
#include "FreshReads.h"
#include "HostSensorService.h"
#include "LibraryClient.h"
#include "NativeLightSensor.h"
#include "Output.h"
#include "ProgramStart.h"
#include "ReaderSleeps.h"
#include "SourceFeed.h"

namespace alsbl {

namespace {

using Clock = std::chrono::steady_clock;

// How long the library may take from ALSRun to an enabled sensor before the run gives up.
constexpr auto kEnableTimeout = std::chrono::seconds(5);
// How often the backlight's own state is read: bl_power for the screen going off and on,
// brightness for someone else's hand. It is all the run wakes up for while the screen is off.
constexpr double kDevicePollS = 1.0;
// A paused library's worker has switched the sensor off long before this.
constexpr auto kSensorOffWait = std::chrono::seconds(2);
// A reader released by a pause is back in its wait long before this.
constexpr auto kReaderParkWait = std::chrono::seconds(5);

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A line of this program's on stderr, printf-style.
#define logLine(...) alsclient::sayAs("als-backlight", __VA_ARGS__)

void logLibrary(const std::string& line) { logLine("%s", line.c_str()); }

struct Level {
    double timeS;
    int lux;
};

// What the threads share.
struct RunState {
    std::mutex lock;
    // stopping, paused, readerParked or workerRestarts changed
    std::condition_variable changed;
    bool stopping = false;      // guarded by lock
    bool paused = false;        // guarded by lock
    bool readerParked = false;  // guarded by lock: the reader waits out a pause
    uint64_t resumes = 0;       // guarded by lock
    // Which reads are levels, and when the library has stopped sensing: the rule of every
    // program that reads the library.
    alsfresh::FreshReads reads;  // guarded by lock
    std::deque<Level> levels;    // guarded by lock: fresh, not yet taken by the control
    bool libraryStuck = false;   // guarded by lock: the library stopped sensing
    // Counts the worker's starts after the library stopped sensing: a client of a daemon reads
    // on after each.
    uint64_t workerRestarts = 0;  // guarded by lock
    bool sourceEnded = false;     // guarded by lock
    std::string sourceFault;      // guarded by lock

    int wakeFd = -1;  // an eventfd the control loop polls; immutable once the threads run
    void wakeControl() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFd, &one, sizeof(one));
    }
};

class Backlighter {
public:
    Backlighter(const Options& options, std::unique_ptr<alslight::LightSource> source)
        : mOptions(options), mSource(std::move(source)), mClientOfDaemon(mSource == nullptr) {}

    int run();

private:
    bool clientOfDaemon() const { return mClientOfDaemon; }
    double now() const { return secondsBetween(mStart, Clock::now()); }

    int openBacklight();
    int startLibrary();
    // Samples the source and publishes its levels on the hosted service from mStart on.
    void startFeed();
    void readerLoop();
    int controlLoop(std::string* reason);
    // The library has stopped sensing: starts its worker again where a client of a daemon
    // keeps waiting for one (see WorkerRestarts). False: the run ends.
    bool restartWorker();
    void pauseLibrary();
    void waitForSensorOff();
    void resumeLibrary();
    void stop();

    // Control thread only, from here on.
    void takeLevels();
    void pollDevice(double timeS);
    void checkHand(double timeS, int brightness);
    void stepController(double timeS);
    void write(double timeS, int value);
    void deviceFault(double timeS, const char* what, int error);
    void tryDeviceBack(double timeS);
    void emitRow(double timeS);

    const Options& mOptions;
    std::unique_ptr<alslight::LightSource> mSource;  // handed to mFeed as it starts
    const bool mClientOfDaemon;                      // no source: levels come from a daemon
    RunState mState;
    android::sp<alshost::HostSensorService> mService;
    ALS* mSensor = nullptr;  // set before the threads start
    int mSignalFd = -1;
    Clock::time_point mStart;                    // set before the threads start
    std::unique_ptr<alsfeed::SourceFeed> mFeed;  // control thread only
    std::thread mReader;
    bool mCleanupLeft = false;
    alsclient::WorkerRestarts mRestarts;  // control thread only

    // Control thread only.
    std::string mDir;
    std::unique_ptr<BrightnessController> mController;
    FaultGate mWriteGate;
    FaultGate mDeviceGate;
    bool mScreenOff = false;
    bool mUnwritten = false;  // the controller's output is not on the backlight yet
    bool mOffsetShown = false;
    int mWritten = 0;  // the last value written (with --dry-run, that would have been)
    int mLastLux = 0;
    double mLastTimeS = 0;
    uint64_t mReadings = 0;
    uint64_t mWrites = 0;
    double mNextDevicePollS = 0;
    bool mOutputClosed = false;
};

int Backlighter::openBacklight() {
    std::string error;
    if (findBacklight(mOptions.sysfsRoot, mOptions.backlight, &mDir, &error) != 0) {
        logLine("%s", error.c_str());
        return -1;
    }
    long max = 0, brightness = 0;
    int result = readAttribute(mDir, "max_brightness", &max);
    if (result == 0) result = readAttribute(mDir, "brightness", &brightness);
    if (result != 0 || max < 1) {
        logLine("cannot read the brightness of %s (%s)", mDir.c_str(),
                result != 0 ? std::strerror(-result) : "max_brightness is 0");
        return -1;
    }
    mController = std::make_unique<BrightnessController>(mOptions.controller, static_cast<int>(max),
                                                         static_cast<int>(brightness));
    mWritten = mController->output();
    return 0;
}

int Backlighter::startLibrary() {
    if (!clientOfDaemon()) mService = new alshost::HostSensorService();
    std::string path;
    if (alsclient::openLibrary(mOptions.library, mOptions.debug, mService, logLibrary, &mSensor,
                               &path) != 0) {
        return -1;
    }
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%g", mOptions.rateHz);
    const std::string light = clientOfDaemon()
                                      ? "client of the sensor daemon at " + mOptions.service
                                      : mSource->describe() + ", " + rate + " samples/s";
    logLine("backlight %s (brightness %d of %d)%s; %s; library %s", mDir.c_str(),
            mController->output(), mController->maxBrightness(),
            mOptions.dryRun ? ", dry run: nothing is written" : "", light.c_str(), path.c_str());
    if (mSensor->ALSRun(false) != 0) {
        logLine("ALSRun failed: the library's worker did not start");
        return -1;
    }
    return 0;
}

void Backlighter::startFeed() {
    alsfeed::FeedSettings settings;
    settings.rateHz = mOptions.rateHz;
    settings.pace = alsfeed::FeedSettings::Pace::kOnTheClock;
    settings.start = mStart;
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
    settings.log = logLibrary;
    settings.threadName = "als-publisher";
    mFeed = std::make_unique<alsfeed::SourceFeed>(mService, std::move(settings),
                                                  std::move(mSource));
    mFeed->start();
}

void Backlighter::readerLoop() {
    uint64_t resumesSeen = 0;
    for (;;) {
        uint64_t resumesBefore = 0;
        {
            std::unique_lock<std::mutex> lock(mState.lock);
            while (mState.paused && !mState.stopping) {
                mState.readerParked = true;
                mState.changed.notify_all();
                mState.changed.wait(lock);
            }
            mState.readerParked = false;
            if (mState.stopping) return;
            resumesBefore = mState.resumes;
            if (resumesBefore != resumesSeen) {
                mState.reads.onResume();
                resumesSeen = resumesBefore;
            }
        }
        const long long sleepsBefore = alsfresh::sleepsOfThisThread();
        const Clock::time_point before = Clock::now();
        const int lux = mSensor->ALSReadSensor();
        const Clock::time_point after = Clock::now();
        // Before the lock, whose wait would count as a sleep of the read.
        const long long sleepsAfter = alsfresh::sleepsOfThisThread();
        std::unique_lock<std::mutex> lock(mState.lock);
        if (mState.stopping) return;
        // A pause releases the reader with the last value, and a read that a resume came
        // during may give it back: neither is a level.
        if (mState.paused || mState.resumes != resumesBefore) {
            mState.reads.onDiscarded(lux);
            continue;
        }
        const bool waited = alsfresh::readWaited(sleepsBefore, sleepsAfter, after - before);
        if (!mState.reads.onRead(secondsBetween(mStart, after), lux, waited)) {
            mState.libraryStuck = true;
            mState.wakeControl();
            if (!clientOfDaemon()) return;
            // Read on once the worker is started again; the run may end instead.
            const uint64_t restarts = mState.workerRestarts;
            mState.changed.wait(
                    lock, [&] { return mState.stopping || mState.workerRestarts != restarts; });
            if (mState.stopping) return;
            continue;
        }
        if (!mState.reads.hasFresh()) continue;
        for (const alsfresh::FreshReads::Reading& r : mState.reads.takeFresh()) {
            mState.levels.push_back({r.timeS, r.lux});
        }
        mState.wakeControl();
    }
}

void Backlighter::pauseLibrary() {
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.paused = true;
    }
    mState.changed.notify_all();
    mSensor->ALSDeRegister();
}

void Backlighter::resumeLibrary() {
    std::unique_lock<std::mutex> lock(mState.lock);
    // A reader that waits for the worker's start reads nothing either.
    mState.changed.wait_for(lock, kReaderParkWait, [this] {
        return mState.readerParked || mState.stopping || mState.libraryStuck;
    });
    lock.unlock();
    mSensor->ALSRun(false);
    lock.lock();
    mState.paused = false;
    ++mState.resumes;
    mState.levels.clear();
    lock.unlock();
    mState.changed.notify_all();
}

bool Backlighter::restartWorker() {
    if (!clientOfDaemon()) return false;
    bool looked = false;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        looked = mState.reads.waitedSinceStart();
    }
    // With the screen off, the resume starts it.
    if (!mRestarts.restart(mSensor, mOptions.service, looked, !mScreenOff)) return false;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.reads.onRestart();
        mState.libraryStuck = false;
        ++mState.workerRestarts;
    }
    mState.changed.notify_all();
    return true;
}

void Backlighter::waitForSensorOff() {
    if (mService == nullptr) return;
    const Clock::time_point offBy = Clock::now() + kSensorOffWait;
    while (mService->enabledConnections() != 0 && Clock::now() < offBy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Backlighter::takeLevels() {
    std::deque<Level> levels;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        levels.swap(mState.levels);
    }
    for (const Level& level : levels) {
        if (mScreenOff) break;
        // Times given to the controller never go back, though a level is taken a moment
        // after it was read, and the controller may have been stepped since.
        mLastTimeS = std::max(mLastTimeS, level.timeS);
        mLastLux = level.lux;
        ++mReadings;
        mController->addLux(mLastTimeS, level.lux);
        emitRow(mLastTimeS);
        stepController(mLastTimeS);
    }
}

void Backlighter::checkHand(double timeS, int brightness) {
    if (!mController->observeBrightness(timeS, brightness)) return;
    mWritten = brightness;
    mUnwritten = false;
    const std::string kept =
            mOptions.controller.forgetAfterS > 0
                    ? "for " + std::to_string(static_cast<long>(mOptions.controller.forgetAfterS)) +
                              " s"
                    : std::string("until restart");
    if (mController->hasLevel()) {
        logLine("brightness %d set by someone else: kept, the curve moved by %+.1f %% %s",
                brightness, mController->offsetPercent(), kept.c_str());
    } else {
        logLine("brightness %d set by someone else: kept %s", brightness, kept.c_str());
    }
    mOffsetShown = true;
}

void Backlighter::deviceFault(double timeS, const char* what, int error) {
    mUnwritten = true;
    if (mDeviceGate.failed(timeS)) {
        logLine("%s %s/brightness (%s); looking again every %g s", what, mDir.c_str(),
                std::strerror(-error), kRetryEveryS);
    }
}

void Backlighter::tryDeviceBack(double timeS) {
    long max = 0, brightness = 0;
    int result = readAttribute(mDir, "max_brightness", &max);
    if (result == 0) result = readAttribute(mDir, "brightness", &brightness);
    if (result != 0 || max < 1) {
        mDeviceGate.failed(timeS);
        return;
    }
    mDeviceGate.succeeded();
    logLine("backlight %s is back (brightness %ld of %ld)", mDir.c_str(), brightness, max);
    mController->resync(timeS, static_cast<int>(max), static_cast<int>(brightness));
    mWritten = mController->output();
    mUnwritten = false;
}

void Backlighter::pollDevice(double timeS) {
    if (mDeviceGate.failing()) {
        if (mDeviceGate.mayTry(timeS)) tryDeviceBack(timeS);
        return;
    }
    long brightness = 0;
    const int result = readAttribute(mDir, "brightness", &brightness);
    if (result != 0) {
        deviceFault(timeS, meansGone(result) ? "the backlight is gone:" : "cannot read", result);
        return;
    }
    // A backlight without bl_power is never off.
    long power = 0;
    if (readAttribute(mDir, "bl_power", &power) != 0) power = 0;
    if (power != 0 && !mScreenOff) {
        mScreenOff = true;
        mController->pause();
        pauseLibrary();
        // Said once the sensor is off where that can be seen (the service hosted here), so
        // that the line means it.
        waitForSensorOff();
        logLine("backlight off (bl_power %ld): light sensor paused", power);
    } else if (power == 0 && mScreenOff) {
        mScreenOff = false;
        // Said first: the library's own lines after it are the resumed sensor's.
        logLine("backlight on (bl_power 0): resuming the light sensor");
        resumeLibrary();
        mController->resume();
    }
    if (!mScreenOff) checkHand(timeS, static_cast<int>(brightness));
}

void Backlighter::write(double timeS, int value) {
    if (mOptions.dryRun) {
        mWritten = value;
        ++mWrites;
        emitRow(timeS);
        return;
    }
    if (mDeviceGate.failing() || !mWriteGate.mayTry(timeS)) {
        mUnwritten = true;
        return;
    }
    const int result = writeBrightness(mDir, value);
    if (result == 0) {
        mController->confirmWrite(value);
        mWritten = value;
        mUnwritten = false;
        ++mWrites;
        if (mWriteGate.succeeded())
            logLine("writes to %s/brightness go through again", mDir.c_str());
        emitRow(timeS);
        return;
    }
    if (meansGone(result)) {
        deviceFault(timeS, "the backlight is gone:", result);
        return;
    }
    mUnwritten = true;
    if (mWriteGate.failed(timeS)) {
        logLine("cannot write %d to %s/brightness (%s); trying again every %g s", value,
                mDir.c_str(), std::strerror(-result), kRetryEveryS);
    }
}

void Backlighter::stepController(double timeS) {
    // A level read a while ago (a read held until the next one showed it fresh) is given
    // after the controller has been stepped at later times: its time is the latest given.
    mLastTimeS = std::max(mLastTimeS, timeS);
    if (mScreenOff || mDeviceGate.failing()) return;
    // Before anything is written, the value there is checked, so that a ramp never writes
    // over a key press it has not seen yet.
    if (!mOptions.dryRun && timeS >= mController->nextDueS() - 1e-9) {
        long brightness = 0;
        if (readAttribute(mDir, "brightness", &brightness) == 0) {
            checkHand(timeS, static_cast<int>(brightness));
        }
    }
    const bool offsetBefore = mController->userOffsetActive();
    const std::optional<int> value = mController->poll(timeS);
    if (offsetBefore && !mController->userOffsetActive()) {
        logLine("the user's brightness is forgotten after %g s: following the curve again",
                mOptions.controller.forgetAfterS);
    }
    if (value) {
        write(timeS, *value);
    } else if (mUnwritten && !mOptions.dryRun && mWriteGate.mayTry(timeS)) {
        write(timeS, mController->output());
    }
}

void Backlighter::emitRow(double timeS) {
    if (mOutputClosed) return;
    const Row row{timeS, mLastLux, mController->shortLux(), mController->target(), mWritten};
    const std::string line = formatRow(mOptions.format, row);
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) mOutputClosed = true;
}

int Backlighter::controlLoop(std::string* reason) {
    const bool byDuration = mOptions.durationS > 0;
    for (;;) {
        takeLevels();
        bool libraryStuck = false;
        {
            std::lock_guard<std::mutex> lock(mState.lock);
            if (!mState.sourceFault.empty()) {
                *reason = mState.sourceFault;
                return 1;
            }
            libraryStuck = mState.libraryStuck;
        }
        // Outside the lock: the worker's start joins the one that ended.
        if (libraryStuck && !restartWorker()) {
            *reason = "the library returns readings without new levels (its worker has ended)";
            return 1;
        }
        {
            std::lock_guard<std::mutex> lock(mState.lock);
            // The last change is seen through to its end.
            if (mState.sourceEnded && !mController->rampActive()) {
                *reason = "end of the source";
                return 0;
            }
        }
        if (mOutputClosed) {
            *reason = "output closed";
            return 0;
        }
        double timeS = now();
        if (byDuration && timeS >= mOptions.durationS) {
            char text[64];
            std::snprintf(text, sizeof(text), "duration of %g s reached", mOptions.durationS);
            *reason = text;
            return 0;
        }
        if (timeS >= mNextDevicePollS) {
            pollDevice(timeS);
            mNextDevicePollS = timeS + kDevicePollS;
        }
        timeS = now();
        stepController(timeS);

        double dueS = mNextDevicePollS;
        if (!mScreenOff && !mDeviceGate.failing()) dueS = std::min(dueS, mController->nextDueS());
        if (byDuration) dueS = std::min(dueS, mOptions.durationS);
        // Rounded up, so that a wake never comes early and spins.
        const double leftMs = std::ceil((dueS - now()) * 1000.0);
        const int timeoutMs = static_cast<int>(std::clamp(leftMs, 0.0, 60000.0));
        const alsclient::ControlWake wake =
                alsclient::waitForControl(mSignalFd, mState.wakeFd, timeoutMs, reason);
        if (wake == alsclient::kControlFailed) return 1;
        if (wake == alsclient::kControlStopped) return 0;
    }
}

void Backlighter::stop() {
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        mState.stopping = true;
    }
    mState.changed.notify_all();
    if (mFeed != nullptr) mFeed->stop();
    if (mSensor != nullptr) {
        mCleanupLeft = alsclient::stopLibrary(mSensor, clientOfDaemon() ? mOptions.service : "",
                                              logLibrary);
    }
    // A reader still in the library is left to the process's end, which comes next.
    if (mReader.joinable()) {
        if (mCleanupLeft) {
            mReader.detach();
        } else {
            mReader.join();
        }
    }
}

int Backlighter::run() {
    if (alsclient::openControlFds(&mSignalFd, &mState.wakeFd, logLibrary) != 0) return 1;
    if (openBacklight() != 0) return 1;
    if (startLibrary() != 0) {
        stop();
        return 1;
    }
    if (clientOfDaemon()) alsclient::noteAMissingSocket(mOptions.service, logLibrary);
    // Samples start once the library listens, so the first is not lost before it enables.
    const Clock::time_point enableBy = Clock::now() + kEnableTimeout;
    std::string reason;
    bool stopped = false;
    while (mService != nullptr && mService->enabledConnections() == 0) {
        pollfd fd{mSignalFd, POLLIN, 0};
        if (poll(&fd, 1, 2) > 0) {
            reason = "stopped by a signal before the first sample";
            stopped = true;
            break;
        }
        if (Clock::now() >= enableBy) {
            logLine("the library did not enable the light sensor");
            stop();
            return 1;
        }
    }
    mStart = Clock::now();
    int status = 0;
    if (!stopped) {
        const std::string header = formatHeader(mOptions.format);
        if (!header.empty()) {
            std::fputs(header.c_str(), stdout);
            std::fflush(stdout);
        }
        mReader = std::thread(&Backlighter::readerLoop, this);
        if (mSource != nullptr) startFeed();
        status = controlLoop(&reason);
    }
    stop();
    if (status != 0) logLine("%s", reason.c_str());
    std::fprintf(
            stderr, "als-backlight summary: %llu readings, %llu writes, brightness %d of %d (%s)\n",
            static_cast<unsigned long long>(mReadings), static_cast<unsigned long long>(mWrites),
            mWritten, mController->maxBrightness(), reason.c_str());
    return alsclient::endRun(mService, mCleanupLeft, status);
}

}  // namespace

int runBacklight(const Options& options, std::unique_ptr<alslight::LightSource> source) {
    Backlighter backlighter(options, std::move(source));
    return backlighter.run();
}

}  // namespace alsbl
