/*
 * Stands in for the platform's sensor service inside a host process: it hands each client a
 * connection whose socket channel carries sensor event records. A client's calls on its connection
 * run on the client's thread and land in the service's on... methods, while publishers build
 * events and write them to the channels of the listed connections. Both sides meet under the
 * service's mLock, which guards the connection list, the enabled sensors, the current level and
 * the counters. Writes never wait for a reader; a lost record marks its connection as behind, and
 * catchUp() later sends such connections the current level.
 */
#include "HostSensorService.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "sensor/ServiceManager.h"

using android::Sensor;
using android::sp;
using android::String16;

namespace alshost {

namespace {

const String16& serviceName() {
    static const String16 name("sensorservice");
    return name;
}

// The seconds are widened to 64 bits before the multiplication, since 3 s is already 3000000000
// ns, more than a 32-bit signed integer holds.
int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The bound asked for, or room for long bursts: the kernel's default holds only a few hundred
// small datagrams. False when the bound asked for could not be set: a channel without it
// would hold more than its reader was promised.
bool sizeSendBuffer(int fd, int bytes) {
    // Zero or a negative value counts as no bound asked for and falls through to the best-effort
    // size below.
    if (bytes > 0) return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) == 0;
    const int grown = 8 << 20;
    // Room is a courtesy to long bursts, not a bound: a channel left at the kernel's default,
    // or at what an unprivileged process may ask, is still a channel.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &grown, sizeof(grown)) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &grown, sizeof(grown));
    }
    return true;
}

// SOCK_SEQPACKET keeps record boundaries and, being connected, lets the client see a hang-up when
// the service's end closes. On failure both descriptors are closed and the outputs stay untouched.
bool makeSeqPacketPair(int sendBuffer, int* clientFd, int* serviceFd) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return false;
    }
    // Sizing the service's end is enough: records flow from it to the client, and a Unix socket
    // charges queued data to the sender's buffer.
    if (!sizeSendBuffer(fds[1], sendBuffer)) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    *clientFd = fds[0];
    *serviceFd = fds[1];
    return true;
}

}  // namespace

// One client's connection. The client holds it through its queue; the service knows it only
// while it lives, through a plain pointer that the destructor withdraws.
class HostSensorService::Connection : public android::ISensorEventConnection {
public:
    Connection(const sp<HostSensorService>& service, int id, int clientFd, int serviceFd)
        : mService(service), mId(id), mClientFd(clientFd), mServiceFd(serviceFd) {}

    // Gives -1 once the client's end was handed over by detachClientEnd().
    int getChannelFd() const override { return mClientFd.load(); }

    int enableDisable(int32_t handle, bool enabled, int64_t) override {
        mService->onEnableDisable(this, handle, enabled);
        return 0;
    }

    int setEventRate(int32_t handle, int64_t samplingPeriodNs) override {
        mService->onRate(this, handle, samplingPeriodNs);
        return 0;
    }

    int acknowledge(const ASensorEvent* events, size_t count) override {
        mService->onAck(this, events, count);
        return 0;
    }

    // A sensor enabled on this connection, and the whole lux of the last light level its
    // channel took for it (none since it was enabled, or since a record of another kind).
    struct Enabled {
        int32_t handle;
        std::optional<int32_t> lastWhole;
    };

    // The members below are used with the service's mLock held.
    int id() const { return mId; }
    bool isEnabled(int32_t handle) const { return find(handle) != nullptr; }
    std::vector<Enabled>& enabled() { return mEnabled; }
    bool anyEnabled() const { return !mEnabled.empty(); }
    // Any old entry is erased first, so a handle appears at most once and a new entry starts with
    // no last whole lux. The pointer returned points into mEnabled and is valid until the next
    // call that changes the vector; disabling returns null.
    Enabled* setEnabled(int32_t handle, bool enabled) {
        mEnabled.erase(std::remove_if(mEnabled.begin(), mEnabled.end(),
                                      [handle](const Enabled& e) { return e.handle == handle; }),
                       mEnabled.end());
        if (!enabled) return nullptr;
        mEnabled.push_back({handle, std::nullopt});
        return &mEnabled.back();
    }

