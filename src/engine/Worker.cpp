// The worker thread: the one thread that talks to the sensor service.
#include "Log.h"
#include "Lux.h"
#include "NativeLightSensor.h"
#include "RunState.h"
#include "SensorManager.h"
#include "seams/sleep.h"
#include "sensor/SensorEventQueue.h"

using android::SensorEventQueue;
using android::sp;

namespace {

// The worker's waits for a place in a full service are given up once the run state no longer
// says running: a stop or a pause ends them at once (ALSCleanup and ALSDeRegister have them
// look again). The retries asked for, the lookups and the reconnection attempts, run on.
int givesUpWaits(void* status) {
    return als::statusNow(static_cast<const int32_t*>(status)) != NativeLightSensor::kThreadRunning
                   ? 1
                   : 0;
}

}  // namespace

int NativeLightSensor::openEventQueue(const char* caller) {
    ALooper* looper = ALooper_forThread();
    if (looper == nullptr) {
        ALS_DLOGI("%s: Preparing new Looper for thread", caller);
        looper = ALooper_prepare(ALOOPER_PREPARE_ALLOW_NON_CALLBACKS);
    }
    publishLooper(looper);
    mQueue = pSensorManager->createEventQueue(pSensorManager, mLooper, kEventIdent, nullptr,
                                              nullptr);
    return mQueue != nullptr ? 0 : -1;
}

void NativeLightSensor::ProcessNativeLightSensorWork() {
    pthread_mutex_lock(&mStatusLock);
    if (mThreadRunning) {
        ALS_DLOGE("%s: Thread already running", __func__);
        // Touches nothing else, but still counts its end, or ALSCleanup would wait for it.
        ++mWorkersEnded;
        pthread_cond_broadcast(&mExitCond);
        pthread_mutex_unlock(&mStatusLock);
        releaseReaders();
        return;
    }
    mThreadRunning = 1;
    pthread_mutex_unlock(&mStatusLock);
    platform_set_give_up_check(givesUpWaits, &mThreadStatus);

    ALS_DLOGI("%s Getting manager and light sensor instance", __func__);
    pSensorManager = new als::SensorManager();
    mLightSensor = pSensorManager->getDefaultSensor(kLightSensorType);
    if (mLightSensor == nullptr) {
        ALS_LOGE("%s: Light Sensor was not found on the device", __func__);
    } else if (openEventQueue(__func__) != 0) {
        // Without a queue nothing would ever arrive; end instead of polling nothing. A queue
        // given up for a stop or a pause is no error: a resume starts a fresh worker.
        if (!platform_giving_up()) ALS_LOGE("%s: Event queue could not be created", __func__);
    } else {
        SensorControl(true);
        runLoop();
    }

    // Exit steps.
    ALS_DLOGI("%s: Exiting the thread", __func__);
    SensorControl(false);
    if (mQueue != nullptr) {
        sp<SensorEventQueue> queue = mQueue;
        pSensorManager->destroyEventQueue(queue);
        queue.clear();
        mQueue.clear();
    }
    publishLooper(nullptr);
    pSensorManager.clear();
    mLightSensor = nullptr;
    releaseReaders();
    platform_set_give_up_check(nullptr, nullptr);
    // Very last: from here a new worker may start, and nothing of this one is touched again.
    pthread_mutex_lock(&mStatusLock);
    mThreadRunning = 0;
    ++mWorkersEnded;
    pthread_cond_broadcast(&mExitCond);
    pthread_mutex_unlock(&mStatusLock);
}

