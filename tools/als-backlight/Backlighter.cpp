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
#include "LogindBrightness.h"
#include "NativeLightSensor.h"
#include "Output.h"
#include "ProgramStart.h"
#include "ReaderSleeps.h"
#include "SourceClock.h"
#include "SourceFeed.h"
#include "StateStore.h"

namespace alsbl {

namespace {

using Clock = std::chrono::steady_clock;

// How long the library may take from ALSRun to an enabled sensor before the run gives up.
constexpr auto kEnableTimeout = std::chrono::seconds(5);
// How often the backlight's own state is read: bl_power for the screen going off and on,
// brightness for someone else's hand, and whether its class entry still leads to it. It is all
// the run wakes up for while the screen is off.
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
    double wallS;  // when the read returned, from the start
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
        : mOptions(options),
          mSource(std::move(source)),
          mClientOfDaemon(mSource == nullptr),
          mClock(options.lightSpeed()),
          mHoldS(mClientOfDaemon ? 1.0 / kHeldLevelsPerS : 1.0 / options.rateHz) {}

    int run();

private:
    bool clientOfDaemon() const { return mClientOfDaemon; }
    double wallNow() const { return secondsBetween(mStart, Clock::now()); }

    int openDevice();
    void openState(std::vector<LearnedPoint>* learned);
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
    // The controller's time for the wall clock's `wallS`: the light's own, never before a time
    // given before. Each call to the controller goes through it, after the last level was held
    // until then (holdLevelUntil).
    double lightAt(double wallS);
    double given(double lightS);
    // With no new level, the last one holds: the controller is given it again for each period
    // of the levels that has passed without one (within its long window), as a source sampled
    // on the clock would have given it, so that its averages and debounces see the light as it
    // is. A daemon sends a client levels only as they change.
    void holdLevelUntil(double lightS);
    void addLevel(double lightS, int lux);
    void takeLevels();
    void pollDevice(double wallS);
    void checkHand(double wallS, int brightness);
    void stepController(double wallS);
    int writeValue(int value);
    void write(double wallS, int value);
    void sayChangeDone();
    void deviceFault(double wallS, const char* what, int error);
    void tryDeviceBack(double wallS);
    // Takes the controller's events: each said, all kept for the next row, and the learned state
    // saved when it changed. Whether there were any.
    bool takeEvents();
    void saveState();
    void emitRow(double lightS);