    bool send(const ASensorEvent& event) {
        // After hangUp() a record counts neither as sent nor as dropped, and the behind mark keeps
        // its value.
        if (mServiceFd < 0) return false;
        // A client that does not read loses events instead of stalling the service.
        const bool sent = ::send(mServiceFd, &event, sizeof(event), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(sizeof(event));
        // A full channel and a client that closed its end both count as dropped. MSG_NOSIGNAL
        // makes the latter an error return instead of a SIGPIPE that would end the process.
        ++(sent ? mService->mRecordsSent : mService->mRecordsDropped);
        mBehind = !sent;
        return sent;
    }
    // A light level for `sensor`, whose last whole lux it becomes once the channel took it.
    bool sendLight(Enabled& sensor, const ASensorEvent& event) {
        // A lost record leaves lastWhole as it was, so publishChanged() still sees a difference
        // and tries again at its next call with that level.
        const bool sent = send(event);
        if (sent) sensor.lastWhole = wholeLux(event.light);
        return sent;
    }
    // A record that is not a light level: what the reader saw last is unknown from then on.
    bool sendOther(const ASensorEvent& event) {
        // The reset comes before the send and holds even if the record is lost, so the next
        // publishChanged() sends a level to each enabled light sensor here, even one of the same
        // whole lux.
        for (Enabled& e : mEnabled) e.lastWhole.reset();
        return send(event);
    }
    // Whether the last record sent was lost: the reader has not had the latest level.
    bool behind() const { return mBehind; }
    // A connection that was hung up, or whose ioctl fails, adds 0 to the total.
    int64_t queuedBytes() const {
        int bytes = 0;
        return mServiceFd >= 0 && ioctl(mServiceFd, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
    }

    // The atomic exchange lets just one caller obtain the descriptor, even when two threads ask at
    // once; the destructor then finds -1 and leaves the descriptor to its new owner.
    int detachClientEnd() { return mClientFd.exchange(-1); }
    bool belongsTo(const HostSensorService* service) const { return mService.get() == service; }

    // Setting the descriptor to -1 makes a second call harmless, as when the destructor runs after
    // hangUpAll(), and keeps a reused descriptor number from being closed or written to.
    void hangUp() {
        if (mServiceFd >= 0) close(mServiceFd);
        mServiceFd = -1;
    }

    int clientFd() const { return mClientFd.load(); }

protected:
    ~Connection() override {
        // This must come first. It waits for mLock and takes the plain pointer off the list, so no
        // publisher can still be using this object or its service end when the descriptors are
        // closed below.
        mService->onConnectionGone(this);
        hangUp();
        const int clientFd = mClientFd.load();
        if (clientFd >= 0) close(clientFd);
    }

private:
    // The strong reference keeps the service and its mLock alive until the destructor's body has
    // run, even if the client's connection is the last thing holding the service.
    const sp<HostSensorService> mService;
    const int mId;
    std::atomic<int> mClientFd;  // -1 once handed over by detachClientEnd
    int mServiceFd;              // guarded by the service's mLock
    const Enabled* find(int32_t handle) const {
        for (const Enabled& e : mEnabled) {
            if (e.handle == handle) return &e;
        }
        return nullptr;
    }

    std::vector<Enabled> mEnabled;  // guarded by the service's mLock
    bool mBehind = false;           // guarded by the service's mLock
};

// ---- sensor lists ----

Sensor SensorLists::of(int32_t type, int32_t handle, bool wakeUp, const char* name) {
    Sensor::Description d;
    d.name = name;
    d.vendor = "Orel host";
    d.handle = handle;
    d.type = type;
    d.wakeUp = wakeUp;
    d.maxRange = type == android::SENSOR_TYPE_LIGHT ? 120000.0f : 10.0f;
    d.resolution = 1.0f;
    // A minimum delay of 0 is how Android describes a sensor that reports on change rather than at
    // a fixed rate.
    d.minDelayUs = 0;
    return Sensor(d);
}

Sensor SensorLists::light(int32_t handle, bool wakeUp, const char* name) {
    return of(android::SENSOR_TYPE_LIGHT, handle, wakeUp, name);
}

std::vector<Sensor> SensorLists::oneLight() { return {light(1, false)}; }
std::vector<Sensor> SensorLists::wakeUpLightFirst() {
    return {light(1, true, "Light (wake-up)"), light(2, false)};
}
std::vector<Sensor> SensorLists::onlyWakeUpLight() { return {light(1, true, "Light (wake-up)")}; }
std::vector<Sensor> SensorLists::twoLights() {
    return {light(1, false, "Light A"), light(2, false, "Light B")};
}
// With this list isLightHandleLocked() is false for both handles, so published levels reach
// nobody, while publishRaw() still reaches connections that enabled one of them.
std::vector<Sensor> SensorLists::noLight() {
    return {of(1, 1, false, "Accelerometer"),
            of(android::SENSOR_TYPE_PROXIMITY, 2, true, "Proximity")};
}

// ---- the service ----

HostSensorService::HostSensorService(std::vector<Sensor> sensors) : mSensors(std::move(sensors)) {}

HostSensorService::~HostSensorService() = default;

bool HostSensorService::registerService() {
    const sp<android::IServiceManager> sm = android::defaultServiceManager();
    // The caller must already hold the service through an sp: if the registration fails, dropping
    // this temporary reference would otherwise destroy the object.
    return sm != nullptr && sm->addService(serviceName(), sp<android::RefBase>(this)) == 0;
}

void HostSensorService::unregisterService() {
    if (const sp<android::IServiceManager> sm = android::defaultServiceManager()) {
        sm->removeService(serviceName());
    }
}

// Connections keep the handles they enabled. Light handles are looked up again at each send, so
// one that is no light sensor in the new list gets no more levels.
void HostSensorService::setSensors(std::vector<Sensor> sensors) {
    std::lock_guard<std::mutex> lock(mLock);
    mSensors = std::move(sensors);
}

void HostSensorService::setDeliverOnEnable(bool deliver) {
    std::lock_guard<std::mutex> lock(mLock);
    mDeliverOnEnable = deliver;
}

void HostSensorService::setChannelSendBuffer(int bytes) {
    std::lock_guard<std::mutex> lock(mLock);
    mChannelSendBuffer = bytes;
}

android::Vector<Sensor> HostSensorService::getSensorList(const String16&) {
    std::lock_guard<std::mutex> lock(mLock);
    android::Vector<Sensor> list;
    for (const Sensor& sensor : mSensors) list.add(sensor);
    return list;
}

sp<android::ISensorEventConnection> HostSensorService::createSensorEventConnection(
        const String16&) {
    std::lock_guard<std::mutex> lock(mLock);
    // Counted before the refusal check and the channel's creation, so requests answered with null
    // are included.
    ++mConnectionRequests;
    if (refusesConnection()) return nullptr;
    int clientFd = -1, serviceFd = -1;
    // The number is passed as a preview and taken only once the channel exists: if the third
    // channel fails, the next attempt is numbered 3 again.
    if (!makeChannel(mConnectionsMade + 1, mChannelSendBuffer, &clientFd, &serviceFd)) {
        return nullptr;  // out of descriptors, for one
    }
    Connection* connection =
            new Connection(sp<HostSensorService>(this), ++mConnectionsMade, clientFd, serviceFd);
    mConnections.push_back(connection);
    return sp<android::ISensorEventConnection>(connection);
}

bool HostSensorService::isLightHandleLocked(int32_t handle) const {
    return std::any_of(mSensors.begin(), mSensors.end(), [handle](const Sensor& s) {
        return s.getHandle() == handle && s.getType() == android::SENSOR_TYPE_LIGHT;
    });
}

ASensorEvent HostSensorService::makeEventLocked(int32_t handle, float lux) const {
    // Zeroing the whole record first matters because it is written to the socket as raw bytes,
    // including fields not set here.
    ASensorEvent event{};
    event.version = sizeof(ASensorEvent);
    event.sensor = handle;
    event.type = android::SENSOR_TYPE_LIGHT;
    event.timestamp = monotonicNs();
    event.light = lux;
    return event;
}

bool HostSensorService::makeChannel(int, int sendBuffer, int* clientFd, int* serviceFd) {
    return makeSeqPacketPair(sendBuffer, clientFd, serviceFd);
}

void HostSensorService::onEnableDisable(Connection* connection, int32_t handle, bool enabled) {
    // The hook runs before the lock is taken, so an override may call back into the service.
    // Reading the id here needs no lock, as it is constant.
    onCall({connection->id(), enabled ? ConnectionCall::kEnable : ConnectionCall::kDisable, handle,
            0});
    std::lock_guard<std::mutex> lock(mLock);
    const bool wasEnabled = connection->isEnabled(handle);
    // Enabling a sensor that is already enabled changes nothing: its lastWhole is kept and no
    // level is sent again.
    if (wasEnabled && enabled) return;
    Connection::Enabled* sensor = connection->setEnabled(handle, enabled);
    // Enabled again or for the first time: sent the current level at once, whatever it was
    // sent before.
    if (sensor != nullptr && mDeliverOnEnable && mCurrentLevel && mLevelForEnable &&
        isLightHandleLocked(handle)) {
        connection->sendLight(*sensor, makeEventLocked(handle, *mCurrentLevel));
    }
}

void HostSensorService::forgetLevelForEnable() {
    std::lock_guard<std::mutex> lock(mLock);
    mLevelForEnable = false;
}

// The rate is just reported to the hook; it does not change how often levels are sent.
void HostSensorService::onRate(Connection* connection, int32_t handle, int64_t ns) {
    onCall({connection->id(), ConnectionCall::kRate, handle, ns});
}

void HostSensorService::onAck(Connection* connection, const ASensorEvent* events, size_t count) {
    // The events are not read when the count is 0; the handle is then reported as 0.
    onCall({connection->id(), ConnectionCall::kAck, count > 0 ? events[0].sensor : 0,
            static_cast<int64_t>(count)});
}

// Finds nothing to remove when the connection was hung up earlier, since that already took it off
// the list.
void HostSensorService::onConnectionGone(Connection* connection) {
    std::lock_guard<std::mutex> lock(mLock);
    mConnections.erase(std::remove(mConnections.begin(), mConnections.end(), connection),
                       mConnections.end());
}

// Each enabled light sensor gets the whole run of events in order, under its own handle: 3 events
// for a connection with two lights make 6 records. The connection still counts once, and if at
// least one record got through.
int HostSensorService::sendLocked(const ASensorEvent* events, int count) {
    int reached = 0;
    for (Connection* connection : mConnections) {
        bool any = false;
        for (Connection::Enabled& sensor : connection->enabled()) {
            if (!isLightHandleLocked(sensor.handle)) continue;
            for (int i = 0; i < count; ++i) {
                ASensorEvent event = events[i];
                event.sensor = sensor.handle;
                // The send stands left of the || so that it runs even when an earlier record
                // already succeeded; swapped, the remaining records would be skipped.
                any = connection->sendLight(sensor, event) || any;
            }
        }
        if (any) ++reached;
    }
    return reached;
}

int HostSensorService::publish(float lux) {
    // The daemon's every sample comes this way: one record, built on the stack.
    std::lock_guard<std::mutex> lock(mLock);
    // Handle 0 is a placeholder that sendLocked() replaces in its copy for each sensor.
    const ASensorEvent event = makeEventLocked(0, lux);
    mCurrentLevel = lux;
    mLevelForEnable = true;
    return sendLocked(&event, 1);
}

int HostSensorService::publishChanged(float lux) {
    std::lock_guard<std::mutex> lock(mLock);
    ASensorEvent event = makeEventLocked(0, lux);
    mCurrentLevel = lux;
    mLevelForEnable = true;
    const int32_t whole = wholeLux(lux);
    int reached = 0;
    for (Connection* connection : mConnections) {
        bool any = false;
        for (Connection::Enabled& sensor : connection->enabled()) {
            // An empty lastWhole differs from any number, so a newly enabled sensor is sent the
            // level. After 10.4 (whole 10) was sent, 10.3 is skipped, while 10.5 rounds to 11 and
            // goes out.
            if (sensor.lastWhole == whole || !isLightHandleLocked(sensor.handle)) continue;
            event.sensor = sensor.handle;
            any = connection->sendLight(sensor, event) || any;
        }
        if (any) ++reached;
    }
    return reached;
}

int HostSensorService::publishBurst(const float* levels, int count) {
    std::lock_guard<std::mutex> lock(mLock);
    // An empty burst leaves the current level alone; this also guards the read of levels[count -
    // 1] below.
    if (count <= 0) return 0;
    std::vector<ASensorEvent> events;
    events.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) events.push_back(makeEventLocked(0, levels[i]));
    mCurrentLevel = levels[count - 1];
    mLevelForEnable = true;
    return sendLocked(events.data(), count);
}

// The record goes out once per connection, however many sensors are enabled and of whatever type,
// with its handle unchanged. The current level is not touched.
int HostSensorService::publishRaw(const ASensorEvent& event) {
    std::lock_guard<std::mutex> lock(mLock);
    int reached = 0;
    for (Connection* connection : mConnections) {
        if (connection->anyEnabled() && connection->sendOther(event)) ++reached;
    }
    return reached;
}

int HostSensorService::catchUp() {
    std::lock_guard<std::mutex> lock(mLock);
    if (!mCurrentLevel) return 0;
    int reached = 0;
    for (Connection* connection : mConnections) {
        // Each send updates the behind mark, so a connection whose channel is still full stays
        // marked for the next call.
        if (!connection->behind()) continue;
        bool any = false;
        for (Connection::Enabled& sensor : connection->enabled()) {
            if (isLightHandleLocked(sensor.handle)) {
                any = connection->sendLight(sensor,
                                            makeEventLocked(sensor.handle, *mCurrentLevel)) ||
                      any;
            }
        }
        if (any) ++reached;
    }
    return reached;
}

int HostSensorService::detachClientEnd(const sp<android::ISensorEventConnection>& connection) {
    // The cast gives null for a null pointer and for a connection of another class, and both end
    // up as -1.
    Connection* ours = dynamic_cast<Connection*>(connection.get());
    return ours != nullptr && ours->belongsTo(this) ? ours->detachClientEnd() : -1;
}

uint64_t HostSensorService::recordsSent() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRecordsSent;
}

