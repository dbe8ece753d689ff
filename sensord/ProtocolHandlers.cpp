// The service protocol's requests (src/wire/PROTOCOL.md), framed, held to the session's rate
// and its hello, and dispatched by their type.
#include "FrontEnd.h"

#include <utils/String16.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "FrontEndParts.h"
#include "wire/Wire.h"

using android::sp;

namespace alsd {

using frontend::Clock;
using frontend::errorText;
using frontend::kindOf;

bool FrontEnd::reply(Session& session, const std::vector<uint8_t>& bytes, int passFd) {
    const int rc = alswire::sendDatagram(session.fd.get(), bytes, passFd);
    if (rc == 0) return true;
    // A client that does not read its replies is not served further.
    note(session, "its reply could not be sent (" + errorText(-rc) + ")");
    return false;
}

bool FrontEnd::refuse(Session& session, uint16_t type, uint32_t serial, int32_t status,
                      const std::string& why) {
    // Without a why, the caller has logged it already (once for a whole flood).
    if (!why.empty()) {
        peerLog(session.uid, "requests refused for " + kindOf(why, session.uid),
                "refused a request of " + session.who() + ": " + why + " (" +
                        std::to_string(status) + ")");
    }
    if (type == alswire::kAck) return true;  // acknowledgements are never answered
    if (type == alswire::kHello) return reply(session, alswire::encodeHelloReply(serial, status));
    if (type == alswire::kCreateConnection) {
        return reply(session, alswire::encodeConnectionReply(serial, status, 0));
    }
    if (type == alswire::kGetSensorList) {
        return reply(session, alswire::encodeSensorListReply(serial, status, {}));
    }
    return reply(session, alswire::encodeStatusReply(type, serial, status));
}

bool FrontEnd::hasSensor(int32_t handle) {
    const android::Vector<android::Sensor> sensors = mService->getSensorList(android::String16());
    for (size_t i = 0; i < sensors.size(); ++i) {
        if (sensors[i].getHandle() == handle) return true;
    }
    return false;
}

bool FrontEnd::handle(Session& session, const uint8_t* data, size_t size) {
    alswire::Message m;
    const alswire::Frame frame = alswire::decodeFrame(data, size, &m);
    if (frame != alswire::Frame::kOk) {
        // Nothing in it can be trusted, not even where a reply would go.
        note(session, std::string("a message with ") + alswire::frameError(frame));
        return false;
    }
    const alswire::Header& h = m.header;
    bool withinRate = false;
    // An acknowledgement over the rate is dropped unanswered, so its client cannot see it.
    if (!takeToken(session, &withinRate, h.type != alswire::kAck)) return false;
    if (!withinRate) return refuse(session, h.type, h.serial, alswire::kBusy, "");
    if (!session.greeted) return greet(session, m);
    if (h.version != alswire::kVersion) {
        note(session, "a message of protocol version " + std::to_string(h.version));
        return false;
    }
    return dispatch(session, m);
}

bool FrontEnd::greet(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    if (h.type != alswire::kHello) {
        refuse(session, h.type, h.serial, alswire::kNotGreeted, "a request before the hello");
        return false;
    }
    if (h.version != alswire::kVersion) {
        refuse(session, h.type, h.serial, alswire::kBadVersion,
               "protocol version " + std::to_string(h.version) + ", this service speaks " +
                       std::to_string(alswire::kVersion));
        return false;
    }
    if (m.length != 0) {
        refuse(session, h.type, h.serial, alswire::kBadMessage, "a hello with a payload");
        return false;
    }
    session.greeted = true;
    if (mDebug) log(session.who() + ": hello");
    return reply(session, alswire::encodeHelloReply(h.serial, alswire::kOk));
}

namespace {

// What a request carries after its header, as src/wire/PROTOCOL.md lays it out.
enum class Payload {
    kUnread,  // not decoded: its handler answers whatever it holds
    kNamed,   // a package name
    kEnable,
    kSetRate,
    kAck,
};

}  // namespace

// A request decoded by its type's payload and checked against the type's rules: what its
// handler acts on.
struct FrontEnd::Request {
    const alswire::Header& header;
    std::string package;            // Payload::kNamed
    alswire::EnableRequest enable;  // Payload::kEnable
    alswire::RateRequest rate;      // Payload::kSetRate
    alswire::AckRequest ack;        // Payload::kAck
    // The session's connection that the payload names (kEnable, kSetRate, kAck).
    android::ISensorEventConnection* connection = nullptr;
};

// One entry per request type of the protocol: its payload and the checks every request of it
// passes before its handler runs, in this order: the payload decodes to its exact size, the
// connection it names is the session's, its fields are in their ranges, the sensor it names
// is the service's.
struct FrontEnd::RequestType {
    uint16_t type;
    Payload payload;
    const char* malformed;  // why a payload that does not decode is refused
    const char* subject;    // names the request in refusals about its connection and sensor
    // Why its fields are refused (kBadField), or empty; null where there is nothing to check.
    std::string (*badFields)(const Request& r);
    bool namesSensor;  // the sensor it names must be one of the service's
    RequestHandler handler;
};

namespace {

std::string badEnableFields(const alswire::EnableRequest& r) {
    if (r.enabled <= 1 && r.reserved == 0 && r.periodNs >= 0 &&
        r.periodNs <= alswire::kMaxPeriodNs) {
        return "";
    }
    return "enable with enabled " + std::to_string(r.enabled) + ", period " +
           std::to_string(r.periodNs) + " ns";
}

std::string badRateFields(const alswire::RateRequest& r) {
    if (r.periodNs >= 0 && r.periodNs <= alswire::kMaxPeriodNs) return "";
    return "a sampling period of " + std::to_string(r.periodNs) + " ns";
}

// Decodes a payload that names a connection and a sensor, and says where they are in it.
template <typename Fields>
int decodeOnConnection(int (*decode)(const alswire::Message&, Fields*), const alswire::Message& m,
                       Fields* out, const uint32_t** connection, const int32_t** handle) {
    *connection = &out->connection;
    *handle = &out->handle;
    return decode(m, out);
}

std::string badAckFields(const alswire::AckRequest& r) {
    if (r.count != 0 && r.count <= alswire::kMaxAckCount && r.reserved == 0) return "";
    return "an acknowledgement of " + std::to_string(r.count) + " events";
}

}  // namespace

const FrontEnd::RequestType* FrontEnd::requestTypeOf(uint16_t type) {
    static const RequestType kRequests[] = {
            {alswire::kHello, Payload::kUnread, nullptr, "hello", nullptr, false,
             &FrontEnd::handleHello},
            {alswire::kGetSensorList, Payload::kNamed, "a malformed sensor list request",
             "sensor list", nullptr, false, &FrontEnd::handleSensorList},
            {alswire::kCreateConnection, Payload::kNamed, "a malformed connection request",
             "connection", nullptr, false, &FrontEnd::handleCreateConnection},
            {alswire::kEnable, Payload::kEnable, "a malformed enable request", "enable",
             [](const Request& r) { return badEnableFields(r.enable); }, true,
             &FrontEnd::handleEnable},
            {alswire::kSetRate, Payload::kSetRate, "a malformed rate request", "rate",
             [](const Request& r) { return badRateFields(r.rate); }, true,
             &FrontEnd::handleSetRate},
            {alswire::kAck, Payload::kAck, "a malformed acknowledgement", "acknowledgement",
             [](const Request& r) { return badAckFields(r.ack); }, false, &FrontEnd::handleAck},
    };
    for (const RequestType& entry : kRequests) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

bool FrontEnd::dispatch(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    const RequestType* type = requestTypeOf(h.type);
    if (type == nullptr) {
        return refuse(session, h.type, h.serial, alswire::kUnknownType,
                      "unknown request type " + std::to_string(h.type));
    }
    Request r{h, {}, {}, {}, {}, nullptr};
    int decoded = alswire::kOk;
    // The connection and the sensor the payload names, where it names them.
    const uint32_t* connection = nullptr;
    const int32_t* handle = nullptr;
    switch (type->payload) {
        case Payload::kUnread:
            break;
        case Payload::kNamed:
            decoded = alswire::decodeNamed(m, &r.package);
            break;
        case Payload::kEnable:
            decoded = decodeOnConnection(alswire::decodeEnable, m, &r.enable, &connection, &handle);
            break;
        case Payload::kSetRate:
            decoded = decodeOnConnection(alswire::decodeSetRate, m, &r.rate, &connection, &handle);
            break;
        case Payload::kAck:
            decoded = decodeOnConnection(alswire::decodeAck, m, &r.ack, &connection, &handle);
            break;
    }
    if (decoded != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage, type->malformed);
    }
    if (connection != nullptr) {
        const auto it = session.connections.find(*connection);
        if (it == session.connections.end()) {
            return refuse(session, h.type, h.serial, alswire::kNoEntry,
                          std::string(type->subject) + " on unknown connection " +
                                  std::to_string(*connection));
        }
        r.connection = it->second.get();
    }
    if (type->badFields != nullptr) {
        const std::string why = type->badFields(r);
        if (!why.empty()) return refuse(session, h.type, h.serial, alswire::kBadField, why);
    }
    if (type->namesSensor && handle != nullptr && !hasSensor(*handle)) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      std::string(type->subject) + " of unknown sensor " + std::to_string(*handle));
    }
    return (this->*type->handler)(session, r);
}

