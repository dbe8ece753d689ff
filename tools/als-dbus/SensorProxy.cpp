#include "SensorProxy.h"

#include <sys/epoll.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HostSensorService.h"
#include "LibraryClient.h"
#include "LibraryFeed.h"
#include "ProgramStart.h"
#include "SensorProxyNames.h"

namespace alsdbus {

namespace {

// Once the last claim is gone, the library runs on for this long before it is paused. Claims
// that come and go at any pace then switch the daemon's sensor on and off at most once a
// second: each switch is a request to the daemon, which closes a session that sends too many.
constexpr uint64_t kPauseAfterUs = 1000000;
// While a read of the same level again waits to be shown fresh, how often the reader is looked
// at to see whether it waits in the library again.
constexpr uint64_t kHeldCheckUs = 1000;

constexpr const char kBusService[] = "org.freedesktop.DBus";
constexpr const char kBusPath[] = "/org/freedesktop/DBus";
constexpr const char kBusInterface[] = "org.freedesktop.DBus";

// A line of this program's on stderr, printf-style.
#define logLine(...) alsclient::sayAs("als-dbus", __VA_ARGS__)

void logLibrary(const std::string& line) { logLine("%s", line.c_str()); }

class SensorProxy {
public:
    SensorProxy(const Options& options, std::unique_ptr<alslight::LightSource> source)
        : mOptions(options), mClientOfDaemon(source == nullptr), mSource(std::move(source)) {}
    ~SensorProxy();

    int run();

private:
    // One client's claim on the light sensor, kept under its unique name.
    struct Claim {
        ~Claim() { sd_bus_slot_unref(ownerCheck); }
        SensorProxy* proxy = nullptr;
        std::string name;
        // The bus asked whether the name is still there: a client may leave the bus before
        // the match on its leaving is in place.
        sd_bus_slot* ownerCheck = nullptr;
    };

    static const sd_bus_vtable kVtable[];

    bool clientOfDaemon() const { return mClientOfDaemon; }
    const char* busName() const { return mOptions.session ? "session bus" : "system bus"; }
    int openLibrary();
    int openBus();
    int takeName();
    int setUpLoop();
    void closeBus();

    // All of the following run on the bus's thread, from the event loop.
    static int getHasLight(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* self, sd_bus_error*);
    static int getLightLevel(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void* self, sd_bus_error*);
    static int getConstant(sd_bus*, const char*, const char*, const char* property,
                           sd_bus_message* reply, void* self, sd_bus_error*);
    static int onClaimLight(sd_bus_message* call, void* self, sd_bus_error* error);
    static int onReleaseLight(sd_bus_message* call, void* self, sd_bus_error* error);
    static int onAbsentSensor(sd_bus_message* call, void* self, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error* error);
    static int onOwnerCheck(sd_bus_message* reply, void* claim, sd_bus_error* error);
    static int onNameAcquired(sd_bus_message* signal, void* self, sd_bus_error* error);
    static int onControl(sd_event_source*, int, uint32_t, void* self);
    static int onPauseTimer(sd_event_source*, uint64_t, void* self);
    static int onHeldTimer(sd_event_source*, uint64_t, void* self);

    int claimLight(sd_bus_message* call);
    int releaseLight(sd_bus_message* call);
    void dropClaim(const std::string& name, const char* why);
    // The library runs while a claim is held, or until the first level or its end shows
    // whether there is a light sensor; it is paused a while after neither holds.
    void wantsChanged();
    void takeNews();
    void emitChanged(const std::vector<const char*>& names);
    void armHeldCheck();
    void stopLoop(int status, const std::string& reason);

    const Options& mOptions;
    const bool mClientOfDaemon;  // no source: the library reads the daemon's levels
    std::unique_ptr<alslight::LightSource> mSource;  // handed to mFeed once the library is open
    android::sp<alshost::HostSensorService> mService;
    ALS* mSensor = nullptr;
    std::string mLibraryPath;
    std::unique_ptr<LibraryFeed> mFeed;
    int mSignalFd = -1;
    int mWakeFd = -1;

