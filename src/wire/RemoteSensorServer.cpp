#include "RemoteSensorServer.h"

#include <android/log.h>
#include <utils/Errors.h>
#include <utils/String8.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RemoteServices.h"
#include "seams/sleep.h"
#include "sensor/ISensorServer.h"
#include "wire/Wire.h"

#define WIRE_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, "Sensors", __VA_ARGS__)
#define WIRE_LOGW(...) __android_log_print(ANDROID_LOG_WARN, "Sensors", __VA_ARGS__)

namespace android {

namespace {

using Clock = std::chrono::steady_clock;

// A service that is full is waited for as a lookup waits for a service that is not there:
// this many tries, this far apart.
constexpr int kFullAttempts = 400;
constexpr uint32_t kFullWaitUs = 250000;
// Whether this process has said that the service is full since it last opened a session.
std::atomic<bool> sSaidFull{false};

// One session socket to the service. Every exchange ends by its deadline: a service that
// stops answering costs a caller at most that long.
class Session {
public:
    Session(std::string path, int timeoutMs) : mPath(std::move(path)), mTimeoutMs(timeoutMs) {}
    ~Session() {
        if (mFd >= 0) ::close(mFd);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects and says hello: 0 once greeted; NAME_NOT_FOUND when nobody is there; -EBUSY
    // when the service is full for now; another negative value when someone is there but no
    // session came of it.
    int open();
    // Sends `request` and waits for the reply to it, framed into *reply (valid until the next
    // exchange). A descriptor that comes with the reply goes to *receivedFd when given, and is
    // closed otherwise. 0, or negative when the service is to be taken as dead.
    int call(const std::vector<uint8_t>& request, alswire::Message* reply,
             int* receivedFd = nullptr);
    // Sends without waiting: 0, -EAGAIN when the socket has no room (the message is dropped),
    // or another negative value when the session is gone.
    int post(const std::vector<uint8_t>& request) const;
    uint32_t nextSerial() { return ++mSerial; }
    const std::string& path() const { return mPath; }

private:
    int waitFor(short events, Clock::time_point deadline) const;
    // Waits for the reply to `request` until `deadline`, as call() does. While `opening`, the
    // answer of a full service (a hello reply of serial 0 with status EBUSY) gives -EBUSY.
    int receiveReply(const std::vector<uint8_t>& request, Clock::time_point deadline,
                     alswire::Message* reply, int* receivedFd, bool opening);

    const std::string mPath;
    const int mTimeoutMs;
    int mFd = -1;
    uint32_t mSerial = 0;
    std::vector<uint8_t> mBuffer;
};

int Session::open() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (mPath.empty() || mPath.size() >= sizeof(address.sun_path)) return NAME_NOT_FOUND;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);
    mFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mFd < 0) return -errno;
    int rc;
    do {
        rc = ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    // No file, nobody listening, a full backlog: all mean the service is not there now, and
    // the caller's own retries are what wait for it.
    if (rc != 0) {
        // A socket this process may not open does not pass by itself as those do: said once,
        // so that a client outside the socket's group does not wait in silence.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            static std::atomic<bool> sSaid{false};
            if (!sSaid.exchange(true)) {
                WIRE_LOGE(
                        "no permission to connect to the sensor service at %s (%s); "
                        "members of its socket's group may connect",
                        mPath.c_str(), std::strerror(error));
            }
        }
        return NAME_NOT_FOUND;
    }