uint64_t HostSensorService::recordsDropped() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mRecordsDropped;
}

int64_t HostSensorService::countQueuedLocked() const {
    int64_t bytes = 0;
    for (const Connection* connection : mConnections) bytes += connection->queuedBytes();
    return bytes;
}

int64_t HostSensorService::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mLock);
    return countQueuedLocked();
}

int64_t HostSensorService::queuedBytes(std::chrono::steady_clock::duration maxAge) const {
    std::lock_guard<std::mutex> lock(mLock);
    const auto now = std::chrono::steady_clock::now();
    // The age is measured under the lock, so askers that waited for a fresh count share it. With a
    // maxAge of 100 ms, a count made 40 ms ago is returned and one made 150 ms ago is replaced.
    if (!mQueuedCountAt || now - *mQueuedCountAt > maxAge) {
        mQueuedCount = countQueuedLocked();
        mQueuedCountAt = now;
    }
    return mQueuedCount;
}

// The connection objects live on with their clients. Later calls on them still work, but their
// sends fail quietly because the service's end is gone.
int HostSensorService::hangUpAll() {
    std::lock_guard<std::mutex> lock(mLock);
    const int count = static_cast<int>(mConnections.size());
    for (Connection* connection : mConnections) connection->hangUp();
    mConnections.clear();
    return count;
}