    // Bus thread only.
    sd_event* mEvent = nullptr;
    sd_bus* mBus = nullptr;
    sd_bus_slot* mObject = nullptr;
    sd_bus_slot* mOwnerMatch = nullptr;  // NameOwnerChanged, while a claim is held
    sd_bus_slot* mAcquiredMatch = nullptr;
    sd_event_source* mSignalSource = nullptr;
    sd_event_source* mWakeSource = nullptr;
    sd_event_source* mPauseTimer = nullptr;
    sd_event_source* mHeldTimer = nullptr;
    std::map<std::string, std::unique_ptr<Claim>> mClaims;
    bool mProbing = true;  // no level nor end of the library seen yet
    bool mHasLight = false;
    int mLevel = 0;
    int mStatus = 0;
    std::string mReason;
};

const sd_bus_vtable SensorProxy::kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("HasAccelerometer", "b", SensorProxy::getConstant, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AccelerometerOrientation", "s", SensorProxy::getConstant, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("HasAmbientLight", "b", SensorProxy::getHasLight, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("LightLevelUnit", "s", SensorProxy::getConstant, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("LightLevel", "d", SensorProxy::getLightLevel, 0,
                        SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_PROPERTY("HasProximity", "b", SensorProxy::getConstant, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ProximityNear", "b", SensorProxy::getConstant, 0,
                        SD_BUS_VTABLE_PROPERTY_CONST),
        // The absent sensors' claims succeed and do nothing, as where a sensor is missing.
        SD_BUS_METHOD("ClaimAccelerometer", "", "", SensorProxy::onAbsentSensor,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ReleaseAccelerometer", "", "", SensorProxy::onAbsentSensor,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ClaimLight", "", "", SensorProxy::onClaimLight, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ReleaseLight", "", "", SensorProxy::onReleaseLight,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ClaimProximity", "", "", SensorProxy::onAbsentSensor,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ReleaseProximity", "", "", SensorProxy::onAbsentSensor,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

SensorProxy::~SensorProxy() {
    mClaims.clear();
    closeBus();
    sd_event_source_unref(mSignalSource);
    sd_event_source_unref(mWakeSource);
    sd_event_source_unref(mPauseTimer);
    sd_event_source_unref(mHeldTimer);
    sd_event_unref(mEvent);
    if (mSignalFd >= 0) close(mSignalFd);
    if (mWakeFd >= 0) close(mWakeFd);
}

int SensorProxy::getHasLight(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                             void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", static_cast<SensorProxy*>(self)->mHasLight ? 1 : 0);
}

int SensorProxy::getLightLevel(sd_bus*, const char*, const char*, const char*,
                               sd_bus_message* reply, void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "d",
                                 static_cast<double>(static_cast<SensorProxy*>(self)->mLevel));
}

int SensorProxy::getConstant(sd_bus*, const char*, const char*, const char* property,
                             sd_bus_message* reply, void*, sd_bus_error*) {
    if (std::strcmp(property, "AccelerometerOrientation") == 0) {
        return sd_bus_message_append(reply, "s", kNoOrientation);
    }
    if (std::strcmp(property, "LightLevelUnit") == 0) {
        return sd_bus_message_append(reply, "s", kLightUnit);
    }
    // HasAccelerometer, HasProximity and ProximityNear: no such sensor, nothing near.
    return sd_bus_message_append(reply, "b", 0);
}

int SensorProxy::onAbsentSensor(sd_bus_message* call, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(call, "");
}

int SensorProxy::onClaimLight(sd_bus_message* call, void* self, sd_bus_error*) {
    return static_cast<SensorProxy*>(self)->claimLight(call);
}

int SensorProxy::onReleaseLight(sd_bus_message* call, void* self, sd_bus_error*) {
    return static_cast<SensorProxy*>(self)->releaseLight(call);
}

int SensorProxy::claimLight(sd_bus_message* call) {
    const char* sender = sd_bus_message_get_sender(call);
    if (sender == nullptr) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED,
                                          "a claim is kept under the caller's bus name, and this "
                                          "call came with none");
    }
    auto [entry, added] = mClaims.try_emplace(sender);
    if (!added) return sd_bus_reply_method_return(call, "");  // one claim per client

    auto claim = std::make_unique<Claim>();
    claim->proxy = this;
    claim->name = sender;
    int result = 0;
    if (mOwnerMatch == nullptr) {
        // Sent before the check below, so the bus has the match in place by the time it
        // answers: a client that leaves after the answer is seen leaving.
        result = sd_bus_match_signal_async(mBus, &mOwnerMatch, kBusService, kBusPath, kBusInterface,
                                           "NameOwnerChanged", onNameOwnerChanged, nullptr, this);
    }
    if (result >= 0) {
        result = sd_bus_call_method_async(mBus, &claim->ownerCheck, kBusService, kBusPath,
                                          kBusInterface, "NameHasOwner", onOwnerCheck, claim.get(),
                                          "s", sender);
    }
    if (result < 0) {
        mClaims.erase(entry);
        if (mClaims.empty()) mOwnerMatch = sd_bus_slot_unref(mOwnerMatch);
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED,
                                          "the claim cannot be followed on the bus (%s)",
                                          std::strerror(-result));
    }
    entry->second = std::move(claim);
    if (mOptions.debug) logLine("light claimed by %s (%zu claims)", sender, mClaims.size());
    wantsChanged();
    return sd_bus_reply_method_return(call, "");
}

