// The process's registry of named services, and the typed lookup over it.
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/String16.h>
#include <utils/StrongPointer.h>

#include <cstddef>

#include "platform/api.h"

namespace android {

// Thread-safe: any thread may register, unregister and look up.
class ALS_PLATFORM_API IServiceManager : public RefBase {
public:
    virtual status_t addService(const String16& name, const sp<RefBase>& service) = 0;
    virtual status_t removeService(const String16& name) = 0;
    // The service registered under `name`, or null. Counts every lookup. "sensorservice",
    // when this process has none, is looked for on its socket (alswire::serviceSocketPath()):
    // a proxy once that service answers, null when nobody does within the request deadline.
    virtual sp<RefBase> checkService(const String16& name) = 0;
    // Lookups made so far, for hosts that observe how often a client asks.
    virtual size_t lookupCount() const = 0;

protected:
    ~IServiceManager() override;
};

// The process's service manager, or null while it is switched off.
ALS_PLATFORM_API sp<IServiceManager> defaultServiceManager();

// Takes the service manager away (false) or brings it back (true), as a device does before its
// service manager has started. Registrations survive.
ALS_PLATFORM_API void setServiceManagerAvailable(bool available);

// Looks `name` up as INTERFACE: stores the interface (or null) in *outService and returns 0
// when one results, NAME_NOT_FOUND (-2) otherwise. Without a service manager it returns
// NAME_NOT_FOUND and leaves *outService unchanged.
template <typename INTERFACE>
status_t getService(const String16& name, sp<INTERFACE>* outService) {
    const sp<IServiceManager> sm = defaultServiceManager();
    if (sm == nullptr) return NAME_NOT_FOUND;
    *outService = INTERFACE::asInterface(sm->checkService(name));
    return *outService != nullptr ? NO_ERROR : NAME_NOT_FOUND;
}

}  // namespace android