    const Options& mOptions;
    std::unique_ptr<alslight::LightSource> mSource;  // handed to mFeed as it starts
    const bool mClientOfDaemon;                      // no source: levels come from a daemon
    const SourceClock mClock;
    const double mHoldS;  // seconds of the light between the levels a source gives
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
    BacklightDevice mDevice;
    LogindBrightness mLogind;
    StateStore mStateStore;
    bool mStateFault = false;  // the last save failed: said once, until one goes through
    std::unique_ptr<BrightnessController> mController;
    FaultGate mWriteGate;
    FaultGate mDeviceGate;
    bool mScreenOff = false;
    bool mUnwritten = false;  // the controller's output is not on the backlight yet
    int mWritten = 0;         // the last value written (with --dry-run, that would have been)
    bool mChanging = false;   // a change is being written, from mChangeFrom
    int mChangeFrom = 0;
    int mLastLux = 0;
    bool mHolding = false;   // a level is held (none before the first, or after a pause)
    double mLastLevelS = 0;  // the light's time of the last level given, or held
    double mGivenS = 0;      // the latest time given to the controller
    std::string mEvents;     // events not yet shown in a row
    uint64_t mReadings = 0;
    uint64_t mWrites = 0;
    double mNextDevicePollS = 0;
    bool mOutputClosed = false;
};

int Backlighter::openDevice() {
    std::string error;
    if (alsbl::openBacklight(mOptions.sysfsRoot, mOptions.backlight, &mDevice, &error) != 0) {
        logLine("%s", error.c_str());
        return -1;
    }
    long max = 0, brightness = 0;
    int result = mDevice.read("max_brightness", &max);
    if (result == 0) result = mDevice.read("brightness", &brightness);
    if (result != 0 || max < 1) {
        logLine("cannot read the brightness of %s (%s)", mDevice.path().c_str(),
                result != 0 ? deviceErrorText(result).c_str() : "max_brightness is 0");
        return -1;
    }
    if (mOptions.logind && !logindAvailable()) {
        logLine("--logind: this build has no sd-bus (libsystemd) to call logind with");
        return -1;
    }
    std::vector<LearnedPoint> learned;
    openState(&learned);
    mController = std::make_unique<BrightnessController>(mOptions.controller, static_cast<int>(max),
                                                         static_cast<int>(brightness), learned);
    mWritten = mController->output();
    if (mOptions.forget) {
        mController->forgetLearned(0);
        // Emptied even when nothing was learned, as it was asked.
        if (!mOptions.dryRun && mStateStore.isOpen()) saveState();
    }
    return 0;
}

void Backlighter::openState(std::vector<LearnedPoint>* learned) {
    if (mOptions.stateFolder.empty()) {
        logLine("no state folder ($STATE_DIRECTORY, $XDG_STATE_HOME or $HOME): what is learned "
                "is kept until the program stops");
        return;
    }
    std::string error;
    if (mStateStore.open(mOptions.stateFolder, &error) != 0) {
        logLine("the learned levels are kept until the program stops: %s", error.c_str());
        return;
    }
    if (mOptions.forget) return;
    if (mStateStore.load(learned, &error) != 0) {
        // Replaced at the next change; until then, the curve alone.
        logLine("%s; starting from the curve", error.c_str());
        learned->clear();
    }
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
    if (!mOptions.quiet) {
        const std::string how = mOptions.dryRun   ? ", dry run: nothing is written"
                                : mOptions.logind ? ", written through logind"
                                                  : "";
        logLine("backlight %s (brightness %d of %d)%s; %s; library %s", mDevice.path().c_str(),
                mController->output(), mController->maxBrightness(), how.c_str(), light.c_str(),
                path.c_str());
    }
    if (mSensor->ALSRun(false) != 0) {
        logLine("ALSRun failed: the library's worker did not start");
        return -1;
    }
    return 0;
}

void Backlighter::startFeed() {
    alsfeed::FeedSettings settings;
    // A trace is sampled at --rate per second of its own time.
    settings.rateHz = mOptions.rateHz * mClock.speed();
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

double Backlighter::given(double lightS) {
    mGivenS = std::max(mGivenS, lightS);
    return mGivenS;
}

double Backlighter::lightAt(double wallS) {
    const double lightS = mClock.sourceS(wallS);
    holdLevelUntil(lightS);
    return given(lightS);
}

void Backlighter::holdLevelUntil(double lightS) {
    if (!mHolding || mScreenOff) return;
    // Half a period of grace: a level on its way is not held over.
    if (lightS < mLastLevelS + 1.5 * mHoldS) return;
    // Only the long window's worth matters: older levels have left the averages.
    const double fromS = lightS - mOptions.controller.longWindowS - mHoldS;
    if (mLastLevelS < fromS) mLastLevelS += std::floor((fromS - mLastLevelS) / mHoldS) * mHoldS;
    while (mLastLevelS + 1.5 * mHoldS <= lightS) {
        mLastLevelS += mHoldS;
        mController->addLux(given(mLastLevelS), mLastLux);
    }
}

void Backlighter::addLevel(double lightS, int lux) {
    holdLevelUntil(lightS);
    mLastLux = lux;
    mLastLevelS = given(lightS);
    mHolding = true;
    ++mReadings;
    mController->addLux(mLastLevelS, lux);
}

void Backlighter::takeLevels() {
    std::deque<Level> levels;
    {
        std::lock_guard<std::mutex> lock(mState.lock);
        levels.swap(mState.levels);
    }
    for (const Level& level : levels) {
        if (mScreenOff) break;
        double lightS = mClock.sourceS(level.wallS);
        // A hosted source's sample N is due at N / rate of the light; a read returns a little
        // after it, by an amount the speed of a replay would multiply. The level is the one of
        // its sample's time, so that a replay at any speed gives the live run's times.
        if (!clientOfDaemon()) {
            lightS = std::floor(lightS * mOptions.rateHz + 1e-6) / mOptions.rateHz;
        }
        // A level read a while ago (a read held until the next one showed it fresh) comes after
        // the controller has been given later times: given() gives it the latest.
        addLevel(lightS, level.lux);
        takeEvents();
        // One row for each level, with what came of it.
        emitRow(mGivenS);
        stepController(level.wallS);
    }
}

void Backlighter::checkHand(double wallS, int brightness) {
    const double lightS = lightAt(wallS);
    // A change written to its end, whose ramp the controller has not closed yet, is said before
    // the hand that follows it.
    const bool changeWritten = mChanging && mWritten == mController->target();
    const double changeLux = mController->levelLux();
    if (!mController->observeBrightness(lightS, brightness)) return;
    if (changeWritten && mChangeFrom != mWritten) {
        logLine("brightness %d to %d of %d at %.0f lux", mChangeFrom, mWritten,
                mController->maxBrightness(), changeLux);
    }
    mWritten = brightness;
    mUnwritten = false;
    mChanging = false;
    // Someone else's change, not this program's: a service's journal has the learned line.
    if (mOptions.quiet) return;
    if (mController->hasLevel()) {
        logLine("brightness %d set by someone else: kept, and learned for %.0f lux once it has "
                "held for %g s",
                brightness, mController->levelLux(), mOptions.controller.powerGuardS);
    } else {
        logLine("brightness %d set by someone else: kept, and learned for the first light "
                "once it has held for %g s",
                brightness, mOptions.controller.powerGuardS);
    }
}

void Backlighter::deviceFault(double wallS, const char* what, int error) {
    mUnwritten = true;
    mChanging = false;
    if (mDeviceGate.failed(wallS)) {
        logLine("%s %s/brightness (%s); looking again every %g s", what, mDevice.path().c_str(),
                deviceErrorText(error).c_str(), kRetryEveryS);
    }
}

void Backlighter::tryDeviceBack(double wallS) {
    // Opened afresh, as at the start: where its entry leads now is checked again.
    BacklightDevice device;
    long max = 0, brightness = 0;
    int result = device.open(mOptions.sysfsRoot, mDevice.name());
    if (result == 0) result = device.read("max_brightness", &max);
    if (result == 0) result = device.read("brightness", &brightness);
    if (result != 0 || max < 1) {
        mDeviceGate.failed(wallS);
        return;
    }
    mDevice = std::move(device);
    mDeviceGate.succeeded();
    logLine("backlight %s is back (brightness %ld of %ld)", mDevice.path().c_str(), brightness,
            max);
    mController->resync(lightAt(wallS), static_cast<int>(max), static_cast<int>(brightness));
    mWritten = mController->output();
    mUnwritten = false;
}

void Backlighter::pollDevice(double wallS) {
    if (mDeviceGate.failing()) {
        if (mDeviceGate.mayTry(wallS)) tryDeviceBack(wallS);
        return;
    }
    if (!mDevice.stillThere()) {
        deviceFault(wallS, "the backlight is gone:", -ENOENT);
        return;
    }
    long brightness = 0;
    const int result = mDevice.read("brightness", &brightness);
    if (result != 0) {
        deviceFault(wallS, meansGone(result) ? "the backlight is gone:" : "cannot read", result);
        return;
    }
    // A backlight without bl_power is never off, nor one whose bl_power is not a regular file.
    long power = 0;
    if (mDevice.read("bl_power", &power) != 0) power = 0;
    if (power != 0 && !mScreenOff) {
        mController->pause(lightAt(wallS));
        // Its row before its line, so that a reader of both sees no row after the line.
        if (takeEvents()) emitRow(mGivenS);
        mScreenOff = true;
        mHolding = false;
        mChanging = false;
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
        mController->resume(lightAt(wallS));
    }
    if (!mScreenOff) checkHand(wallS, static_cast<int>(brightness));
    if (takeEvents()) emitRow(mGivenS);
}

int Backlighter::writeValue(int value) {
    if (mOptions.logind) return mLogind.set(mDevice.name(), value);
    return mDevice.writeBrightness(value);
}

void Backlighter::write(double wallS, int value) {
    const int before = mWritten;
    if (mOptions.dryRun) {
        mWritten = value;
    } else {
        if (mDeviceGate.failing() || !mWriteGate.mayTry(wallS)) {
            mUnwritten = true;
            return;
        }
        const int result = writeValue(value);
        if (result != 0) {
            if (!mOptions.logind && meansGone(result)) {
                deviceFault(wallS, "the backlight is gone:", result);
                return;
            }
            mUnwritten = true;
            if (mWriteGate.failed(wallS)) {
                logLine("cannot write %d to %s/brightness%s (%s); trying again every %g s", value,
                        mDevice.path().c_str(), mOptions.logind ? " through logind" : "",
                        deviceErrorText(result).c_str(), kRetryEveryS);
            }
            return;
        }
        mController->confirmWrite(value);
        mWritten = value;
        mUnwritten = false;
        if (mWriteGate.succeeded()) {
            logLine("writes to %s/brightness go through again", mDevice.path().c_str());
        }
    }
    ++mWrites;
    if (!mChanging) {
        mChanging = true;
        mChangeFrom = before;
    }
    sayChangeDone();
    emitRow(mGivenS);
}

void Backlighter::sayChangeDone() {
    // One line for each change, once it is on the screen: at its last write, or at the poll
    // that finds its ramp over when the last step was written before the ramp's end.
    if (!mChanging || mController->rampActive()) return;
    mChanging = false;
    if (mChangeFrom != mWritten) {
        logLine("brightness %d to %d of %d at %.0f lux", mChangeFrom, mWritten,
                mController->maxBrightness(), mController->levelLux());
    }
}

void Backlighter::stepController(double wallS) {
    const double lightS = lightAt(wallS);
    if (mScreenOff || mDeviceGate.failing()) {
        if (takeEvents()) emitRow(mGivenS);
        return;
    }
    // Before anything is written, the value there is checked, so that a ramp never writes
    // over a key press it has not seen yet.
    if (!mOptions.dryRun && lightS >= mController->nextDueS() - 1e-9) {
        long brightness = 0;
        if (mDevice.read("brightness", &brightness) == 0) {
            checkHand(wallS, static_cast<int>(brightness));
        }
    }
    const std::optional<int> value = mController->poll(given(lightS));
    takeEvents();
    if (value) {
        write(wallS, *value);
    } else if (mUnwritten && !mOptions.dryRun && mWriteGate.mayTry(wallS)) {
        write(wallS, mController->output());
    } else if (!mUnwritten) {
        sayChangeDone();
    }
    // Events that no write's row has shown.
    if (!mEvents.empty()) emitRow(mGivenS);
}

void Backlighter::saveState() {
    std::string error;
    if (mStateStore.save(mController->learnedPoints(), &error) == 0) {
        if (mStateFault)
            logLine("the learned levels are kept in %s again", mStateStore.path().c_str());
        mStateFault = false;
        return;
    }
    if (!mStateFault) logLine("the learned levels cannot be kept: %s", error.c_str());
    mStateFault = true;
}

bool Backlighter::takeEvents() {
    const std::vector<ControllerEvent> events = mController->takeEvents();
    if (events.empty()) return false;
    bool stateChanged = false;
    for (const ControllerEvent& event : events) {
        switch (event.kind) {
            case EventKind::kLearned:
                stateChanged = true;
                logLine("learned: %.1f %% at %.0f lux%s%s", event.percent, event.lux,
                        mStateStore.isOpen() && !mOptions.dryRun ? ", kept in " : "",
                        mStateStore.isOpen() && !mOptions.dryRun ? mStateStore.path().c_str() : "");
                break;
            case EventKind::kForgotten:
                stateChanged = true;
                logLine("the learned levels are forgotten: following the curve again");
                break;
            case EventKind::kSystemWrite:
                // What the backlight holds now, though nobody wrote it here.
                mWritten = event.brightness;
                mUnwritten = false;
                mChanging = false;
                if (!mOptions.quiet) {
                    logLine("brightness %d set as the screen went off or came on: followed, not "
                            "learned",
                            event.brightness);
                }
                break;
            case EventKind::kFloorHit:
                // What the change it comes with is written to; the change's own line says it.
                if (!mOptions.quiet) {
                    logLine("the floor, %d of %d, is set: %s asked for less", event.brightness,
                            mController->maxBrightness(),
                            event.percent > 0 ? "the user" : "the curve");
                }
                break;
            case EventKind::kUserWrite:
            case EventKind::kPause:
            case EventKind::kResume:
                break;
        }
    }
    if (!mEvents.empty()) mEvents += ';';
    mEvents += eventNames(events);
    if (stateChanged && mStateStore.isOpen() && !mOptions.dryRun) saveState();
    return true;
}

void Backlighter::emitRow(double lightS) {
    if (mOutputClosed || mOptions.quiet) {
        mEvents.clear();
        return;
    }
    const Row row{lightS,
                  mLastLux,
                  mController->shortLux(),
                  mController->target(),
                  mWritten,
                  mController->longLux(),
                  mController->bandLowLux(),
                  mController->bandHighLux(),
                  mEvents};
    mEvents.clear();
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
        double wallS = wallNow();
        if (byDuration && wallS >= mOptions.durationS) {
            char text[64];
            std::snprintf(text, sizeof(text), "duration of %g s reached", mOptions.durationS);
            *reason = text;
            return 0;
        }
        if (wallS >= mNextDevicePollS) {
            pollDevice(wallS);
            mNextDevicePollS = wallS + kDevicePollS;
        }
        wallS = wallNow();
        stepController(wallS);

        double dueS = mNextDevicePollS;
        if (!mScreenOff && !mDeviceGate.failing()) {
            dueS = std::min(dueS, mClock.wallS(mController->nextDueS()));
        }
        if (byDuration) dueS = std::min(dueS, mOptions.durationS);
        // Rounded up, so that a wake never comes early and spins.
        const double leftMs = std::ceil((dueS - wallNow()) * 1000.0);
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
    for (const std::string& warning : mOptions.warnings) logLine("%s", warning.c_str());
    if (alsclient::openControlFds(&mSignalFd, &mState.wakeFd, logLibrary) != 0) return 1;
    if (openDevice() != 0) return 1;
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
        if (!header.empty() && !mOptions.quiet) {
            std::fputs(header.c_str(), stdout);
            std::fflush(stdout);
        }
        // The --forget of the start, shown in a row of its own.
        if (takeEvents()) emitRow(0);
        mReader = std::thread(&Backlighter::readerLoop, this);
        if (mSource != nullptr) startFeed();
        status = controlLoop(&reason);
    }
    stop();
    if (status != 0) logLine("%s", reason.c_str());
    if (!mOptions.quiet || status != 0) {
        std::fprintf(
                stderr,
                "als-backlight summary: %llu readings, %llu writes, brightness %d of %d (%s)\n",
                static_cast<unsigned long long>(mReadings),
                static_cast<unsigned long long>(mWrites), mWritten, mController->maxBrightness(),
                reason.c_str());
    }
    return alsclient::endRun(mService, mCleanupLeft, status);
}

}  // namespace

int runBacklight(const Options& options, std::unique_ptr<alslight::LightSource> source) {
    Backlighter backlighter(options, std::move(source));
    return backlighter.run();
}

}  // namespace alsbl