int SensorProxy::releaseLight(sd_bus_message* call) {
    const char* sender = sd_bus_message_get_sender(call);
    if (sender == nullptr || mClaims.count(sender) == 0) {
        return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_FAILED,
                                          "this client holds no claim on the light sensor");
    }
    dropClaim(sender, "released");
    return sd_bus_reply_method_return(call, "");
}

void SensorProxy::dropClaim(const std::string& name, const char* why) {
    auto entry = mClaims.find(name);
    if (entry == mClaims.end()) return;
    mClaims.erase(entry);
    if (mOptions.debug) {
        logLine("light %s by %s (%zu claims)", why, name.c_str(), mClaims.size());
    }
    // With no claimer left there is nobody to see leave.
    if (mClaims.empty()) mOwnerMatch = sd_bus_slot_unref(mOwnerMatch);
    wantsChanged();
}

int SensorProxy::onNameOwnerChanged(sd_bus_message* signal, void* self, sd_bus_error*) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
    // Only a unique name that leaves the bus: it is never given out again.
    if (name[0] == ':' && newOwner[0] == '\0') {
        static_cast<SensorProxy*>(self)->dropClaim(name, "released (left the bus)");
    }
    return 0;
}

int SensorProxy::onOwnerCheck(sd_bus_message* reply, void* data, sd_bus_error*) {
    Claim* claim = static_cast<Claim*>(data);
    SensorProxy* self = claim->proxy;
    claim->ownerCheck = sd_bus_slot_unref(claim->ownerCheck);
    int hasOwner = 1;
    // A bus that cannot say keeps the claim: its leaving is watched all the same.
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "b", &hasOwner) < 0) {
        return 0;
    }
    if (!hasOwner) {
        const std::string name = claim->name;  // the claim goes with the next call
        self->dropClaim(name, "released (left the bus)");
    }
    return 0;
}

int SensorProxy::onNameAcquired(sd_bus_message* signal, void*, sd_bus_error*) {
    const char* name = nullptr;
    if (sd_bus_message_read(signal, "s", &name) >= 0 && std::strcmp(name, kBusName) == 0) {
        logLine("%s is ours now: serving it", kBusName);
    }
    return 0;
}

void SensorProxy::wantsChanged() {
    const bool wanted = !mClaims.empty() || mProbing;
    if (wanted) {
        sd_event_source_set_enabled(mPauseTimer, SD_EVENT_OFF);
        if (mFeed->paused()) {
            mFeed->resume();
            if (mOptions.debug) logLine("library resumed");
            armHeldCheck();
        }
        return;
    }
    if (mFeed->paused()) return;
    int enabled = SD_EVENT_OFF;
    sd_event_source_get_enabled(mPauseTimer, &enabled);
    if (enabled != SD_EVENT_OFF) return;  // already on its way
    sd_event_source_set_time_relative(mPauseTimer, kPauseAfterUs);
    sd_event_source_set_enabled(mPauseTimer, SD_EVENT_ONESHOT);
}

int SensorProxy::onPauseTimer(sd_event_source*, uint64_t, void* data) {
    SensorProxy* self = static_cast<SensorProxy*>(data);
    if (self->mClaims.empty() && !self->mProbing && !self->mFeed->paused()) {
        self->mFeed->pause();
        sd_event_source_set_enabled(self->mHeldTimer, SD_EVENT_OFF);
        if (self->mOptions.debug) logLine("library paused: no claim");
    }
    return 0;
}

void SensorProxy::armHeldCheck() {
    if (!mFeed->holding()) return;
    int enabled = SD_EVENT_OFF;
    sd_event_source_get_enabled(mHeldTimer, &enabled);
    if (enabled != SD_EVENT_OFF) return;
    sd_event_source_set_time_relative(mHeldTimer, kHeldCheckUs);
    sd_event_source_set_enabled(mHeldTimer, SD_EVENT_ONESHOT);
}

int SensorProxy::onHeldTimer(sd_event_source*, uint64_t, void* data) {
    SensorProxy* self = static_cast<SensorProxy*>(data);
    self->mFeed->checkHeldRead();
    // A read shown fresh comes through the wake descriptor; one still held is looked at again.
    self->armHeldCheck();
    return 0;
}