bool FrontEnd::handleHello(Session& session, const Request& r) {
    return refuse(session, r.header.type, r.header.serial, alswire::kNotGreeted, "a second hello");
}

bool FrontEnd::handleSensorList(Session& session, const Request& r) {
    if (mDebug) log(session.who() + ": sensor list");
    return reply(session, alswire::encodeSensorListReply(
                                  r.header.serial, alswire::kOk,
                                  mService->getSensorList(android::String16(r.package.c_str()))));
}

bool FrontEnd::handleCreateConnection(Session& session, const Request& r) {
    const alswire::Header& h = r.header;
    if (session.connections.size() >= alswire::kMaxConnectionsPerSession) {
        return refuse(session, h.type, h.serial, alswire::kTooMany,
                      "more than " + std::to_string(alswire::kMaxConnectionsPerSession) +
                              " connections on one session");
    }
    sp<android::ISensorEventConnection> connection =
            mService->createSensorEventConnection(android::String16(r.package.c_str()));
    if (connection == nullptr) {
        return refuse(session, h.type, h.serial, alswire::kNoDevice,
                      "the service made no connection");
    }
    // The client gets its own copy; ours, closed here, would keep the channel open after it.
    const android::base::unique_fd clientEnd(mService->detachClientEnd(connection));
    const uint32_t id = session.nextConnection++;
    const bool sent = clientEnd.get() >= 0 &&
                      reply(session, alswire::encodeConnectionReply(h.serial, alswire::kOk, id),
                            clientEnd.get());
    if (!sent) return false;
    session.connections[id] = connection;
    if (mDebug) log(session.who() + ": connection " + std::to_string(id) + " made");
    return true;
}

