// Rebuilds the worker's manager, sensor and queue after the sensor service hung up.
#include "Log.h"
#include "NativeLightSensor.h"
#include "SensorManager.h"
#include "seams/sleep.h"
#include "sensor/SensorEventQueue.h"

using android::SensorEventQueue;
using android::sp;

namespace {

// Drops the worker's old queue and manager, retries until a new manager offers a light sensor,
// then opens a queue and switches the sensor on. Each failed try is followed by a sleep, the last
// one too, so it gives up with -1 after 300 tries and 600 s of sleeping.
constexpr int kReconnectAttempts = 300;
constexpr unsigned kReconnectWaitS = 2;

}  // namespace

int NativeLightSensor::reconnToServer() {
    if (mQueue != nullptr) {
        sp<SensorEventQueue> queue = mQueue;
        pSensorManager->destroyEventQueue(queue);
    }

    int retryLeft = kReconnectAttempts;
    for (;;) {
        if (pSensorManager != nullptr) pSensorManager->sensorManagerDied();
        pSensorManager.clear();
        mQueue.clear();
        --retryLeft;
        ALS_DLOGI("%s reget manager and light sensor instance, retryLeft:%d", __func__, retryLeft);
        pSensorManager = new als::SensorManager();
        mLightSensor = pSensorManager->getDefaultSensor(kLightSensorType);
        if (pSensorManager != nullptr && mLightSensor != nullptr) break;

        ALS_LOGE("%s: [pSensorManager == NULL: %d, mLightSensor == NULL: %d]", __func__,
                 pSensorManager == nullptr ? 1 : 0, mLightSensor == nullptr ? 1 : 0);
        platform_sleep(kReconnectWaitS);
        if (retryLeft == 0) {
            ALS_LOGE("%s: getlightsensor timeout...", __func__);
            return -1;
        }
    }

    // A queue that cannot be made would leave the worker polling nothing for ever.
    if (openEventQueue(__func__) != 0) return -1;
    // The flag still describes the old queue: left at 1, it would make SensorControl(true) do
    // nothing, and the new queue would never have its sensor enabled or its rate set.
    mSensorEnabled = 0;
    SensorControl(true);
    return 0;
}