    const std::vector<uint8_t> hello = alswire::encodeHello(nextSerial());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mTimeoutMs);
    int sent = waitFor(POLLOUT, deadline);
    if (sent == 0) sent = alswire::sendDatagram(mFd, hello);
    // A full service answers at once and closes without reading: its answer may be waiting
    // even when the hello found the session closed already.
    alswire::Message reply;
    rc = receiveReply(hello, deadline, &reply, nullptr, true);
    if (rc == -EBUSY) {
        if (!sSaidFull.exchange(true)) {
            WIRE_LOGW("sensor service at %s is full; waiting for a place", mPath.c_str());
        }
        return rc;
    }
    if (rc != 0) return sent != 0 ? sent : rc;
    int32_t status = 0;
    uint32_t version = 0;
    if (alswire::decodeHelloReply(reply, &status, &version) != alswire::kOk) {
        WIRE_LOGE("sensor service at %s sent a malformed hello reply", mPath.c_str());
        return -EBADMSG;
    }
    if (status == alswire::kBadVersion || version != alswire::kVersion) {
        WIRE_LOGE("sensor service at %s speaks protocol version %u; this client speaks %u",
                  mPath.c_str(), version, alswire::kVersion);
        return -EPROTONOSUPPORT;
    }
    if (status != alswire::kOk) {
        WIRE_LOGE("sensor service at %s refused the hello (%d)", mPath.c_str(), status);
        return status;
    }
    sSaidFull.store(false);
    return 0;
}

