// Replies of any bytes through the client's decoders: the hello reply, the sensor list reply
// and the connection reply, as the proxy takes them from the service's socket.
//
// Each decoder accepts exactly what a reader written here from src/wire/PROTOCOL.md's layout
// accepts, leaves its outputs alone when it refuses, and what it accepts re-encodes to the same
// bytes. A decoded list never has more than 64 records, nor a name or vendor over 128 bytes or with
// a NUL in it. Sensor lists built from the input go through the encoder and come back as the
// encoder promises: at most 64 records, names and vendors cut to 128 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "WireBytes.h"
#include "wire/Wire.h"

namespace {

using wirefuzz::Bytes;
using wirefuzz::withVersion1;

template <typename T>
bool take(const uint8_t* data, size_t size, size_t* at, T* out) {
    if (size - *at < sizeof(T)) return false;
    std::memcpy(out, data + *at, sizeof(T));
    *at += sizeof(T);
    return true;
}

// The sensor list payload as PROTOCOL.md lays it out: true when it is well formed.
bool listIsValid(const uint8_t* p, size_t size) {
    size_t at = 0;
    int32_t status = 0;
    uint32_t count = 0;
    if (!take(p, size, &at, &status) || !take(p, size, &at, &count)) return false;
    if (count > 64 || (status != 0 && count != 0)) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t flags = 0;
        uint16_t name = 0, vendor = 0;
        if (size - at < 28) return false;
        std::memcpy(&flags, p + at + 8, 4);
        std::memcpy(&name, p + at + 24, 2);
        std::memcpy(&vendor, p + at + 26, 2);
        at += 28;
        if ((flags & ~1u) != 0 || name > 128 || vendor > 128) return false;
        if (size - at < size_t{name} + vendor) return false;
        if (std::memchr(p + at, 0, size_t{name} + vendor) != nullptr) return false;
        at += size_t{name} + vendor;
    }
    return at == size;
}

void checkDecoders(const uint8_t* data, size_t size) {
    alswire::Message m;
    if (alswire::decodeFrame(data, size, &m) != alswire::Frame::kOk) return;
    const uint16_t type = m.header.type;
    const uint32_t serial = m.header.serial;
    const Bytes asEncoded = withVersion1(data, size);
    int32_t first = 0;
    if (m.length >= 4) std::memcpy(&first, m.payload, 4);
    uint32_t second = 0;
    if (m.length >= 8) std::memcpy(&second, m.payload + 4, 4);

    int32_t status = 99;
    const int plain = alswire::decodeStatus(m, &status);
    if ((plain == alswire::kOk) != (m.length >= 4)) std::abort();
    if (plain == alswire::kOk ? status != first : (plain != alswire::kBadMessage || status != 99)) {
        std::abort();
    }

    const bool eight = m.length == 8;
    status = 99;
    uint32_t version = 99;
    const int hello = alswire::decodeHelloReply(m, &status, &version);
    if ((hello == alswire::kOk) != (eight && type == (alswire::kHello | alswire::kReplyBit))) {
        std::abort();
    }
    if (hello == alswire::kOk) {
        if (status != first || version != second) std::abort();
        // The encoder always writes its own version.
        if (version == alswire::kVersion &&
            alswire::encodeHelloReply(serial, status) != asEncoded) {
            std::abort();
        }
    } else if (hello != alswire::kBadMessage) {
        std::abort();
    }

    status = 99;
    uint32_t connection = 99;
    const int made = alswire::decodeConnectionReply(m, &status, &connection);
    if ((made == alswire::kOk) !=
        (eight && type == (alswire::kCreateConnection | alswire::kReplyBit))) {
        std::abort();
    }
    if (made == alswire::kOk) {
        if (status != first || connection != second ||
            alswire::encodeConnectionReply(serial, status, connection) != asEncoded) {
            std::abort();
        }
    } else if (made != alswire::kBadMessage || status != 99 || connection != 99) {
        std::abort();
    }

    status = 99;
    android::Vector<android::Sensor> list;
    list.add(android::Sensor());
    const int listed = alswire::decodeSensorListReply(m, &status, &list);
    const bool valid = type == (alswire::kGetSensorList | alswire::kReplyBit) &&
                       listIsValid(m.payload, m.length);
    if ((listed == alswire::kOk) != valid) std::abort();
    if (listed != alswire::kOk) {
        if (listed != alswire::kBadMessage || status != 99 || list.size() != 1) std::abort();
        return;
    }
    if (list.size() > alswire::kMaxSensors || status != first || (status != 0 && !list.empty())) {
        std::abort();
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const android::Sensor& s = list[i];
        if (s.getName().size() > alswire::kMaxNameLength ||
            s.getVendor().size() > alswire::kMaxNameLength ||
            std::strlen(s.getName().string()) != s.getName().size() ||
            std::strlen(s.getVendor().string()) != s.getVendor().size()) {
            std::abort();
        }
    }
    if (alswire::encodeSensorListReply(serial, status, list) != asEncoded) std::abort();
}

