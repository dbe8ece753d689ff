// The sensor service's socket protocol (PROTOCOL.md, beside this folder), shared by the client
// proxy and the daemon: framing, encoders, bounds-checked decoders and the datagram calls with
// descriptors.
#pragma once

#include <utils/Vector.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/api.h"
#include "sensor/Sensor.h"

namespace alswire {

// Every message starts with these, in host byte order (both ends share one machine).
constexpr uint32_t kMagic = 0x4F414C53;
constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 16;

enum Type : uint16_t {
    kHello = 1,
    kGetSensorList = 2,
    kCreateConnection = 3,
    kEnable = 4,
    kSetRate = 5,
    kAck = 6,
};
// A reply's type is its request's type with this bit set.
constexpr uint16_t kReplyBit = 0x8000;

// Limits both ends hold to.
constexpr size_t kMaxPackageLength = 256;  // bytes of a package name in a request
constexpr size_t kMaxRequestSize = kHeaderSize + kMaxPackageLength;
constexpr size_t kMaxNameLength = 128;  // bytes of a sensor's name or vendor
constexpr uint32_t kMaxSensors = 64;
constexpr size_t kSensorRecordFixedSize = 28;
constexpr size_t kMaxMessageSize = 32768;  // no valid message is larger
constexpr uint32_t kMaxAckCount = 256;
constexpr int64_t kMaxPeriodNs = int64_t{1000} * 1000000000;  // 1000 s
constexpr uint32_t kMaxConnectionsPerSession = 8;

// Status codes carried in replies: 0 or a negative Linux errno value.
enum Status : int32_t {
    kOk = 0,
    kNoEntry = -2,       // ENOENT: unknown sensor handle or connection id
    kBusy = -16,         // EBUSY: the session is over its request rate
    kNoDevice = -19,     // ENODEV: the service could not make a connection
    kBadField = -22,     // EINVAL: a field out of its range
    kTooMany = -24,      // EMFILE: the session holds kMaxConnectionsPerSession already
    kUnknownType = -38,  // ENOSYS: a request type this version does not know
    kNotGreeted = -71,   // EPROTO: a request before the hello, or a second hello
    kBadMessage = -74,   // EBADMSG: a payload of the wrong size for its type
    kBadVersion = -93,   // EPROTONOSUPPORT: the hello's version is not spoken here
};

struct Header {
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t type = 0;
    uint32_t serial = 0;
    uint32_t length = 0;  // payload bytes after the header
};

// A framed message; payload points into the buffer it was decoded from.
struct Message {
    Header header;
    const uint8_t* payload = nullptr;
    size_t length = 0;
};

enum class Frame { kOk, kTooShort, kBadMagic, kBadLength };

// Frames one datagram: the header must be whole, carry the magic, and its length must account
// for exactly the rest of the datagram. The version is left to the caller to judge.
ALS_PLATFORM_API Frame decodeFrame(const uint8_t* data, size_t size, Message* out);
ALS_PLATFORM_API const char* frameError(Frame frame);

// Appends fields in host order; finish() fills in the header's length.
class ALS_PLATFORM_API Writer {
public:
    Writer(uint16_t type, uint32_t serial, uint16_t version = kVersion);
    Writer& u16(uint16_t v) { return raw(&v, sizeof(v)); }
    Writer& u32(uint32_t v) { return raw(&v, sizeof(v)); }
    Writer& i32(int32_t v) { return raw(&v, sizeof(v)); }
    Writer& i64(int64_t v) { return raw(&v, sizeof(v)); }
    Writer& f32(float v) { return raw(&v, sizeof(v)); }
    Writer& raw(const void* data, size_t size);
    std::vector<uint8_t> finish();

private:
    std::vector<uint8_t> mBytes;
};

// Reads fields in host order; every read fails, leaving the output alone, past the end.
class ALS_PLATFORM_API Reader {
public:
    Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    explicit Reader(const Message& message) : Reader(message.payload, message.length) {}
    bool u16(uint16_t* v) { return raw(v, sizeof(*v)); }
    bool u32(uint32_t* v) { return raw(v, sizeof(*v)); }
    bool i32(int32_t* v) { return raw(v, sizeof(*v)); }
    bool i64(int64_t* v) { return raw(v, sizeof(*v)); }
    bool f32(float* v) { return raw(v, sizeof(*v)); }
    bool raw(void* out, size_t size);
    bool text(size_t size, std::string* out);
    size_t left() const { return mSize - mOffset; }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mOffset = 0;
};

// ---- requests ----

struct EnableRequest {
    uint32_t connection = 0;
    int32_t handle = 0;
    uint32_t enabled = 0;
    uint32_t reserved = 0;
    int64_t periodNs = 0;
};

struct RateRequest {
    uint32_t connection = 0;
    int32_t handle = 0;
    int64_t periodNs = 0;
};

struct AckRequest {
    uint32_t connection = 0;
    uint32_t count = 0;
    int32_t handle = 0;
    uint32_t reserved = 0;
};

ALS_PLATFORM_API std::vector<uint8_t> encodeHello(uint32_t serial);
// kGetSensorList and kCreateConnection: the package name, cut to kMaxPackageLength.
ALS_PLATFORM_API std::vector<uint8_t> encodeNamed(uint16_t type, uint32_t serial,
                                                  const std::string& package);
ALS_PLATFORM_API std::vector<uint8_t> encodeEnable(uint32_t serial, const EnableRequest& r);
ALS_PLATFORM_API std::vector<uint8_t> encodeSetRate(uint32_t serial, const RateRequest& r);
ALS_PLATFORM_API std::vector<uint8_t> encodeAck(uint32_t serial, const AckRequest& r);

// Payload decoders: kOk, or kBadMessage when the payload is not of the type's size.
ALS_PLATFORM_API int decodeNamed(const Message& m, std::string* package);
ALS_PLATFORM_API int decodeEnable(const Message& m, EnableRequest* out);
ALS_PLATFORM_API int decodeSetRate(const Message& m, RateRequest* out);
ALS_PLATFORM_API int decodeAck(const Message& m, AckRequest* out);

// ---- replies ----

ALS_PLATFORM_API std::vector<uint8_t> encodeStatusReply(uint16_t requestType, uint32_t serial,
                                                        int32_t status);
ALS_PLATFORM_API std::vector<uint8_t> encodeHelloReply(uint32_t serial, int32_t status);
// Sensors past kMaxSensors are left out, names and vendors cut to kMaxNameLength.
ALS_PLATFORM_API std::vector<uint8_t> encodeSensorListReply(
        uint32_t serial, int32_t status, const android::Vector<android::Sensor>& sensors);
ALS_PLATFORM_API std::vector<uint8_t> encodeConnectionReply(uint32_t serial, int32_t status,
                                                            uint32_t connection);

// kOk with the fields, or kBadMessage for a payload that breaks the format or its limits.
ALS_PLATFORM_API int decodeStatus(const Message& m, int32_t* status);
ALS_PLATFORM_API int decodeHelloReply(const Message& m, int32_t* status, uint32_t* version);
ALS_PLATFORM_API int decodeSensorListReply(const Message& m, int32_t* status,
                                           android::Vector<android::Sensor>* sensors);
ALS_PLATFORM_API int decodeConnectionReply(const Message& m, int32_t* status, uint32_t* connection);

// ---- datagrams ----

// Sends one datagram without blocking, with `passFd` attached when it is >= 0. 0, or -errno.
ALS_PLATFORM_API int sendDatagram(int fd, const std::vector<uint8_t>& bytes, int passFd = -1);

// Receives one datagram without blocking into `buffer` (of `capacity` bytes). Returns its full
// size (larger than `capacity` when it was cut), 0 when the peer has closed, or -errno. At most
// one received descriptor is kept, in *receivedFd (or -1); any other is closed here, and so is
// every one when receivedFd is null.
ALS_PLATFORM_API ssize_t receiveDatagram(int fd, uint8_t* buffer, size_t capacity, int* receivedFd);
// The same, and *descriptors says how many descriptors came with it, the kept one included
// (more than the kernel could hand over counts as one more than it did).
ALS_PLATFORM_API ssize_t receiveDatagram(int fd, uint8_t* buffer, size_t capacity, int* receivedFd,
                                         size_t* descriptors);

// ---- where the service is ----

// ALS_SENSOR_SERVICE, else the default path. An empty value means no socket at all.
ALS_PLATFORM_API std::string serviceSocketPath();
constexpr const char kDefaultSocketPath[] = "/run/orel-als/sensorservice";
// ALS_SENSOR_SERVICE_TIMEOUT_MS (1 to 60000), else 2000: the deadline of every request.
ALS_PLATFORM_API int serviceTimeoutMs();

}  // namespace alswire
