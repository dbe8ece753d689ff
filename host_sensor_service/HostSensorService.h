// The host's sensor service: plays the platform's sensor service, in the daemon and in the
// programs that host one in-process. Not part of liborel-als.so. What only tests need (refused
// connections, datagram channels that report errors, the record of every call) is built on
// its protected hooks with the tests (tests/support/TestSensorService.h).
#pragma once

#include <android/sensor.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "WholeLux.h"
#include "sensor/ISensorServer.h"
#include "sensor/Sensor.h"

#define ALS_HOST_API __attribute__((visibility("default")))

namespace alshost {

// Named sensor lists, as devices describe them.
struct ALS_HOST_API SensorLists {
    static std::vector<android::Sensor> oneLight();  // one non-wake-up light sensor, handle 1
    static std::vector<android::Sensor> wakeUpLightFirst();  // wake-up 1, non-wake-up 2
    static std::vector<android::Sensor> onlyWakeUpLight();
    static std::vector<android::Sensor> twoLights();  // non-wake-up 1 and 2
    static std::vector<android::Sensor> noLight();    // accelerometer and proximity
    static android::Sensor light(int32_t handle, bool wakeUp, const char* name = "Light");
    static android::Sensor of(int32_t type, int32_t handle, bool wakeUp, const char* name);
};

// One call a client made on its connection, as the service saw it (HostSensorService::onCall).
struct ALS_HOST_API ConnectionCall {
    enum Kind { kEnable, kDisable, kRate, kAck };
    int connection;  // 1 for the first connection made, and so on
    Kind kind;
    int32_t handle;  // the sensor, or for kAck the handle of the first event acknowledged
    int64_t value;   // kRate: period in ns; kAck: number of events
};

// Thread-safe: every member may be called from any thread.
class ALS_HOST_API HostSensorService : public android::ISensorServer {
public:
    explicit HostSensorService(std::vector<android::Sensor> sensors = SensorLists::oneLight());

    // Registration under "sensorservice" with the process's service manager.
    bool registerService();
    void unregisterService();

    void setSensors(std::vector<android::Sensor> sensors);
    // Whether enabling a light sensor delivers the current level at once, as on-change light
    // sensors do (on by default).
    void setDeliverOnEnable(bool deliver);
    // The send buffer of the channels of connections made from now on, as asked of the
    // kernel with SO_SNDBUF (which doubles it): what a channel may hold before records are
    // dropped. 0 (the default) forces it to 8 MiB where the process may (SO_SNDBUFFORCE), room
    // for the long bursts of tests and benchmarks.
    void setChannelSendBuffer(int bytes);

    // Sets the current level and sends it to every connection with a light sensor enabled;
    // returns the number of connections it reached.
    int publish(float lux);
    // Sets the current level and sends it to each connection whose light sensor was last sent
    // a level of another whole lux (wholeLux), or none since it was enabled: delivery on
    // change, as a light sensor reports. A record a full channel lost counts as not sent, so
    // that channel is sent the current level once it has room. Returns the connections reached.
    int publishChanged(float lux);
    // Until the next publish, an enable is handed no level: the one held is from before the
    // light source stopped being read, and the connection is sent the next one published.
    void forgetLevelForEnable();
    // Sends `count` levels in one go (one record each) to every enabled connection.
    int publishBurst(const float* levels, int count);
    // Sends a record as it is to every enabled connection, whatever it holds.
    int publishRaw(const ASensorEvent& event);
    // Sends the current level to every enabled connection that lost a record since it was
    // last sent one: a reader that fell behind and has read its channel since gets the level
    // as it is now, not only the older ones its channel held. Returns the connections reached.
    int catchUp();

    // Closes the service's end of every live connection (the client sees a hang-up); returns
    // how many were hung up.
    int hangUpAll();
    // Hands the client's end of one of this service's connections to the caller, who owns it
    // from then on: a service that passes the end to another process closes its own copy.
    // -1 for a connection of another service, or one whose end was handed over already.
    int detachClientEnd(const android::sp<android::ISensorEventConnection>& connection);

    // Records written to channels, and records lost to a channel that had no room.
    uint64_t recordsSent() const;
    uint64_t recordsDropped() const;
    // Bytes the kernel holds in the live channels' queues for their readers, as it counts them
    // against the send buffers (SIOCOUTQ): far more than the records' own 104 bytes each.
    int64_t queuedBytes() const;
    // The same figure as counted at most `maxAge` before: with many channels, askers that come
    // often share one count (one SIOCOUTQ per channel) instead of each making its own.
    int64_t queuedBytes(std::chrono::steady_clock::duration maxAge) const;

    int connectionRequests() const;  // answered or not
    int liveConnections() const;     // made and not hung up or released
    int enabledConnections() const;  // live ones with a light sensor enabled
    std::optional<float> currentLevel() const;

    // ISensorServer
    android::Vector<android::Sensor> getSensorList(const android::String16& opPackage) override;
    android::sp<android::ISensorEventConnection> createSensorEventConnection(
            const android::String16& opPackage) override;

    class Connection;

protected:
    ~HostSensorService() override;

    // Hooks for a service built on this one (the tests'). The first two run under the
    // service's lock: they must not call back into it.
    // Whether the connection request being answered is refused (answered with null).
    virtual bool refusesConnection() { return false; }
    // Makes the channel of connection `id` (1 for the first, and so on): its client's and its
    // service's end, non-blocking and close-on-exec; false when it cannot. `sendBuffer` is
    // what setChannelSendBuffer asked. A socket pair of SOCK_SEQPACKET unless overridden.
    virtual bool makeChannel(int id, int sendBuffer, int* clientFd, int* serviceFd);
    // Every call a client makes on its connection, from the client's thread, without the
    // service's lock held.
    virtual void onCall(const ConnectionCall& /*call*/) {}
    // Hangs up each live connection that `pick` chooses by its id, as hangUpAll does, after
    // sending it the current level when `sendLevelFirst`; `afterHangUp` is then handed its
    // client's end, still open. Both run under the service's lock. Returns how many.
    int hangUpChannels(const std::function<bool(int id)>& pick, bool sendLevelFirst,
                       const std::function<void(int clientFd)>& afterHangUp);

private:
    friend class Connection;
    void onEnableDisable(Connection* connection, int32_t handle, bool enabled);
    void onRate(Connection* connection, int32_t handle, int64_t ns);
    void onAck(Connection* connection, const ASensorEvent* events, size_t count);
    void onConnectionGone(Connection* connection);
    bool isLightHandleLocked(int32_t handle) const;
    int sendLocked(const ASensorEvent* events, int count);
    int64_t countQueuedLocked() const;
    ASensorEvent makeEventLocked(int32_t handle, float lux) const;

    mutable std::mutex mLock;
    std::vector<android::Sensor> mSensors;  // guarded by mLock
    std::vector<Connection*> mConnections;  // guarded by mLock; live, not owned
    std::optional<float> mCurrentLevel;     // guarded by mLock
    bool mLevelForEnable = true;       // guarded by mLock: mCurrentLevel may be handed on enable
    bool mDeliverOnEnable = true;      // guarded by mLock
    int mConnectionRequests = 0;       // guarded by mLock
    int mConnectionsMade = 0;          // guarded by mLock
    uint64_t mRecordsSent = 0;         // guarded by mLock
    uint64_t mRecordsDropped = 0;      // guarded by mLock
    int mChannelSendBuffer = 0;        // guarded by mLock
    mutable int64_t mQueuedCount = 0;  // guarded by mLock
    mutable std::optional<std::chrono::steady_clock::time_point> mQueuedCountAt;  // mLock
};

}  // namespace alshost
