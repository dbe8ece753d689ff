// The only part of the contract test that sees the project's header: it reports where the
// compiler puts the header's fields, for the client's own declaration to be compared with.
#include "ContractLayout.h"
#include "NativeLightSensor.h"

namespace contract {

template <typename T>
struct SideKind<android::sp<T>> {
    // A client sees the strong pointer as the one pointer it holds.
    static constexpr Kind value =
            sizeof(android::sp<T>) == sizeof(T*) ? Kind::kPointer : Kind::kOther;
};

template <>
struct SideKind<ASensorEvent> {
    static constexpr Kind value = Kind::kEvent;
};

}  // namespace contract

namespace {

// Derived only to name the protected fields; never built. A field's offset in it is its offset
// in the base, which sits at offset 0.
struct AlsFields : ALS {
    static std::vector<contract::Field> list() {
        return {
                CONTRACT_FIELD(AlsFields, mDebug),
                CONTRACT_FIELD(AlsFields, mReservedFlag0),
                CONTRACT_FIELD(AlsFields, mReservedWord0),
                CONTRACT_FIELD(AlsFields, mReservedWord1),
                CONTRACT_FIELD(AlsFields, mReservedFlag1),
                CONTRACT_FIELD(AlsFields, mReservedFlag2),
                CONTRACT_FIELD(AlsFields, mDataLock),
                CONTRACT_FIELD(AlsFields, mDataCond),
        };
    }
};

struct SensorFields : NativeLightSensor {
    static std::vector<contract::Field> list() {
        return {
                CONTRACT_FIELD(SensorFields, mLooper),
                CONTRACT_FIELD(SensorFields, mEvent),
                CONTRACT_FIELD(SensorFields, mQueue),
                CONTRACT_FIELD(SensorFields, pSensorManager),
                CONTRACT_FIELD(SensorFields, mLightSensor),
                CONTRACT_FIELD(SensorFields, mLooperHalt),
                CONTRACT_FIELD(SensorFields, mDataReady),
                CONTRACT_FIELD(SensorFields, mThreadRunning),
                CONTRACT_FIELD(SensorFields, mSensorEnabled),
                CONTRACT_FIELD(SensorFields, mALSValue),
                CONTRACT_FIELD(SensorFields, mPollResult),
                CONTRACT_FIELD(SensorFields, mSamplingPeriodUs),
                CONTRACT_FIELD(SensorFields, mThreadStatus),
                CONTRACT_FIELD(SensorFields, mStatusCond),
                CONTRACT_FIELD(SensorFields, mStatusLock),
                CONTRACT_FIELD(SensorFields, mThread),
        };
    }
};

}  // namespace

contract::HeaderLayout contract::headerLayout() {
    return {sizeof(ALS), alignof(ALS), AlsFields::list(), SensorFields::list()};
}
