#include "wire/Wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

using android::Sensor;

namespace alswire {

namespace {

constexpr int kDefaultTimeoutMs = 2000;
constexpr int kMaxTimeoutMs = 60000;

std::string cut(const char* text, size_t size, size_t limit) {
    return std::string(text, std::min(size, limit));
}

bool expectType(const Message& m, uint16_t type) { return m.header.type == type; }

}  // namespace

Frame decodeFrame(const uint8_t* data, size_t size, Message* out) {
    if (size < kHeaderSize) return Frame::kTooShort;
    Header h;
    std::memcpy(&h.magic, data, 4);
    std::memcpy(&h.version, data + 4, 2);
    std::memcpy(&h.type, data + 6, 2);
    std::memcpy(&h.serial, data + 8, 4);
    std::memcpy(&h.length, data + 12, 4);
    if (h.magic != kMagic) return Frame::kBadMagic;
    if (h.length != size - kHeaderSize) return Frame::kBadLength;
    out->header = h;
    out->payload = data + kHeaderSize;
    out->length = h.length;
    return Frame::kOk;
}

const char* frameError(Frame frame) {
    switch (frame) {
        case Frame::kOk:
            return "no error";
        case Frame::kTooShort:
            return "shorter than a header";
        case Frame::kBadMagic:
            return "wrong magic";
        case Frame::kBadLength:
            return "length field does not match the message";
    }
    return "unknown";
}

Writer::Writer(uint16_t type, uint32_t serial, uint16_t version) {
    mBytes.reserve(64);
    u32(kMagic).u16(version).u16(type).u32(serial).u32(0);
}

Writer& Writer::raw(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    mBytes.insert(mBytes.end(), bytes, bytes + size);
    return *this;
}

std::vector<uint8_t> Writer::finish() {
    const uint32_t length = static_cast<uint32_t>(mBytes.size() - kHeaderSize);
    std::memcpy(mBytes.data() + 12, &length, sizeof(length));
    return std::move(mBytes);
}

bool Reader::raw(void* out, size_t size) {
    if (size > left()) return false;
    std::memcpy(out, mData + mOffset, size);
    mOffset += size;
    return true;
}

bool Reader::text(size_t size, std::string* out) {
    if (size > left()) return false;
    out->assign(reinterpret_cast<const char*>(mData + mOffset), size);
    mOffset += size;
    return true;
}

// ---- requests ----

std::vector<uint8_t> encodeHello(uint32_t serial) { return Writer(kHello, serial).finish(); }

std::vector<uint8_t> encodeNamed(uint16_t type, uint32_t serial, const std::string& package) {
    const std::string name = cut(package.data(), package.size(), kMaxPackageLength);
    return Writer(type, serial).raw(name.data(), name.size()).finish();
}

std::vector<uint8_t> encodeEnable(uint32_t serial, const EnableRequest& r) {
    return Writer(kEnable, serial)
            .u32(r.connection)
            .i32(r.handle)
            .u32(r.enabled)
            .u32(r.reserved)
            .i64(r.periodNs)
            .finish();
}

std::vector<uint8_t> encodeSetRate(uint32_t serial, const RateRequest& r) {
    return Writer(kSetRate, serial).u32(r.connection).i32(r.handle).i64(r.periodNs).finish();
}

std::vector<uint8_t> encodeAck(uint32_t serial, const AckRequest& r) {
    return Writer(kAck, serial)
            .u32(r.connection)
            .u32(r.count)
            .i32(r.handle)
            .u32(r.reserved)
            .finish();
}

int decodeNamed(const Message& m, std::string* package) {
    if (m.length > kMaxPackageLength) return kBadMessage;
    Reader in(m);
    return in.text(m.length, package) ? kOk : kBadMessage;
}

int decodeEnable(const Message& m, EnableRequest* out) {
    Reader in(m);
    EnableRequest r;
    if (m.length != 24 || !in.u32(&r.connection) || !in.i32(&r.handle) || !in.u32(&r.enabled) ||
        !in.u32(&r.reserved) || !in.i64(&r.periodNs)) {
        return kBadMessage;
    }
    *out = r;
    return kOk;
}

int decodeSetRate(const Message& m, RateRequest* out) {
    Reader in(m);
    RateRequest r;
    if (m.length != 16 || !in.u32(&r.connection) || !in.i32(&r.handle) || !in.i64(&r.periodNs)) {
        return kBadMessage;
    }
    *out = r;
    return kOk;
}

int decodeAck(const Message& m, AckRequest* out) {
    Reader in(m);
    AckRequest r;
    if (m.length != 16 || !in.u32(&r.connection) || !in.u32(&r.count) || !in.i32(&r.handle) ||
        !in.u32(&r.reserved)) {
        return kBadMessage;
    }
    *out = r;
    return kOk;
}

// ---- replies ----

std::vector<uint8_t> encodeStatusReply(uint16_t requestType, uint32_t serial, int32_t status) {
    return Writer(static_cast<uint16_t>(requestType | kReplyBit), serial).i32(status).finish();
}

std::vector<uint8_t> encodeHelloReply(uint32_t serial, int32_t status) {
    return Writer(kHello | kReplyBit, serial).i32(status).u32(kVersion).finish();
}

std::vector<uint8_t> encodeSensorListReply(uint32_t serial, int32_t status,
                                           const android::Vector<Sensor>& sensors) {
    const uint32_t count =
            status == kOk ? static_cast<uint32_t>(std::min<size_t>(sensors.size(), kMaxSensors))
                          : 0;
    Writer out(kGetSensorList | kReplyBit, serial);
    out.i32(status).u32(count);
    for (uint32_t i = 0; i < count; ++i) {
        const Sensor& s = sensors[i];
        const std::string name = cut(s.getName().string(), s.getName().size(), kMaxNameLength);
        const std::string vendor =
                cut(s.getVendor().string(), s.getVendor().size(), kMaxNameLength);
        out.i32(s.getHandle())
                .i32(s.getType())
                .u32(s.isWakeUpSensor() ? 1u : 0u)
                .f32(s.getMaxValue())
                .f32(s.getResolution())
                .i32(s.getMinDelay())
                .u16(static_cast<uint16_t>(name.size()))
                .u16(static_cast<uint16_t>(vendor.size()))
                .raw(name.data(), name.size())
                .raw(vendor.data(), vendor.size());
    }
    return out.finish();
}

std::vector<uint8_t> encodeConnectionReply(uint32_t serial, int32_t status, uint32_t connection) {
    return Writer(kCreateConnection | kReplyBit, serial).i32(status).u32(connection).finish();
}

int decodeStatus(const Message& m, int32_t* status) {
    Reader in(m);
    return in.i32(status) ? kOk : kBadMessage;
}

int decodeHelloReply(const Message& m, int32_t* status, uint32_t* version) {
    Reader in(m);
    if (!expectType(m, kHello | kReplyBit) || m.length != 8 || !in.i32(status) ||
        !in.u32(version)) {
        return kBadMessage;
    }
    return kOk;
}

int decodeSensorListReply(const Message& m, int32_t* status, android::Vector<Sensor>* sensors) {
    Reader in(m);
    int32_t st = 0;
    uint32_t count = 0;
    if (!expectType(m, kGetSensorList | kReplyBit) || !in.i32(&st) || !in.u32(&count) ||
        count > kMaxSensors || (st != kOk && count != 0)) {
        return kBadMessage;
    }
    android::Vector<Sensor> list;
    for (uint32_t i = 0; i < count; ++i) {
        Sensor::Description d;
        uint32_t flags = 0;
        uint16_t nameLength = 0, vendorLength = 0;
        std::string name, vendor;
        if (!in.i32(&d.handle) || !in.i32(&d.type) || !in.u32(&flags) || flags > 1 ||
            !in.f32(&d.maxRange) || !in.f32(&d.resolution) || !in.i32(&d.minDelayUs) ||
            !in.u16(&nameLength) || !in.u16(&vendorLength) || nameLength > kMaxNameLength ||
            vendorLength > kMaxNameLength || !in.text(nameLength, &name) ||
            !in.text(vendorLength, &vendor)) {
            return kBadMessage;
        }
        // Names are text: a NUL inside would cut them short on the client's side.
        if (name.find('\0') != std::string::npos || vendor.find('\0') != std::string::npos) {
            return kBadMessage;
        }
        d.wakeUp = flags != 0;
        d.name = name.c_str();
        d.vendor = vendor.c_str();
        list.add(Sensor(d));
    }
    if (in.left() != 0) return kBadMessage;
    *status = st;
    *sensors = list;
    return kOk;
}

int decodeConnectionReply(const Message& m, int32_t* status, uint32_t* connection) {
    Reader in(m);
    if (!expectType(m, kCreateConnection | kReplyBit) || m.length != 8 || !in.i32(status) ||
        !in.u32(connection)) {
        return kBadMessage;
    }
    return kOk;
}

// ---- datagrams ----

int sendDatagram(int fd, const std::vector<uint8_t>& bytes, int passFd) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(control, 0, sizeof(control));
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size())) return 0;
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -errno : -EMSGSIZE;
    }
}

