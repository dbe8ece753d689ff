// Requests of any bytes, first through the daemon's decoders and then through a running front end
// on one session, as a client process would send them.
//
// Decoders: the frame is accepted exactly when the header is whole, carries the magic and its
// length covers the rest; each payload decoder accepts exactly the sizes src/wire/PROTOCOL.md gives
// and re-encoding what it decoded gives the datagram back. Requests built from the input go through
// the encoders and decode to themselves.
//
// Front end (a real socket: its handling of a datagram is private to its thread): every request
// other than an acknowledgement gets exactly one reply, in order, with its serial and its type
// with the reply bit, that the client's decoders accept; a connection reply brings a descriptor
// exactly when its status is 0; an acknowledgement gets none; a datagram that cannot be framed,
// is too large, comes before the hello or, after it, has another version closes the session.
//
// Input: [flags byte: bit 0 sends the hello first] then repeated [u16 size][datagram bytes], at
// most 16 datagrams.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "WireBytes.h"
#include "wire/Wire.h"

namespace {

using wirefuzz::Bytes;
using wirefuzz::withVersion1;

constexpr uint32_t kPingSerial = 0xfffffff0;
constexpr int kReplyWaitMs = 5000;  // a missing reply is a hang, not a slow machine
constexpr int32_t kOverRate = -16;  // EBUSY, for a session over its request rate

template <typename T>
T field(const uint8_t* data, size_t offset) {
    T v;
    std::memcpy(&v, data + offset, sizeof(v));
    return v;
}

void checkDecoders(const uint8_t* data, size_t size) {
    alswire::Message m;
    const alswire::Frame frame = alswire::decodeFrame(data, size, &m);
    const bool frames = size >= alswire::kHeaderSize &&
                        field<uint32_t>(data, 0) == alswire::kMagic &&
                        field<uint32_t>(data, 12) == size - alswire::kHeaderSize;
    if ((frame == alswire::Frame::kOk) != frames) std::abort();
    if (std::strlen(alswire::frameError(frame)) == 0) std::abort();
    if (!frames) return;
    if (m.payload != data + alswire::kHeaderSize || m.length != size - alswire::kHeaderSize ||
        m.header.version != field<uint16_t>(data, 4) || m.header.type != field<uint16_t>(data, 6) ||
        m.header.serial != field<uint32_t>(data, 8)) {
        std::abort();
    }
    const uint32_t serial = m.header.serial;
    const Bytes asEncoded = withVersion1(data, size);
    const auto sameAs = [&](uint16_t type, const Bytes& encoded) {
        Bytes expected = asEncoded;
        std::memcpy(expected.data() + 6, &type, sizeof(type));
        return encoded == expected;
    };

    if (m.length == 0 && !sameAs(alswire::kHello, alswire::encodeHello(serial))) std::abort();

    // Every decoder runs on every payload, whatever the type says: the front end picks one by
    // the type, and none may read past the payload.
    std::string package = "unchanged";
    const int named = alswire::decodeNamed(m, &package);
    if ((named == alswire::kOk) != (m.length <= alswire::kMaxPackageLength)) std::abort();
    if (named == alswire::kOk) {
        if (package.size() != m.length || std::memcmp(package.data(), m.payload, m.length) != 0 ||
            !sameAs(alswire::kGetSensorList,
                    alswire::encodeNamed(alswire::kGetSensorList, serial, package))) {
            std::abort();
        }
    } else if (named != alswire::kBadMessage || package != "unchanged") {
        std::abort();
    }

    alswire::EnableRequest enable;
    enable.connection = 77;
    const int enabled = alswire::decodeEnable(m, &enable);
    if ((enabled == alswire::kOk) != (m.length == 24)) std::abort();
    if (enabled == alswire::kOk) {
        if (!sameAs(alswire::kEnable, alswire::encodeEnable(serial, enable))) std::abort();
    } else if (enabled != alswire::kBadMessage || enable.connection != 77) {
        std::abort();
    }

    alswire::RateRequest rate;
    rate.connection = 77;
    const int rated = alswire::decodeSetRate(m, &rate);
    if ((rated == alswire::kOk) != (m.length == 16)) std::abort();
    if (rated == alswire::kOk) {
        if (!sameAs(alswire::kSetRate, alswire::encodeSetRate(serial, rate))) std::abort();
    } else if (rated != alswire::kBadMessage || rate.connection != 77) {
        std::abort();
    }

    alswire::AckRequest ack;
    ack.connection = 77;
    const int acked = alswire::decodeAck(m, &ack);
    if ((acked == alswire::kOk) != (m.length == 16)) std::abort();
    if (acked == alswire::kOk) {
        if (!sameAs(alswire::kAck, alswire::encodeAck(serial, ack))) std::abort();
    } else if (acked != alswire::kBadMessage || ack.connection != 77) {
        std::abort();
    }
}

// What the encoders make of fields taken from the input decodes to the same fields.
void checkRoundTrips(const uint8_t* data, size_t size) {
    uint8_t f[32] = {};
    std::memcpy(f, data, size < sizeof(f) ? size : sizeof(f));
    const uint32_t serial = field<uint32_t>(f, 0);
    alswire::Message m;

    const Bytes hello = alswire::encodeHello(serial);
    if (alswire::decodeFrame(hello.data(), hello.size(), &m) != alswire::Frame::kOk ||
        m.header.type != alswire::kHello || m.header.serial != serial || m.length != 0) {
        std::abort();
    }

    // The package is the input itself, possibly longer than the limit: it comes back cut.
    const std::string package(reinterpret_cast<const char*>(data), size);
    const uint16_t namedType = f[4] & 1 ? alswire::kCreateConnection : alswire::kGetSensorList;
    const Bytes named = alswire::encodeNamed(namedType, serial, package);
    std::string decoded;
    if (alswire::decodeFrame(named.data(), named.size(), &m) != alswire::Frame::kOk ||
        m.header.type != namedType || alswire::decodeNamed(m, &decoded) != alswire::kOk ||
        decoded != package.substr(0, alswire::kMaxPackageLength)) {
        std::abort();
    }

    alswire::EnableRequest e;
    e.connection = field<uint32_t>(f, 4);
    e.handle = field<int32_t>(f, 8);
    e.enabled = field<uint32_t>(f, 12);
    e.reserved = field<uint32_t>(f, 16);
    e.periodNs = field<int64_t>(f, 20);
    const Bytes enable = alswire::encodeEnable(serial, e);
    alswire::EnableRequest e2;
    if (enable.size() != alswire::kHeaderSize + 24 ||
        alswire::decodeFrame(enable.data(), enable.size(), &m) != alswire::Frame::kOk ||
        alswire::decodeEnable(m, &e2) != alswire::kOk || e2.connection != e.connection ||
        e2.handle != e.handle || e2.enabled != e.enabled || e2.reserved != e.reserved ||
        e2.periodNs != e.periodNs) {
        std::abort();
    }

    alswire::RateRequest r;
    r.connection = e.connection;
    r.handle = e.handle;
    r.periodNs = e.periodNs;
    const Bytes rate = alswire::encodeSetRate(serial, r);
    alswire::RateRequest r2;
    if (rate.size() != alswire::kHeaderSize + 16 ||
        alswire::decodeFrame(rate.data(), rate.size(), &m) != alswire::Frame::kOk ||
        alswire::decodeSetRate(m, &r2) != alswire::kOk || r2.connection != r.connection ||
        r2.handle != r.handle || r2.periodNs != r.periodNs) {
        std::abort();
    }

    alswire::AckRequest a;
    a.connection = e.connection;
    a.count = e.enabled;
    a.handle = e.handle;
    a.reserved = e.reserved;
    const Bytes ack = alswire::encodeAck(serial, a);
    alswire::AckRequest a2;
    if (ack.size() != alswire::kHeaderSize + 16 ||
        alswire::decodeFrame(ack.data(), ack.size(), &m) != alswire::Frame::kOk ||
        alswire::decodeAck(m, &a2) != alswire::kOk || a2.connection != a.connection ||
        a2.count != a.count || a2.handle != a.handle || a2.reserved != a.reserved) {
        std::abort();
    }
}

// ---- the front end ----

// The front end's last lines, shown when a reply does not come.
std::mutex gLogLock;
std::deque<std::string> gLog;

void keepLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(gLogLock);
    gLog.push_back(line);
    if (gLog.size() > 20) gLog.pop_front();
}