int Session::waitFor(short events, Clock::time_point deadline) const {
    for (;;) {
        const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
        pollfd p{mFd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) {
            // A hang-up with input still waiting is read first; the read then sees the end.
            if ((p.revents & events) != 0) return 0;
            return -EPIPE;
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -errno;
        return -ETIMEDOUT;
    }
}

int Session::call(const std::vector<uint8_t>& request, alswire::Message* reply, int* receivedFd) {
    if (receivedFd != nullptr) *receivedFd = -1;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(mTimeoutMs);
    int rc = waitFor(POLLOUT, deadline);
    if (rc == 0) rc = alswire::sendDatagram(mFd, request);
    if (rc == 0) return receiveReply(request, deadline, reply, receivedFd, false);
    if (rc == -ETIMEDOUT) {
        WIRE_LOGE("sensor service at %s did not answer within %d ms; taken as dead", mPath.c_str(),
                  mTimeoutMs);
    }
    return rc;
}

int Session::receiveReply(const std::vector<uint8_t>& request, Clock::time_point deadline,
                          alswire::Message* reply, int* receivedFd, bool opening) {
    if (receivedFd != nullptr) *receivedFd = -1;
    // The reply must answer this very request: its type and serial.
    uint16_t type = 0;
    uint32_t serial = 0;
    std::memcpy(&type, request.data() + 6, sizeof(type));
    std::memcpy(&serial, request.data() + 8, sizeof(serial));

    int rc = 0;
    while (rc == 0) {
        rc = waitFor(POLLIN, deadline);
        if (rc != 0) break;
        mBuffer.resize(alswire::kMaxMessageSize);
        int fd = -1;
        const ssize_t n = alswire::receiveDatagram(mFd, mBuffer.data(), mBuffer.size(),
                                                   receivedFd != nullptr ? &fd : nullptr);
        // A service that closed the session with a request of ours unread leaves this error
        // first; what it sent before the close comes after it.
        if (n == -EAGAIN || n == -EWOULDBLOCK || n == -ECONNRESET) continue;
        if (n <= 0) {
            rc = n == 0 ? -EPIPE : static_cast<int>(n);
            break;
        }
        const char* fault = nullptr;
        alswire::Frame frame = alswire::Frame::kOk;
        int32_t status = 0;
        uint32_t version = 0;
        if (static_cast<size_t>(n) > mBuffer.size()) {
            fault = "a reply larger than any valid one";
        } else if ((frame = alswire::decodeFrame(mBuffer.data(), static_cast<size_t>(n), reply)) !=
                   alswire::Frame::kOk) {
            fault = alswire::frameError(frame);
        } else if (opening && reply->header.version == alswire::kVersion &&
                   reply->header.serial == 0 &&
                   alswire::decodeHelloReply(*reply, &status, &version) == alswire::kOk &&
                   status == alswire::kBusy) {
            if (fd >= 0) ::close(fd);
            return -EBUSY;
        } else if (reply->header.version != alswire::kVersion &&
                   reply->header.type == (alswire::kHello | alswire::kReplyBit)) {
            WIRE_LOGE("sensor service at %s speaks protocol version %u; this client speaks %u",
                      mPath.c_str(), reply->header.version, alswire::kVersion);
            if (fd >= 0) ::close(fd);
            return -EPROTONOSUPPORT;
        } else if (reply->header.version != alswire::kVersion) {
            fault = "a reply of another protocol version";
        } else if (reply->header.type != (type | alswire::kReplyBit) ||
                   reply->header.serial != serial) {
            fault = "a reply to another request";
        }
        if (fault != nullptr) {
            WIRE_LOGE("sensor service at %s sent %s; taken as dead", mPath.c_str(), fault);
            if (fd >= 0) ::close(fd);
            return -EBADMSG;
        }
        if (receivedFd != nullptr) *receivedFd = fd;
        return 0;
    }
    if (rc == -ETIMEDOUT) {
        WIRE_LOGE("sensor service at %s did not answer within %d ms; taken as dead", mPath.c_str(),
                  mTimeoutMs);
    }
    return rc;
}

int Session::post(const std::vector<uint8_t>& request) const {
    return alswire::sendDatagram(mFd, request);
}

// An event connection whose calls are requests on its own session.
class RemoteEventConnection : public ISensorEventConnection {
public:
    RemoteEventConnection(std::unique_ptr<Session> session, int channelFd, uint32_t id)
        : mSession(std::move(session)), mChannelFd(channelFd), mId(id) {}

    int getChannelFd() const override { return mChannelFd; }

    int enableDisable(int32_t handle, bool enabled, int64_t samplingPeriodNs) override {
        std::lock_guard<std::mutex> lock(mLock);
        alswire::EnableRequest r;
        r.connection = mId;
        r.handle = handle;
        r.enabled = enabled ? 1 : 0;
        r.periodNs = samplingPeriodNs;
        return requestLocked(alswire::encodeEnable(mSession->nextSerial(), r));
    }

    int setEventRate(int32_t handle, int64_t samplingPeriodNs) override {
        std::lock_guard<std::mutex> lock(mLock);
        alswire::RateRequest r;
        r.connection = mId;
        r.handle = handle;
        r.periodNs = samplingPeriodNs;
        return requestLocked(alswire::encodeSetRate(mSession->nextSerial(), r));
    }

    int acknowledge(const ASensorEvent* events, size_t count) override {
        if (mDead.load() || count == 0) return mDead.load() ? DEAD_OBJECT : 0;
        alswire::AckRequest r;
        r.connection = mId;
        r.count = static_cast<uint32_t>(std::min<size_t>(count, alswire::kMaxAckCount));
        r.handle = events[0].sensor;
        // Never waits: an acknowledgement the socket has no room for is dropped.
        const int rc = mSession->post(alswire::encodeAck(0, r));
        if (rc != 0 && rc != -EAGAIN && rc != -EWOULDBLOCK) markDead();
        return rc;
    }

protected:
    ~RemoteEventConnection() override { ::close(mChannelFd); }

private:
    int requestLocked(const std::vector<uint8_t>& request) {
        if (mDead.load()) return DEAD_OBJECT;
        alswire::Message reply;
        int32_t status = 0;
        if (mSession->call(request, &reply) != 0 ||
            alswire::decodeStatus(reply, &status) != alswire::kOk) {
            markDead();
            return DEAD_OBJECT;
        }
        return status;
    }

    // A session taken as dead carries no request any more, while the service may still hold
    // the channel open: its reader would wait for ever on a connection that goes nowhere.
    // The channel is shut down at this end instead, which its reader sees as a hang-up, as
    // when the service closes it, and which tells the service that the channel is gone.
    void markDead() {
        if (mDead.exchange(true)) return;
        ::shutdown(mChannelFd, SHUT_RDWR);
    }

    std::mutex mLock;  // one request at a time on the session
    const std::unique_ptr<Session> mSession;
    const int mChannelFd;
    const uint32_t mId;
    std::atomic<bool> mDead{false};
};

class RemoteSensorServer : public ISensorServer {
public:
    RemoteSensorServer(std::unique_ptr<Session> session, int timeoutMs)
        : mSession(std::move(session)), mTimeoutMs(timeoutMs) {}

    Vector<Sensor> getSensorList(const String16& opPackageName) override {
        std::lock_guard<std::mutex> lock(mLock);
        Vector<Sensor> list;
        if (mDead.load()) return list;
        alswire::Message reply;
        int32_t status = 0;
        const std::string package = String8(opPackageName).string();
        if (mSession->call(
                    alswire::encodeNamed(alswire::kGetSensorList, mSession->nextSerial(), package),
                    &reply) != 0) {
            mDead.store(true);
            return list;
        }
        if (alswire::decodeSensorListReply(reply, &status, &list) != alswire::kOk) {
            WIRE_LOGE("sensor service at %s sent a malformed sensor list; taken as dead",
                      mSession->path().c_str());
            mDead.store(true);
            return Vector<Sensor>();
        }
        return list;
    }

    sp<ISensorEventConnection> createSensorEventConnection(const String16& opPackageName) override {
        if (mDead.load()) return nullptr;
        // Each connection has a session of its own, so a request that failed or missed its
        // deadline leaves only that session dead: the next request starts afresh, and the
        // caller, which keeps this proxy while it retries, meets a service that came back.
        auto session = std::make_unique<Session>(mSession->path(), mTimeoutMs);
        int rc = session->open();
        // A full service has no place for this connection yet. The caller takes a null
        // connection as a service that cannot make one and soon gives up, so the place is
        // waited for here, as a lookup waits for a service, and the caller is served once one
        // frees. The wait is this layer's own, not a retry the caller asked for: the calling
        // thread's owner may give it up (platform_set_give_up_check), and then gets null.
        for (int attempt = 1; rc == -EBUSY && attempt < kFullAttempts; ++attempt) {
            if (platform_usleep_unless_given_up(kFullWaitUs) != 0) return nullptr;
            session = std::make_unique<Session>(mSession->path(), mTimeoutMs);
            rc = session->open();
        }
        if (rc != 0) return nullptr;
        alswire::Message reply;
        int channelFd = -1;
        const std::string package = String8(opPackageName).string();
        if (session->call(alswire::encodeNamed(alswire::kCreateConnection, session->nextSerial(),
                                               package),
                          &reply, &channelFd) != 0) {
            return nullptr;
        }
        int32_t status = 0;
        uint32_t id = 0;
        const char* fault = nullptr;
        if (alswire::decodeConnectionReply(reply, &status, &id) != alswire::kOk) {
            fault = "a malformed connection reply";
        } else if (status != alswire::kOk) {
            // The service answered and could not make one: it is alive, just short of one.
            if (channelFd >= 0) ::close(channelFd);
            return nullptr;
        } else if (channelFd < 0) {
            fault = "a connection without its channel";
        } else if (!isSeqPacket(channelFd)) {
            fault = "a channel that is not a SOCK_SEQPACKET socket";
        }
        if (fault != nullptr) {
            WIRE_LOGE("sensor service at %s sent %s; taken as dead", mSession->path().c_str(),
                      fault);
            if (channelFd >= 0) ::close(channelFd);
            mDead.store(true);
            return nullptr;
        }
        return new RemoteEventConnection(std::move(session), channelFd, id);
    }

protected:
    ~RemoteSensorServer() override = default;

private:
    static bool isSeqPacket(int fd) {
        int type = 0;
        socklen_t length = sizeof(type);
        return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
    }

    std::mutex mLock;  // one list request at a time on the session
    const std::unique_ptr<Session> mSession;
    const int mTimeoutMs;
    std::atomic<bool> mDead{false};
};

}  // namespace

sp<RefBase> connectRemoteSensorServer() {
    const std::string path = alswire::serviceSocketPath();
    if (path.empty()) return nullptr;
    const int timeoutMs = alswire::serviceTimeoutMs();
    auto session = std::make_unique<Session>(path, timeoutMs);
    if (session->open() != 0) return nullptr;
    return sp<RefBase>(new RemoteSensorServer(std::move(session), timeoutMs));
}

// Lent to the service manager as the shared object is loaded.
[[maybe_unused]] const bool sConnectorLent =
        (setRemoteSensorServerConnector(&connectRemoteSensorServer), true);

}  // namespace android
