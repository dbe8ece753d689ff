#include "DebugFlag.h"
#include "Log.h"
#include "NativeLightSensor.h"
#include "platform/properties.h"

ALS::ALS()
    : mDebug(0),
      mReservedFlag0(0),
      mReservedWord0(0),
      mReservedWord1(5),
      mReservedFlag1(0),
      mReservedFlag2(0) {
    // Read once, before the locks are made: a later change of the property needs a new
    // process.
    char value[PROPERTY_VALUE_MAX];
    const int length = property_get("debug.als.logs", value, nullptr);
    mDebug = als::debugFlagFromProperty(value, length) ? 1 : 0;
    pthread_mutex_init(&mDataLock, nullptr);
    pthread_cond_init(&mDataCond, nullptr);
}

ALS::~ALS() {
    pthread_mutex_destroy(&mDataLock);
    pthread_cond_destroy(&mDataCond);
}

// The defaults answer whatever the debug flag says, with the operation's full signature.
int ALS::ALSInfoQuery() {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSInfoQuery()");
    return 0;
}

int ALS::ALSRegister() {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSRegister()");
    return 0;
}

int ALS::ALSDeRegister() {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSDeRegister()");
    return 0;
}

int ALS::ALSRun(bool) {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSRun(bool)");
    return 0;
}

int ALS::ALSCleanup() {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSCleanup()");
    return 0;
}

int ALS::ALSPauseControl(bool) {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSPauseControl(bool)");
    return 0;
}

int ALS::ALSReadSensor() {
    ALS_LOGE("%s is not supported", "virtual int ALS::ALSReadSensor()");
    return 0;
}