// A list the service could hold, built from the input: names and vendors of any length (no
// NUL: they are C strings), possibly more sensors than a reply carries.
void checkEncoder(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const size_t count = data[0] % 80;
    const int32_t status = data[1] & 1 ? alswire::kNoDevice : alswire::kOk;
    std::vector<std::string> texts;
    size_t at = 2;
    for (size_t i = 0; i < 2 * count; ++i) {
        std::string t;
        // Lengths reach past the limit, from the input's bytes cycled.
        const size_t length = at < size ? data[at] : i * 37 % 200;
        for (size_t k = 0; k < length; ++k) {
            const uint8_t c = data[(at + 1 + k) % size];
            t.push_back(static_cast<char>(c == 0 ? 'z' : c));
        }
        at += 1 + length;
        texts.push_back(std::move(t));
    }
    android::Vector<android::Sensor> sensors;
    for (size_t i = 0; i < count; ++i) {
        android::Sensor::Description d;
        d.name = texts[2 * i].c_str();
        d.vendor = texts[2 * i + 1].c_str();
        d.handle = static_cast<int32_t>(i * 2654435761u);
        d.type = static_cast<int32_t>(data[i % size]) - 100;
        d.wakeUp = (data[(i + 1) % size] & 1) != 0;
        d.maxRange = static_cast<float>(data[(i + 2) % size]) / 3.0f;
        d.resolution = -static_cast<float>(i);
        d.minDelayUs = static_cast<int32_t>(i) - 5;
        sensors.add(android::Sensor(d));
    }
    const uint32_t serial = static_cast<uint32_t>(size * 40503u);
    const Bytes bytes = alswire::encodeSensorListReply(serial, status, sensors);
    if (bytes.size() > alswire::kMaxMessageSize) std::abort();
    alswire::Message m;
    int32_t decodedStatus = 99;
    android::Vector<android::Sensor> decoded;
    if (alswire::decodeFrame(bytes.data(), bytes.size(), &m) != alswire::Frame::kOk ||
        m.header.serial != serial ||
        alswire::decodeSensorListReply(m, &decodedStatus, &decoded) != alswire::kOk ||
        decodedStatus != status) {
        std::abort();
    }
    const size_t expected = status != alswire::kOk ? 0 : count < 64 ? count : 64;
    if (decoded.size() != expected) std::abort();
    for (size_t i = 0; i < expected; ++i) {
        const android::Sensor& a = sensors[i];
        const android::Sensor& b = decoded[i];
        if (std::string(b.getName().string()) != texts[2 * i].substr(0, 128) ||
            std::string(b.getVendor().string()) != texts[2 * i + 1].substr(0, 128) ||
            a.getHandle() != b.getHandle() || a.getType() != b.getType() ||
            a.isWakeUpSensor() != b.isWakeUpSensor() || a.getMaxValue() != b.getMaxValue() ||
            a.getResolution() != b.getResolution() || a.getMinDelay() != b.getMinDelay()) {
            std::abort();
        }
    }

    int32_t st = 0;
    uint32_t value = 0;
    const Bytes hello = alswire::encodeHelloReply(serial, status);
    if (alswire::decodeFrame(hello.data(), hello.size(), &m) != alswire::Frame::kOk ||
        alswire::decodeHelloReply(m, &st, &value) != alswire::kOk || st != status ||
        value != alswire::kVersion) {
        std::abort();
    }
    const Bytes made = alswire::encodeConnectionReply(serial, status, serial ^ 5u);
    if (alswire::decodeFrame(made.data(), made.size(), &m) != alswire::Frame::kOk ||
        alswire::decodeConnectionReply(m, &st, &value) != alswire::kOk || st != status ||
        value != (serial ^ 5u)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkDecoders(data, size);
    checkEncoder(data, size);
    return 0;
}