int HostSensorService::hangUpChannels(const std::function<bool(int id)>& pick, bool sendLevelFirst,
                                      const std::function<void(int clientFd)>& afterHangUp) {
    std::lock_guard<std::mutex> lock(mLock);
    int count = 0;
    // The level is 0 lux if none was published yet, and the record carries handle 1 whatever the
    // connection has enabled.
    const ASensorEvent event = makeEventLocked(1, mCurrentLevel.value_or(0.0f));
    for (auto it = mConnections.begin(); it != mConnections.end();) {
        Connection* connection = *it;
        if (!pick(connection->id())) {
            ++it;
            continue;
        }
        // The record must go out before the hang-up, which closes the descriptor it is written to.
        // The reader can still read what was queued before it sees the end.
        if (sendLevelFirst) connection->sendOther(event);
        connection->hangUp();
        // The client's end stays open while the connection is listed: its destructor waits
        // for mLock before it closes that end.
        afterHangUp(connection->clientFd());
        ++count;
        // Erasing returns the next position, so the loop does not advance by itself here and no
        // neighbour is skipped.
        it = mConnections.erase(it);
    }
    return count;
}

int HostSensorService::connectionRequests() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mConnectionRequests;
}

int HostSensorService::liveConnections() const {
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<int>(mConnections.size());
}

int HostSensorService::enabledConnections() const {
    std::lock_guard<std::mutex> lock(mLock);
    int count = 0;
    for (const Connection* connection : mConnections) {
        // Sensors of any type count here, and a connection with several enabled counts once.
        if (connection->anyEnabled()) ++count;
    }
    return count;
}

std::optional<float> HostSensorService::currentLevel() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mCurrentLevel;
}

}  // namespace alshost
