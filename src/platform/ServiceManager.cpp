#include "sensor/ServiceManager.h"

#include "RemoteServices.h"

#include <utils/String8.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace android {

IServiceManager::~IServiceManager() = default;

namespace {

// Constant-initialized, so that it is set whichever of the object's initializers runs first.
std::atomic<RemoteSensorServerConnector> sRemoteSensorServer{nullptr};

class HostServiceManager : public IServiceManager {
public:
    status_t addService(const String16& name, const sp<RefBase>& service) override {
        if (service == nullptr) return BAD_VALUE;
        std::lock_guard<std::mutex> lock(mLock);
        mServices[key(name)] = service;
        return NO_ERROR;
    }

    status_t removeService(const String16& name) override {
        std::lock_guard<std::mutex> lock(mLock);
        return mServices.erase(key(name)) > 0 ? NO_ERROR : NAME_NOT_FOUND;
    }

    sp<RefBase> checkService(const String16& name) override {
        mLookups.fetch_add(1, std::memory_order_relaxed);
        const std::string wanted = key(name);
        {
            std::lock_guard<std::mutex> lock(mLock);
            const auto it = mServices.find(wanted);
            if (it != mServices.end()) return it->second;
        }
        // Not in this process: the sensor service may run in one of its own. Asked without
        // mLock, as the answer can take up to the request deadline.
        if (wanted != "sensorservice") return nullptr;
        const RemoteSensorServerConnector connect =
                sRemoteSensorServer.load(std::memory_order_acquire);
        return connect != nullptr ? connect() : nullptr;
    }

    size_t lookupCount() const override { return mLookups.load(std::memory_order_relaxed); }

private:
    static std::string key(const String16& name) { return String8(name).string(); }

    std::mutex mLock;
    std::map<std::string, sp<RefBase>> mServices;  // guarded by mLock
    std::atomic<size_t> mLookups{0};
};

std::mutex sManagerLock;
// Made on first use and never destroyed, so that no exit-time destructor races a late caller.
IServiceManager* sManager = nullptr;  // guarded by sManagerLock
bool sAvailable = true;               // guarded by sManagerLock

}  // namespace

sp<IServiceManager> defaultServiceManager() {
    std::lock_guard<std::mutex> lock(sManagerLock);
    if (!sAvailable) return nullptr;
    if (sManager == nullptr) {
        sManager = new HostServiceManager();
        sManager->incStrong(&sManager);
    }
    return sp<IServiceManager>(sManager);
}

void setRemoteSensorServerConnector(RemoteSensorServerConnector connect) {
    sRemoteSensorServer.store(connect, std::memory_order_release);
}

void setServiceManagerAvailable(bool available) {
    std::lock_guard<std::mutex> lock(sManagerLock);
    sAvailable = available;
}

}  // namespace android