int SensorProxy::onControl(sd_event_source*, int, uint32_t, void* data) {
    SensorProxy* self = static_cast<SensorProxy*>(data);
    std::string reason;
    switch (alsclient::waitForControl(self->mSignalFd, self->mWakeFd, 0, &reason)) {
        case alsclient::kControlStopped:
            self->stopLoop(0, reason);
            return 0;
        case alsclient::kControlFailed:
            self->stopLoop(1, reason);
            return 0;
        case alsclient::kControlWoken:
            break;
    }
    self->takeNews();
    return 0;
}

void SensorProxy::takeNews() {
    const LibraryFeed::News news = mFeed->takeNews();
    for (const int level : news.levels) {
        std::vector<const char*> changed;
        if (!mHasLight) {
            mHasLight = true;
            changed.push_back("HasAmbientLight");
            logLine("the library reads a light sensor: HasAmbientLight is true");
        }
        if (level != mLevel) {
            mLevel = level;
            changed.push_back("LightLevel");
            if (mOptions.debug) logLine("LightLevel %d", level);
        }
        emitChanged(changed);
    }
    const bool probed = mProbing && (!news.levels.empty() || news.stoppedSensing);
    if (news.stoppedSensing) {
        logLine("the library stopped sensing (no light sensor, or its reconnection gave up): "
                "HasAmbientLight is false until a claim after a pause starts it again");
        if (mHasLight) {
            mHasLight = false;
            emitChanged({"HasAmbientLight"});
        }
    }
    if (probed) {
        mProbing = false;
        wantsChanged();
    }
    if (!news.sourceFault.empty()) {
        stopLoop(1, news.sourceFault);
        return;
    }
    if (news.sourceEnded) {
        stopLoop(0, "end of the source");
        return;
    }
    armHeldCheck();
}

void SensorProxy::emitChanged(const std::vector<const char*>& names) {
    if (names.empty()) return;
    std::vector<char*> list;
    for (const char* name : names) list.push_back(const_cast<char*>(name));
    list.push_back(nullptr);
    const int result =
            sd_bus_emit_properties_changed_strv(mBus, kObjectPath, kInterface, list.data());
    if (result < 0) logLine("cannot send PropertiesChanged: %s", std::strerror(-result));
}

void SensorProxy::stopLoop(int status, const std::string& reason) {
    mStatus = status;
    mReason = reason;
    sd_event_exit(mEvent, status);
}

int SensorProxy::openLibrary() {
    if (!clientOfDaemon()) mService = new alshost::HostSensorService();
    if (alsclient::openLibrary(mOptions.library, mOptions.debug, mService, logLibrary, &mSensor,
                               &mLibraryPath) != 0) {
        return -1;
    }
    return 0;
}

int SensorProxy::openBus() {
    const int result = mOptions.session ? sd_bus_open_user(&mBus) : sd_bus_open_system(&mBus);
    if (result < 0) {
        logLine("cannot connect to the %s: %s", busName(), std::strerror(-result));
        return -1;
    }
    const int exported =
            sd_bus_add_object_vtable(mBus, &mObject, kObjectPath, kInterface, kVtable, this);
    if (exported < 0) {
        logLine("cannot export %s on the %s: %s", kObjectPath, busName(), std::strerror(-exported));
        return -1;
    }
    return 0;
}

int SensorProxy::takeName() {
    if (mOptions.waitName) {
        // In place before the name is asked for, so that its coming is never missed.
        const int matched =
                sd_bus_match_signal(mBus, &mAcquiredMatch, kBusService, kBusPath, kBusInterface,
                                    "NameAcquired", onNameAcquired, this);
        if (matched < 0) {
            logLine("cannot follow the name on the %s: %s", busName(), std::strerror(-matched));
            return -1;
        }
    }
    // Never taken from another owner, nor given up to one that asks.
    const int result =
            sd_bus_request_name(mBus, kBusName, mOptions.waitName ? SD_BUS_NAME_QUEUE : 0);
    if (result == -EEXIST) {
        std::string by;
        sd_bus_creds* creds = nullptr;
        pid_t pid = 0;
        if (sd_bus_get_name_creds(mBus, kBusName, SD_BUS_CREDS_PID, &creds) >= 0 &&
            sd_bus_creds_get_pid(creds, &pid) >= 0) {
            by = " by process " + std::to_string(pid);
        }
        sd_bus_creds_unref(creds);
        logLine("%s is taken on the %s%s (iio-sensor-proxy serves it too); stop that one, or "
                "give --wait-name to wait for the name",
                kBusName, busName(), by.c_str());
        return -1;
    }
    if (result < 0) {
        logLine("cannot own %s on the %s: %s%s", kBusName, busName(), std::strerror(-result),
                result == -EACCES ? " (the bus's policy lets the user als-dbus own it)" : "");
        return -1;
    }
    if (result == 0) logLine("%s is taken on the %s: waiting for it", kBusName, busName());
    return 0;
}