bool FrontEnd::handleEnable(Session& session, const Request& r) {
    const alswire::EnableRequest& e = r.enable;
    r.connection->enableDisable(e.handle, e.enabled != 0, e.periodNs);
    if (mDebug) {
        log(session.who() + ": sensor " + std::to_string(e.handle) +
            (e.enabled != 0 ? " enabled" : " disabled") + " on connection " +
            std::to_string(e.connection));
    }
    const bool sent = reply(
            session, alswire::encodeStatusReply(r.header.type, r.header.serial, alswire::kOk));
    listenersChanged();
    return sent;
}

bool FrontEnd::handleSetRate(Session& session, const Request& r) {
    r.connection->setEventRate(r.rate.handle, r.rate.periodNs);
    if (mDebug) {
        log(session.who() + ": sensor " + std::to_string(r.rate.handle) + " period " +
            std::to_string(r.rate.periodNs) + " ns");
    }
    return reply(session, alswire::encodeStatusReply(r.header.type, r.header.serial, alswire::kOk));
}

bool FrontEnd::handleAck(Session&, const Request& r) {
    for (uint32_t i = 0; i < r.ack.count; ++i) mAckEvents[i].sensor = r.ack.handle;
    r.connection->acknowledge(mAckEvents.data(), r.ack.count);
    return true;
}

}  // namespace alsd