void NativeLightSensor::runLoop() {
    static const char* const kFunc = "ProcessNativeLightSensorWork";
    // Whether a stop ended the pause that CheckThreadStatus has just served. The sensor is off
    // in the loop only after a pause, so the state is looked at again only then.
    const auto stopEndedPause = [this] {
        if (mSensorEnabled) return false;
        pthread_mutex_lock(&mStatusLock);
        const bool stopped = mThreadStatus == kThreadStopped;
        pthread_mutex_unlock(&mStatusLock);
        return stopped;
    };
    int events = 0;
    for (;;) {
        if (!CheckThreadStatus()) return;
        // A stop is no resume: the sensor stays off on the way out.
        if (stopEndedPause()) return;
        SensorControl(true);  // enables again after a pause; otherwise nothing
        mPollResult = ALooper_pollOnce(-1, nullptr, &events, nullptr);
        // A pause asked for during the poll is served here, before the result is handled;
        // whatever ends it, the result in hand is handled next, but for one case.
        if (!CheckThreadStatus()) return;
        // Events the poll found as a pause came, which a resume has ended: they came before
        // the pause, and published now they would pass for levels of after the resume. They
        // are left in the channel, which the queue empties when the sensor is enabled again at
        // the top of the loop; the service then sends the current level. A stop that ended the
        // pause lets them be published, so that a read after the stop finds the last level.
        if (mPollResult >= 0 && events == ALOOPER_EVENT_INPUT && !mSensorEnabled &&
            !stopEndedPause()) {
            continue;
        }

        switch (mPollResult) {
            case ALOOPER_POLL_ERROR:
                // Spelled as the device's library has always logged it (Log.h).
                ALS_LOGE("%s: Error: occured while polling", kFunc);
                SetLooperHalt(true);
                return;
            case ALOOPER_POLL_TIMEOUT:
                ALS_DLOGI("%s: Timeout : No data available", kFunc);
                SetLooperHalt(false);
                continue;
            case ALOOPER_POLL_CALLBACK:
                ALS_DLOGI("%s: Callback: Callbacks invoked", kFunc);
                SetLooperHalt(false);
                continue;
            case ALOOPER_POLL_WAKE:
                ALS_DLOGI("%s: Interrupt: Poll awoken before timeout", kFunc);
                SetLooperHalt(true);
                continue;
            default:
                break;  // the queue's descriptor is ready
        }

        if (events == ALOOPER_EVENT_INPUT) {
            SetLooperHalt(false);
            drainQueue();
            ALS_DLOGI("%s: No more events present", kFunc);
        } else if ((events & ALOOPER_EVENT_HANGUP) == 0) {
            SetLooperHalt(true);
            // Word for word as the device's library logs it (Log.h).
            ALS_LOGE("%s: fatal error occur, event:%d, exit!", kFunc, events);
            return;
        } else {
            SetLooperHalt(false);
            ALS_LOGE("%s: error Server HANGUP, event:%d", kFunc, events);
            // A worker whose pause a stop ended begins no reconnection: it would hold the stop
            // for as long as the service takes to come back. A stop that comes once the
            // reconnection has begun waits for it to end, as the retries do not look at the
            // run state; only a wait for a place in a full service gives way to it.
            if (stopEndedPause()) return;
            if (reconnToServer() != 0) {
                ALS_LOGE("%s: reconnectToServer error, exit...", kFunc);
                SetLooperHalt(true);
                return;
            }
            ALS_DLOGI("%s: No more events present", kFunc);
        }
    }
}

void NativeLightSensor::drainQueue() {
    static const char* const kFunc = "ProcessNativeLightSensorWork";
    // One event at a time, each acknowledged at once.
    for (;;) {
        const ssize_t n = mQueue->read(&mEvent, 1);
        if (n <= 0) return;
        mQueue->sendAck(&mEvent, static_cast<int>(n));

        pthread_mutex_lock(&mDataLock);
        mALSValue = als::luxFromLevel(mEvent.light);
        ALS_DLOGI("%s: ALS Value (NATIVE) = %d", kFunc, mALSValue);
        mDataReady = 1;
        pthread_cond_signal(&mDataCond);
        pthread_mutex_unlock(&mDataLock);

        ALS_DLOGI("%s: No more events present", kFunc);
    }
}