int SensorProxy::setUpLoop() {
    int result = sd_event_new(&mEvent);
    if (result >= 0) result = sd_bus_attach_event(mBus, mEvent, SD_EVENT_PRIORITY_NORMAL);
    // A bus that goes away ends the loop (with status 1).
    if (result >= 0) result = sd_bus_set_exit_on_disconnect(mBus, 1);
    if (result >= 0) {
        result = sd_event_add_io(mEvent, &mSignalSource, mSignalFd, EPOLLIN, onControl, this);
    }
    if (result >= 0) {
        result = sd_event_add_io(mEvent, &mWakeSource, mWakeFd, EPOLLIN, onControl, this);
    }
    // Timers made once, off until needed: nothing wakes an idle run.
    if (result >= 0) {
        result = sd_event_add_time_relative(mEvent, &mPauseTimer, CLOCK_MONOTONIC, kPauseAfterUs, 0,
                                            onPauseTimer, this);
    }
    if (result >= 0) result = sd_event_source_set_enabled(mPauseTimer, SD_EVENT_OFF);
    if (result >= 0) {
        // Accurate to the microsecond: the default would coalesce it to a quarter second.
        result = sd_event_add_time_relative(mEvent, &mHeldTimer, CLOCK_MONOTONIC, kHeldCheckUs, 1,
                                            onHeldTimer, this);
    }
    if (result >= 0) result = sd_event_source_set_enabled(mHeldTimer, SD_EVENT_OFF);
    if (result < 0) {
        logLine("cannot set up the event loop: %s", std::strerror(-result));
        return -1;
    }
    return 0;
}

void SensorProxy::closeBus() {
    mClaims.clear();
    mOwnerMatch = sd_bus_slot_unref(mOwnerMatch);
    mAcquiredMatch = sd_bus_slot_unref(mAcquiredMatch);
    mObject = sd_bus_slot_unref(mObject);
    if (mBus != nullptr) {
        // Let go of the name at once, so that whoever waits for it takes it over.
        sd_bus_release_name(mBus, kBusName);
        mBus = sd_bus_flush_close_unref(mBus);
    }
}

int SensorProxy::run() {
    if (alsclient::openControlFds(&mSignalFd, &mWakeFd, logLibrary) != 0) return 1;
    if (openLibrary() != 0) return alsclient::endRun(mService, false, 1);
    if (openBus() != 0 || takeName() != 0 || setUpLoop() != 0) {
        closeBus();
        return alsclient::endRun(mService, false, 1);
    }
    char rate[32];
    std::snprintf(rate, sizeof(rate), "%g", mOptions.rateHz);
    const std::string light = clientOfDaemon()
                                      ? "client of the sensor daemon at " + mOptions.service
                                      : mSource->describe() + ", " + rate + " samples/s";
    logLine("%s on the %s (object %s); %s; library %s", kBusName, busName(), kObjectPath,
            light.c_str(), mLibraryPath.c_str());

    mFeed = std::make_unique<LibraryFeed>(mSensor, mWakeFd, mService, std::move(mSource),
                                          mOptions.rateHz);
    std::string error;
    if (mFeed->start(&error) != 0) {
        logLine("%s", error.c_str());
        closeBus();
        const bool cleanupLeft = mFeed->stop(clientOfDaemon() ? mOptions.service : "", logLibrary);
        return alsclient::endRun(mService, cleanupLeft, 1);
    }
    if (clientOfDaemon()) alsclient::noteAMissingSocket(mOptions.service, logLibrary);

    const int looped = sd_event_loop(mEvent);
    int status = mStatus;
    std::string reason = mReason;
    if (reason.empty()) {
        status = 1;
        reason = looped < 0 ? std::string("the event loop failed: ") + std::strerror(-looped)
                            : std::string("the connection to the bus was lost");
    }
    // The name goes first, so that no client claims from a run that is ending.
    closeBus();
    const bool cleanupLeft = mFeed->stop(clientOfDaemon() ? mOptions.service : "", logLibrary);
    logLine("stopped (%s)", reason.c_str());
    return alsclient::endRun(mService, cleanupLeft, status);
}

}  // namespace

int runSensorProxy(const Options& options, std::unique_ptr<alslight::LightSource> source) {
    SensorProxy proxy(options, std::move(source));
    return proxy.run();
}

}  // namespace alsdbus