ssize_t receiveDatagram(int fd, uint8_t* buffer, size_t capacity, int* receivedFd) {
    size_t ignored = 0;
    return receiveDatagram(fd, buffer, capacity, receivedFd, &ignored);
}

ssize_t receiveDatagram(int fd, uint8_t* buffer, size_t capacity, int* receivedFd,
                        size_t* descriptors) {
    if (receivedFd != nullptr) *receivedFd = -1;
    *descriptors = 0;
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Room for a few descriptors, so that extra ones a peer attaches arrive and can be closed
    // instead of lingering in the socket.
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    if ((msg.msg_flags & MSG_CTRUNC) != 0) ++*descriptors;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        *descriptors += fds;
        for (size_t i = 0; i < fds; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (receivedFd != nullptr && *receivedFd < 0) {
                *receivedFd = received;
            } else {
                ::close(received);
            }
        }
    }
    return n;
}

// ---- where the service is ----

std::string serviceSocketPath() {
    const char* path = std::getenv("ALS_SENSOR_SERVICE");
    return path != nullptr ? path : kDefaultSocketPath;
}

int serviceTimeoutMs() {
    const char* text = std::getenv("ALS_SENSOR_SERVICE_TIMEOUT_MS");
    if (text == nullptr || *text == '\0') return kDefaultTimeoutMs;
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || ms < 1 || ms > kMaxTimeoutMs) return kDefaultTimeoutMs;
    return static_cast<int>(ms);
}

}  // namespace alswire