[[noreturn]] void hang(const char* what) {
    std::lock_guard<std::mutex> lock(gLogLock);
    std::fprintf(stderr, "%s; the front end's last lines:\n", what);
    for (const std::string& line : gLog) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

struct Service {
    android::sp<alshost::HostSensorService> host;
    alsd::FrontEnd* frontEnd = nullptr;
    std::string path;
};

Service& service() {
    static Service* s = [] {
        auto* made = new Service;
        char dir[] = "/tmp/fuzz-wire-XXXXXX";
        if (mkdtemp(dir) == nullptr) std::abort();
        made->path = std::string(dir) + "/sensorservice";
        // A name and a vendor longer than the limit, so that list replies carry cut ones.
        std::vector<android::Sensor> sensors = alshost::SensorLists::wakeUpLightFirst();
        const std::string longName(200, 'n');
        android::Sensor::Description d;
        d.name = longName.c_str();
        d.vendor = longName.c_str();
        d.handle = 9;
        d.type = android::SENSOR_TYPE_PROXIMITY;
        sensors.push_back(android::Sensor(d));
        made->host = new alshost::HostSensorService(sensors);
        // Held for the whole run; its thread serves every input's session.
        made->frontEnd = new alsd::FrontEnd(made->host, made->path, keepLine);
        std::string error;
        if (made->frontEnd->start(&error) != 0) std::abort();
        return made;
    }();
    return *s;
}

enum class Got { kReply, kClosed };

// The next datagram from the front end, or its close; a wait without either is a hang.
Got receive(int fd, Bytes* bytes, int* passedFd) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    // libFuzzer's timer interrupts waits; its signal is no answer from the front end.
    do {
        ready = poll(&p, 1, kReplyWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) hang("no reply and no close");
    bytes->assign(alswire::kMaxMessageSize + 1, 0);
    const ssize_t n = alswire::receiveDatagram(fd, bytes->data(), bytes->size(), passedFd);
    if (n == 0 || n == -ECONNRESET) return Got::kClosed;
    if (n < 0 || static_cast<size_t>(n) > alswire::kMaxMessageSize) std::abort();
    bytes->resize(static_cast<size_t>(n));
    return Got::kReply;
}

// One reply to a request of `type` and `serial`, which the client's decoders accept. Returns
// its status.
int32_t expectReply(int fd, uint16_t type, uint32_t serial, bool greeted = true) {
    Bytes bytes;
    int passed = -1;
    if (receive(fd, &bytes, &passed) != Got::kReply) std::abort();
    alswire::Message m;
    if (alswire::decodeFrame(bytes.data(), bytes.size(), &m) != alswire::Frame::kOk ||
        m.header.version != alswire::kVersion ||
        m.header.type != static_cast<uint16_t>(type | alswire::kReplyBit) ||
        m.header.serial != serial) {
        std::abort();
    }
    int32_t status = 1;
    if (alswire::decodeStatus(m, &status) != alswire::kOk || status > 0) std::abort();
    switch (type) {
        case alswire::kHello: {
            uint32_t version = 0;
            if (alswire::decodeHelloReply(m, &status, &version) != alswire::kOk ||
                version != alswire::kVersion) {
                std::abort();
            }
            break;
        }
        case alswire::kGetSensorList: {
            android::Vector<android::Sensor> list;
            if (alswire::decodeSensorListReply(m, &status, &list) != alswire::kOk) std::abort();
            if (status == alswire::kOk && list.size() != 3) std::abort();
            break;
        }
        case alswire::kCreateConnection: {
            uint32_t id = 0;
            if (alswire::decodeConnectionReply(m, &status, &id) != alswire::kOk) std::abort();
            if ((status == alswire::kOk) != (passed >= 0)) std::abort();
            if (status == alswire::kOk && (id == 0 || id > alswire::kMaxConnectionsPerSession)) {
                std::abort();
            }
            break;
        }
        default:
            if (m.length != 4) std::abort();
            if (greeted && type > alswire::kAck && status != alswire::kUnknownType &&
                status != kOverRate) {
                std::abort();
            }
            break;
    }
    if (type != alswire::kCreateConnection && passed >= 0) std::abort();
    if (passed >= 0) close(passed);
    return status;
}

void expectClosed(int fd) {
    Bytes bytes;
    int passed = -1;
    if (receive(fd, &bytes, &passed) != Got::kClosed) std::abort();
}

void driveFrontEnd(const uint8_t* data, size_t size) {
    if (size == 0) return;
    Service& s = service();
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, s.path.c_str(), s.path.size() + 1);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        std::abort();
    }

    bool greeted = false;
    if (data[0] & 1) {
        if (alswire::sendDatagram(fd, alswire::encodeHello(kPingSerial)) != 0) std::abort();
        if (expectReply(fd, alswire::kHello, kPingSerial) != alswire::kOk) std::abort();
        greeted = true;
    }
    size_t at = 1;
    bool open = true;
    for (int sent = 0; open && sent < 16 && at + 2 <= size; ++sent) {
        size_t length = field<uint16_t>(data, at) % 320;  // reaches past the largest request
        at += 2;
        if (length > size - at) length = size - at;
        const uint8_t* d = data + at;
        at += length;
        const Bytes datagram(d, d + length);
        if (::send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(datagram.size())) {
            std::abort();
        }
        alswire::Message m;
        const bool framed = length <= alswire::kMaxRequestSize &&
                            alswire::decodeFrame(d, length, &m) == alswire::Frame::kOk;
        if (!framed) {
            expectClosed(fd);
            open = false;
            continue;
        }
        const alswire::Header& h = m.header;
        if (!greeted) {
            const bool hello =
                    h.type == alswire::kHello && h.version == alswire::kVersion && m.length == 0;
            if (h.type != alswire::kAck) {
                const int32_t status = expectReply(fd, h.type, h.serial, false);
                if ((status == alswire::kOk) != hello) std::abort();
            }
            if (!hello) {
                expectClosed(fd);
                open = false;
            }
            greeted = hello;
            continue;
        }
        if (h.version != alswire::kVersion) {
            expectClosed(fd);
            open = false;
            continue;
        }
        if (h.type == alswire::kAck) {
            // Never answered: the next reply is the one to a second hello sent behind it.
            if (alswire::sendDatagram(fd, alswire::encodeHello(kPingSerial)) != 0) std::abort();
            if (expectReply(fd, alswire::kHello, kPingSerial) == alswire::kOk) std::abort();
            continue;
        }
        const int32_t status = expectReply(fd, h.type, h.serial);
        if (h.type == alswire::kHello && status == alswire::kOk) std::abort();
    }
    close(fd);
    // The next input starts with no session of this one left, whatever limits apply.
    for (int i = 0; s.frontEnd->clients() != 0; ++i) {
        if (i > kReplyWaitMs) hang("a closed session still counted");
        usleep(1000);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkDecoders(data, size);
    checkRoundTrips(data, size);
    size_t at = 1;
    for (int i = 0; i < 16 && at + 2 <= size; ++i) {
        size_t length = field<uint16_t>(data, at) % 320;
        at += 2;
        if (length > size - at) length = size - at;
        checkDecoders(data + at, length);
        at += length;
    }
    driveFrontEnd(data, size);
    return 0;
}
