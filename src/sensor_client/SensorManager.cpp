#include "SensorManager.h"

#include <android/log.h>

#include <cstdlib>

#include "seams/memory.h"
#include "seams/sleep.h"
#include "sensor/ServiceManager.h"

using android::Sensor;
using android::SensorEventQueue;
using android::sp;
using android::String16;

#define SM_LOGI(...) __android_log_print(ANDROID_LOG_INFO, "Sensors", __VA_ARGS__)
#define SM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "Sensors", __VA_ARGS__)

namespace als {

namespace {

constexpr int kConnectAttempts = 400;
constexpr uint32_t kConnectWaitUs = 250000;
// A service that keeps answering with null connections is given up on after this many in a
// row, rather than retried for ever with mLock held.
constexpr int kNullConnectionAttempts = 3;

bool wantsWakeUpSensor(int type) {
    switch (type) {
        case android::SENSOR_TYPE_PROXIMITY:
        case android::SENSOR_TYPE_SIGNIFICANT_MOTION:
        case android::SENSOR_TYPE_TILT_DETECTOR:
        case android::SENSOR_TYPE_WAKE_GESTURE:
        case android::SENSOR_TYPE_GLANCE_GESTURE:
        case android::SENSOR_TYPE_PICK_UP_GESTURE:
            return true;
        default:
            return false;
    }
}

}  // namespace

SensorManager::SensorManager() : mSensorPtrs(nullptr) {
    pthread_mutex_init(&mLock, nullptr);
    SM_LOGI("%s: new SensorManager()", "SensorManager");
    // Nobody else can see the object yet, so the lock is not needed.
    assertStateLocked();
}

SensorManager::~SensorManager() {
    free(mSensorPtrs);
    mSensors.clear();
    mServer.clear();
    pthread_mutex_destroy(&mLock);
}

int SensorManager::assertStateLocked() const {
    if (mServer != nullptr) return 0;

    const String16 name("sensorservice");
    for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
        if (android::getService(name, &mServer) != android::NO_ERROR) {
            platform_usleep(kConnectWaitUs);
            continue;
        }
        mSensors = mServer->getSensorList(String16());
        const size_t count = mSensors.size();
        if (count > 0) {
            free(mSensorPtrs);
            mSensorPtrs =
                    static_cast<Sensor const**>(platform_malloc(count * sizeof(Sensor const*)));
            if (mSensorPtrs != nullptr) {
                for (size_t i = 0; i < count; ++i) mSensorPtrs[i] = &mSensors.itemAt(i);
                return 0;
            }
            // No list can be handed out without the array: retry as for a service with none.
            SM_LOGE("%s: no memory for the list of %zu sensors", __func__, count);
            mSensors.clear();
        }
        SM_LOGI("%s: mSensors.size()==0, will try again", __func__);
        platform_usleep(kConnectWaitUs);
    }

    // Given up: carry on with no sensors. mServer keeps what the last lookup gave; when that
    // is null, the next call retries from the start.
    mSensors.clear();
    free(mSensorPtrs);
    // May be null; with no sensors it is handed out but never read.
    mSensorPtrs = static_cast<Sensor const**>(platform_malloc(0));
    return 0;
}

void SensorManager::sensorManagerDied() {
    pthread_mutex_lock(&mLock);
    mServer.clear();
    free(mSensorPtrs);
    mSensorPtrs = nullptr;
    mSensors.clear();
    pthread_mutex_unlock(&mLock);
}

ssize_t SensorManager::getSensorList(Sensor const* const** list) const {
    pthread_mutex_lock(&mLock);
    assertStateLocked();
    *list = mSensorPtrs;
    const ssize_t count = static_cast<ssize_t>(mSensors.size());
    pthread_mutex_unlock(&mLock);
    return count;
}

Sensor const* SensorManager::getDefaultSensor(int type) {
    pthread_mutex_lock(&mLock);
    assertStateLocked();
    const bool wakeUp = wantsWakeUpSensor(type);
    Sensor const* found = nullptr;
    for (size_t i = 0; i < mSensors.size(); ++i) {
        if (mSensorPtrs[i]->getType() == type && mSensorPtrs[i]->isWakeUpSensor() == wakeUp) {
            found = mSensorPtrs[i];
            break;
        }
    }
    pthread_mutex_unlock(&mLock);
    return found;
}

sp<SensorEventQueue> SensorManager::createEventQueue() {
    sp<SensorEventQueue> queue;
    pthread_mutex_lock(&mLock);
    for (int nulls = 0;;) {
        assertStateLocked();
        if (mServer == nullptr) break;
        sp<android::ISensorEventConnection> connection =
                mServer->createSensorEventConnection(String16());
        if (connection == nullptr) {
            // The calling thread gave up its wait for a place in a full service: nothing is
            // to be tried again, and the service did not die.
            if (platform_giving_up()) break;
            SM_LOGE("createEventQueue: connection is NULL. SensorService died.");
            if (++nulls >= kNullConnectionAttempts) break;
            continue;
        }
        queue = new SensorEventQueue(connection);
        break;
    }
    pthread_mutex_unlock(&mLock);
    return queue;
}

sp<SensorEventQueue> SensorManager::createEventQueue(sp<SensorManager> manager, ALooper* looper,
                                                     int ident, ALooper_callbackFunc callback,
                                                     void* data) {
    sp<SensorEventQueue> queue = manager->createEventQueue();
    if (queue == nullptr) return nullptr;
    ALooper_addFd(looper, queue->getFd(), ident, ALOOPER_EVENT_INPUT, callback, data);
    queue->setLooper(looper);
    // The manager's own hold, dropped by destroyEventQueue.
    queue->incStrong(this);
    return queue;
}

int SensorManager::destroyEventQueue(sp<SensorEventQueue> queue) {
    if (queue == nullptr) return 0;
    // A looper on the queue marks both the registration and the hold; a queue from
    // createEventQueue() has neither, and a queue already destroyed no longer has them.
    ALooper* looper = queue->getLooper();
    if (looper == nullptr) return 0;
    queue->setLooper(nullptr);
    ALooper_removeFd(looper, queue->getFd());
    queue->decStrong(this);
    return 0;
}

}  // namespace als
