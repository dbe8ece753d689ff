// The front end spoken to in raw bytes laid out from src/wire/PROTOCOL.md alone: every header
// field, payload and reply offset below comes from that document, not from our encoder.
#include <android/sensor.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "SensordSupport.h"
#include "TestSupport.h"

namespace sensordtest {
namespace {

using alstest::eventually;

// Message types and status codes, as the document numbers them.
constexpr uint16_t kHello = 1, kList = 2, kConnect = 3, kEnable = 4, kRate = 5, kAck = 6;
// A reply carries its request's type with the top bit set, so a connect request of type 3 is
// answered with type 0x8003.
constexpr uint16_t kReply = 0x8000;

// Lays out 24 bytes. `reserved` is the last parameter, so that it can default to 0, but on the
// wire it goes before the period, which puts the 64-bit period at payload offset 16.
std::vector<uint8_t> enablePayload(uint32_t connection, int32_t handle, uint32_t enabled,
                                   int64_t periodNs, uint32_t reserved = 0) {
    return Bytes()
            .put<uint32_t>(connection)
            .put<int32_t>(handle)
            .put<uint32_t>(enabled)
            .put<uint32_t>(reserved)
            .put<int64_t>(periodNs)
            .data();
}

// Lays out 16 bytes, with the period at payload offset 8. There is no reserved word here, unlike
// in the enable payload.
std::vector<uint8_t> ratePayload(uint32_t connection, int32_t handle, int64_t periodNs) {
    return Bytes().put<uint32_t>(connection).put<int32_t>(handle).put<int64_t>(periodNs).data();
}

// Lays out 16 bytes. The count comes before the handle here, while the enable and rate payloads
// have the handle right after the connection. The closing zero word fills the payload up to 16.
std::vector<uint8_t> ackPayload(uint32_t connection, uint32_t count, int32_t handle) {
    return Bytes()
            .put<uint32_t>(connection)
            .put<uint32_t>(count)
            .put<int32_t>(handle)
            .put<uint32_t>(0)
            .data();
}

// Adds one open connection to the running front end of the base fixture. The fixture owns the
// client end of that connection's channel, and the payloads in the tests name the connection by
// its id, 1.
class FrontEndWireTest : public FrontEndTest {
protected:
    // A greeted session with connection 1 made; its channel in mChannel.
    void openConnection(RawClient& client) {
        // The hello has to go first: a request sent before it is answered with -71 and ends the
        // session.
        client.greet();
        ASSERT_TRUE(client.send(Bytes::message(kConnect, 2)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(client.receive(&reply, &mChannel));
        // 16 bytes of header, 4 of status and 4 of connection id.
        ASSERT_EQ(24u, reply.size());
        EXPECT_EQ(kConnect | kReply, at<uint16_t>(reply, 6));
        EXPECT_EQ(2u, at<uint32_t>(reply, 8));
        EXPECT_EQ(0, at<int32_t>(reply, 16));
        // The tests write connection 1 straight into their payloads, so they depend on this id and
        // not only on a successful reply.
        EXPECT_EQ(1u, at<uint32_t>(reply, 20)) << "connection ids start at 1";
        ASSERT_GE(mChannel, 0) << "no descriptor came with the connection reply";
    }
    void TearDown() override {
        // A test that closes the channel itself must set the member back to -1, or this would
        // close a descriptor number that may by then belong to something else.
        if (mChannel >= 0) close(mChannel);
        FrontEndTest::TearDown();
    }
    int mChannel = -1;
};

TEST_F(FrontEndWireTest, HelloIsAnsweredWithStatusAndVersion) {
    RawClient client(mSocket);
    ASSERT_TRUE(client.connected());
    // The serial is an arbitrary number that the service must hand back unchanged at offset 8 of
    // its reply.
    ASSERT_TRUE(client.send(Bytes::message(kHello, 77)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    ASSERT_EQ(16u + 8u, reply.size());
    EXPECT_EQ(0x4F414C53u, at<uint32_t>(reply, 0));
    EXPECT_EQ(1, at<uint16_t>(reply, 4));
    EXPECT_EQ(kHello | kReply, at<uint16_t>(reply, 6));
    EXPECT_EQ(77u, at<uint32_t>(reply, 8));
    // The length field counts the payload alone: 4 bytes of status and 4 of version, without the
    // 16 of the header.
    EXPECT_EQ(8u, at<uint32_t>(reply, 12));
    EXPECT_EQ(0, at<int32_t>(reply, 16));
    EXPECT_EQ(1u, at<uint32_t>(reply, 20));
    // Polled for, so that the test does not depend on whether the line is written before or after
    // the reply goes out.
    EXPECT_TRUE(eventually([&] { return mLog.countContaining("client connected") == 1; }));
    EXPECT_EQ(1, mFrontEnd->clients());
}

// Openings the service must not serve: a reply only where the document gives one, and the
// session closed in every case.
struct BadOpening {
    const char* what;
    std::vector<uint8_t> bytes;
    bool replied;
    // Has a meaning only when `replied` is true; the rows without a reply hold 0 as a filler.
    int32_t status;
};

// The first four rows break the framing itself and get silence; the last three have a sound header
// and break a rule of the session, so they get a status before the close.
std::vector<BadOpening> badOpenings() {
    std::vector<uint8_t> cut = Bytes::message(kHello, 1);
    // Ten bytes end in the middle of the serial, which takes up bytes 8 to 11 of the 16-byte
    // header.
    cut.resize(10);
    std::vector<uint8_t> longer = Bytes::message(kHello, 1);
    longer[12] = 4;  // length says 4 payload bytes that are not there
    // 16 + 300 = 316 bytes. A list request ahead of the hello would be answered with -71, as a
    // later row shows, so the silence expected here also pins that the size is judged before the
    // order of messages.
    std::vector<uint8_t> huge = Bytes::message(kList, 1, std::vector<uint8_t>(300, 'p'));
    return {
            {"wrong magic", Bytes::message(kHello, 1, {}, 1, 0x12345678), false, 0},
            {"shorter than a header", cut, false, 0},
            {"length not matching the datagram", longer, false, 0},
            {"larger than any valid request", huge, false, 0},
            {"hello of version 2", Bytes::message(kHello, 1, {}, 2), true, -93},
            {"a request before the hello", Bytes::message(kList, 1), true, -71},
            {"a hello with a payload", Bytes::message(kHello, 1, {1, 2, 3, 4}), true, -74},
    };
}

TEST_F(FrontEndWireTest, ABadOpeningIsRefusedAndTheSessionClosed) {
    for (const BadOpening& c : badOpenings()) {
        SCOPED_TRACE(c.what);
        // The log grows over all the rows, so each row compares with the count taken just before
        // it.
        const int refusedBefore = mLog.countContaining("refused");
        // Each row needs a session of its own, because every one of these openings ends the
        // session it was sent on.
        RawClient client(mSocket);
        ASSERT_TRUE(client.send(c.bytes));
        // The reply is taken off the socket before the check for the close, since it arrives ahead
        // of the end of the stream.
        if (c.replied) {
            std::vector<uint8_t> reply;
            ASSERT_TRUE(client.receive(&reply));
            ASSERT_GE(reply.size(), 20u);
            EXPECT_EQ(0x4F414C53u, at<uint32_t>(reply, 0));
            EXPECT_EQ(1, at<uint16_t>(reply, 4)) << "the service's own version";
            EXPECT_EQ(c.status, at<int32_t>(reply, 16));
            if (c.status == -93) {
                EXPECT_EQ(1u, at<uint32_t>(reply, 20)) << "the version it speaks";
            }
        }
        EXPECT_TRUE(client.closedByPeer());
        EXPECT_TRUE(eventually([&] { return mLog.countContaining("refused") > refusedBefore; }));
    }
    EXPECT_TRUE(eventually([&] { return mFrontEnd->clients() == 0; }));
}

// Walks the reply record by record. A record is 28 fixed bytes, then the name and the vendor with
// no terminator or padding. With these sensors the first record takes 28 + 15 + 9 = 52 bytes, from
// 24 to 76, and the second 28 + 5 + 9 = 42, which ends the reply at 118.
TEST_F(FrontEndWireTest, TheSensorListHasOneRecordPerSensorAtTheDocumentedOffsets) {
    mService->setSensors(alshost::SensorLists::wakeUpLightFirst());
    RawClient client(mSocket);
    client.greet();
    ASSERT_TRUE(client.send(Bytes::message(kList, 9, Bytes().text("com.example").data())));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    ASSERT_EQ(kList | kReply, at<uint16_t>(reply, 6));
    EXPECT_EQ(9u, at<uint32_t>(reply, 8));
    // For the two sensors here the length field holds 102, the 118 bytes of the datagram less its
    // header.
    EXPECT_EQ(reply.size() - 16, at<uint32_t>(reply, 12));
    EXPECT_EQ(0, at<int32_t>(reply, 16));
    ASSERT_EQ(2u, at<uint32_t>(reply, 20));

    struct Expected {
        int32_t handle;
        uint32_t flags;
        std::string name;
    };
    const Expected expected[] = {{1, 1, "Light (wake-up)"}, {2, 0, "Light"}};
    // The records start after the header, the status at 16 and the record count at 20.
    size_t offset = 24;
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.handle, at<int32_t>(reply, offset));
        EXPECT_EQ(5, at<int32_t>(reply, offset + 4));
        EXPECT_EQ(e.flags, at<uint32_t>(reply, offset + 8));
        EXPECT_EQ(120000.0f, at<float>(reply, offset + 12));
        EXPECT_EQ(1.0f, at<float>(reply, offset + 16));
        EXPECT_EQ(0, at<int32_t>(reply, offset + 20));
        const uint16_t nameLength = at<uint16_t>(reply, offset + 24);
        const uint16_t vendorLength = at<uint16_t>(reply, offset + 26);
        // Both lengths come from the reply, so they are checked against its size before strings
        // are built from iterators that could run past its end.
        ASSERT_LE(offset + 28 + nameLength + vendorLength, reply.size());
        EXPECT_EQ(e.name, std::string(reply.begin() + static_cast<long>(offset) + 28,
                                      reply.begin() + static_cast<long>(offset) + 28 + nameLength));
        EXPECT_EQ("Orel host",
                  std::string(reply.begin() + static_cast<long>(offset) + 28 + nameLength,
                              reply.begin() + static_cast<long>(offset) + 28 + nameLength +
                                      vendorLength));
        offset += 28 + nameLength + vendorLength;
    }
    EXPECT_EQ(reply.size(), offset) << "the reply ends with the last record";
}

TEST_F(FrontEndWireTest, AConnectionsChannelComesWithItsReplyAndCarriesPublishedRecords) {
    RawClient client(mSocket);
    openConnection(client);
    int type = 0;
    socklen_t length = sizeof(type);
    // The type matters to the reader: a SOCK_SEQPACKET socket keeps record boundaries, so one
    // recv() returns one published record and never parts of two.
    ASSERT_EQ(0, getsockopt(mChannel, SOL_SOCKET, SO_TYPE, &type, &length));
    EXPECT_EQ(SOCK_SEQPACKET, type);

    // Enables sensor 1 on connection 1 with a period of 200000000 ns, which is 200 ms.
    ASSERT_TRUE(client.send(Bytes::message(kEnable, 3, enablePayload(1, 1, 1, 200000000))));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    ASSERT_EQ(20u, reply.size());
    EXPECT_EQ(kEnable | kReply, at<uint16_t>(reply, 6));
    EXPECT_EQ(0, at<int32_t>(reply, 16));
    // Checked without polling: the enable must have taken effect by the time its reply arrives.
    EXPECT_EQ(1, mService->enabledConnections());
    EXPECT_EQ(1, mLog.countContaining("sensor 1 enabled"));

    ASSERT_EQ(1, mService->publish(321.5f));
    // Larger than the 104 bytes expected, so that a record that is too long shows up in the count
    // recv() returns and is not cut to the right size.
    std::vector<uint8_t> record(200);
    // The wait is bounded to 10 s, so a record that never comes fails the test where a bare recv()
    // would hang it.
    pollfd p{mChannel, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ASSERT_EQ(104, recv(mChannel, record.data(), record.size(), 0));
    record.resize(104);
    // A record opens with its own size, then the sensor's handle and type; the timestamp is at 16
    // and the light level at 24. The level 321.5 has an exact float value, so it can be compared
    // for equality.
    EXPECT_EQ(104, at<int32_t>(record, 0));
    EXPECT_EQ(1, at<int32_t>(record, 4));
    EXPECT_EQ(5, at<int32_t>(record, 8));
    EXPECT_GT(at<int64_t>(record, 16), 0);
    EXPECT_EQ(321.5f, at<float>(record, 24));
}

TEST_F(FrontEndWireTest, TheServiceKeepsNoCopyOfTheChannelsClientEnd) {
    RawClient client(mSocket);
    openConnection(client);
    // Without the enable, a publish that reaches nobody would prove nothing about the channel's
    // descriptors.
    ASSERT_TRUE(client.send(Bytes::message(kEnable, 3, enablePayload(1, 1, 1, 0))));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    // With ours closed, no end of the channel is left to read: a copy kept by the service
    // would take the record instead.
    close(mChannel);
    // Keeps TearDown from closing the same number a second time.
    mChannel = -1;
    EXPECT_EQ(0, mService->publish(10.0f));
}

struct RefusedRequest {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> payload;
    int32_t status;
};

// Each of the connection's requests spoils one thing in an otherwise valid message for connection
// 1 and sensor 1. The period 1000000000001 is 1000 s plus a single nanosecond, and the enable of
// 20 bytes is 4 short of its 24.
std::vector<RefusedRequest> refusedRequests() {
    return {
            {"enable on an unknown connection", kEnable, enablePayload(7, 1, 1, 0), -2},
            {"enable of an unknown sensor", kEnable, enablePayload(1, 42, 1, 0), -2},
            {"enabled neither 0 nor 1", kEnable, enablePayload(1, 1, 2, 0), -22},
            {"a reserved field set", kEnable, enablePayload(1, 1, 1, 0, 5), -22},
            {"a negative period", kEnable, enablePayload(1, 1, 1, -1), -22},
            {"a period above 1000 s", kEnable, enablePayload(1, 1, 1, 1000000000001), -22},
            {"an enable of 20 bytes", kEnable, std::vector<uint8_t>(20, 0), -74},
            {"a negative rate", kRate, ratePayload(1, 1, -5), -22},
            {"an absurd rate", kRate, ratePayload(1, 1, INT64_MAX), -22},
            {"rate of an unknown sensor", kRate, ratePayload(1, 9, 1000), -2},
            {"rate on an unknown connection", kRate, ratePayload(3, 1, 1000), -2},
            {"an unknown type", 99, {}, -38},
            {"a second hello", kHello, {}, -71},
    };
}

TEST_F(FrontEndWireTest, ABadRequestGetsAnErrorReplyIsLoggedAndTheSessionGoesOn) {
    RawClient client(mSocket);
    openConnection(client);
    uint32_t serial = 100;
    for (const RefusedRequest& c : refusedRequests()) {
        SCOPED_TRACE(c.what);
        const int refusedBefore = mLog.countContaining("refused a request");
        // The serial goes up before each send, so the first row uses 101, and a late or doubled
        // reply to an earlier row could not pass for this row's.
        ASSERT_TRUE(client.send(Bytes::message(c.type, ++serial, c.payload)));
        std::vector<uint8_t> reply;
        ASSERT_TRUE(client.receive(&reply));
        ASSERT_GE(reply.size(), 20u);
        EXPECT_EQ(c.type | kReply, at<uint16_t>(reply, 6));
        EXPECT_EQ(serial, at<uint32_t>(reply, 8));
        EXPECT_EQ(c.status, at<int32_t>(reply, 16));
        // Exactly one line for each refusal, and already written when the reply is in hand, since
        // nothing polls for it here.
        EXPECT_EQ(refusedBefore + 1, mLog.countContaining("refused a request"));
    }
    // No refused enable may have had an effect, even where just one field was wrong.
    EXPECT_EQ(0, mService->enabledConnections());
    // Still served.
    ASSERT_TRUE(client.send(Bytes::message(kList, ++serial)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    EXPECT_EQ(0, at<int32_t>(reply, 16));
}

// Every type of the document's message table, each with a payload only its own handler can
// judge, and the types just outside the table: a type that reached another type's handler, or
// none, would answer otherwise.
struct TypeCase {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> payload;
    bool replied;
    int32_t status;  // of the reply, when there is one
};

// The short payloads miss their type's size by a single byte: 23 of 24 for the enable, 15 of 16
// for the rate and the acknowledgement. The list and the connection take the stray byte 'p'
// without complaint.
std::vector<TypeCase> typeCases() {
    return {
            {"HELLO, a second one", kHello, {}, true, -71},
            {"GET_SENSOR_LIST", kList, {'p'}, true, 0},
            {"CREATE_CONNECTION", kConnect, {'p'}, true, 0},
            {"ENABLE of 23 bytes", kEnable, std::vector<uint8_t>(23, 0), true, -74},
            {"SET_RATE of 15 bytes", kRate, std::vector<uint8_t>(15, 0), true, -74},
            {"ACK of 15 bytes", kAck, std::vector<uint8_t>(15, 0), false, 0},
            {"type 0, below the table", 0, {}, true, -38},
            {"type 7, one past the table", 7, {}, true, -38},
            {"a reply's type", kHello | kReply, {}, true, -38},
            {"the largest type", 0xffff, {}, true, -38},
    };
}

TEST_F(FrontEndWireTest, EachTypeOfTheMessageTableHasItsOwnHandlerAndNoOtherTypeHasOne) {
    RawClient client(mSocket);
    openConnection(client);
    uint32_t serial = 200;
    for (const TypeCase& c : typeCases()) {
        SCOPED_TRACE(c.what);
        const int refusedBefore = mLog.countContaining("refused a request");
        ASSERT_TRUE(client.send(Bytes::message(c.type, ++serial, c.payload)));
        if (!c.replied) {
            // Unanswered: the next reply is the one to a second hello sent behind it.
            EXPECT_TRUE(eventually(
                    [&] { return mLog.countContaining("a malformed acknowledgement") == 1; }));
            // The hello has the next serial. If the acknowledgement had been answered, that reply
            // would come first, with the older serial, and fail the check below.
            ASSERT_TRUE(client.send(Bytes::message(kHello, ++serial)));
        }
        std::vector<uint8_t> reply;
        int passed = -1;
        ASSERT_TRUE(client.receive(&reply, &passed));
        // The connection case passes a descriptor of a second channel, which belongs to this test
        // once received.
        if (passed >= 0) close(passed);
        ASSERT_GE(reply.size(), 20u);
        EXPECT_EQ(serial, at<uint32_t>(reply, 8));
        if (!c.replied) {
            EXPECT_EQ(kHello | kReply, at<uint16_t>(reply, 6));
            // The second hello is itself refused and logged, which the count at the end of the
            // loop does not allow for.
            continue;
        }
        // Setting the reply bit changes nothing for the two types that already have it: 0x8001 and
        // 0xffff come back as they were sent.
        EXPECT_EQ(static_cast<uint16_t>(c.type | kReply), at<uint16_t>(reply, 6));
        EXPECT_EQ(c.status, at<int32_t>(reply, 16));
        EXPECT_EQ(c.type == kConnect, passed >= 0) << "a descriptor only with a connection";
        EXPECT_EQ(refusedBefore + (c.status != 0 ? 1 : 0),
                  mLog.countContaining("refused a request"));
    }
}

TEST_F(FrontEndWireTest, AcknowledgementsAreNeverAnswered) {
    RawClient client(mSocket);
    openConnection(client);
    // The one valid acknowledgement: 3 records of sensor 1 on connection 1. The next three have a
    // count of 0, an unknown connection and a count of 257.
    ASSERT_TRUE(client.send(Bytes::message(kAck, 0, ackPayload(1, 3, 1))));
    ASSERT_TRUE(client.send(Bytes::message(kAck, 0, ackPayload(1, 0, 1))));    // refused
    ASSERT_TRUE(client.send(Bytes::message(kAck, 0, ackPayload(5, 1, 1))));    // refused
    ASSERT_TRUE(client.send(Bytes::message(kAck, 0, ackPayload(1, 257, 1))));  // refused
    // Messages on one socket are taken in order, so once the list's reply is here all four
    // acknowledgements have been dealt with, and the counts below need no polling.
    ASSERT_TRUE(client.send(Bytes::message(kList, 50)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(client.receive(&reply));
    EXPECT_EQ(kList | kReply, at<uint16_t>(reply, 6)) << "the first reply is the list's";
    EXPECT_EQ(50u, at<uint32_t>(reply, 8));
    EXPECT_EQ(3, mLog.countContaining("refused a request"));
    int acks = 0;
    // Only the valid acknowledgement may have reached the service, with the count as its value;
    // calls of other kinds are passed over.
    for (const alshost::ConnectionCall& call : mService->calls()) {
        if (call.kind != alshost::ConnectionCall::kAck) continue;
        ++acks;
        EXPECT_EQ(1, call.handle);
        EXPECT_EQ(3, call.value);
    }
    EXPECT_EQ(1, acks);
}

TEST_F(FrontEndWireTest, ADescriptorSentToTheServiceIsClosedWithTheSession) {
    RawClient client(mSocket);
    client.greet();
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    ASSERT_TRUE(client.sendWithDescriptor(Bytes::message(kList, 2), fds[1]));
    // The test's own copy has to go first, or the read end would never see the end of the pipe,
    // whatever the service did.
    close(fds[1]);
    EXPECT_TRUE(client.closedByPeer());
    // The pipe's write end was the service's last copy: the read end sees its end.
    char byte;
    // read() returns 0 only when no write end is left open; a copy kept by the service would leave
    // it blocked.
    EXPECT_EQ(0, read(fds[0], &byte, 1));
    close(fds[0]);
}

TEST_F(FrontEndWireTest, AClientKilledWithSigkillLeavesNothingBehind) {
    // Taken while the front end is already running and before the client exists, so that a later
    // difference comes from the client's session.
    const int before = openDescriptors();
    // The messages and the address are built before the fork. In the child of a process with
    // several threads, an allocation could wait for ever on a lock that another thread held at the
    // fork.
    const std::vector<uint8_t> hello = Bytes::message(kHello, 1);
    const std::vector<uint8_t> connection = Bytes::message(kConnect, 2);
    const std::vector<uint8_t> enable = Bytes::message(kEnable, 3, enablePayload(1, 1, 1, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, mSocket.c_str(), mSocket.size() + 1);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only plain system calls from here on.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(1);
        char buffer[256];
        for (const std::vector<uint8_t>* m : {&hello, &connection, &enable}) {
            // Each reply is awaited before the next message goes out. A plain recv() has no room
            // for control data, so the channel's descriptor that comes with the connection reply
            // is not kept by the child.
            if (send(fd, m->data(), m->size(), 0) < 0 || recv(fd, buffer, sizeof(buffer), 0) <= 0) {
                _exit(1);
            }
        }
        // Holds the session open until the SIGKILL; the loop is there because pause() returns
        // after a handled signal.
        for (;;) pause();
    }
    EXPECT_TRUE(eventually([&] { return mService->enabledConnections() == 1; }));
    EXPECT_EQ(1, mFrontEnd->clients());
    kill(child, SIGKILL);
    int status = 0;
    // Reaps the child, so that no zombie is left and its descriptors are known to be closed.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The log line is the release's last step.
    EXPECT_TRUE(eventually([&] { return mLog.countContaining("client gone") == 1; }));
    EXPECT_EQ(0, mService->liveConnections());
    EXPECT_EQ(0, mFrontEnd->clients());
    EXPECT_EQ(1, mLog.countContaining("1 connection released"));
    EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }))
            << "descriptors before " << before << ", after " << openDescriptors();
}

// ---- the socket file ----

class SocketFileTest : public ::testing::Test {
protected:
    TempDir mDir;
    // Each front end is a local of its test and so is destroyed before this member, which its sink
    // writes to.
    LogLines mLog;
    std::string path() const { return mDir.path() + "/sensorservice"; }
    android::sp<alstest::TestSensorService> mService = new alstest::TestSensorService();
};

TEST_F(SocketFileTest, AStaleSocketLeftByACrashIsReplaced) {
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path().c_str(), path().size() + 1);
    // bind() alone creates the file. Closing the descriptor does not remove it, which is the state
    // a killed service leaves behind.
    ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    close(stale);  // the file stays, with nobody behind it

    alsd::FrontEnd frontEnd(mService, path(), mLog.sink());
    std::string error;
    ASSERT_EQ(0, frontEnd.start(&error)) << error;
    EXPECT_EQ(1, mLog.countContaining("removed the stale socket"));
    RawClient client(path());
    client.greet();
}

TEST_F(SocketFileTest, ASocketThatAnswersMakesASecondStartFailAndStaysItsOwners) {
    alsd::FrontEnd first(mService, path(), mLog.sink());
    std::string error;
    ASSERT_EQ(0, first.start(&error)) << error;
    alsd::FrontEnd second(mService, path(), mLog.sink());
    EXPECT_EQ(-1, second.start(&error));
    EXPECT_NE(std::string::npos, error.find("another sensor service is answering")) << error;
    // Stopping a front end whose start failed must not remove the socket file, which belongs to
    // the first one.
    second.stop();
    RawClient client(path());
    client.greet();  // the first one still serves on its file
}

TEST_F(SocketFileTest, AFileThatIsNotASocketIsLeftAlone) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the front end looks at it.
    std::ofstream(path()) << "mine\n";
    alsd::FrontEnd frontEnd(mService, path(), mLog.sink());
    std::string error;
    EXPECT_EQ(-1, frontEnd.start(&error));
    EXPECT_NE(std::string::npos, error.find("not a socket")) << error;
    // Reading the text back shows that the file was neither removed nor emptied.
    std::ifstream in(path());
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("mine", text);
}

TEST_F(SocketFileTest, StopClosesEveryConnectionAndRemovesTheSocket) {
    alsd::FrontEnd frontEnd(mService, path(), mLog.sink());
    std::string error;
    ASSERT_EQ(0, frontEnd.start(&error)) << error;
    RawClient client(path());
    client.greet();
    ASSERT_TRUE(client.send(Bytes::message(kConnect, 2)));
    std::vector<uint8_t> reply;
    int channel = -1;
    ASSERT_TRUE(client.receive(&reply, &channel));
    ASSERT_GE(channel, 0);
    frontEnd.stop();
    struct stat st {};
    // lstat() looks at the name itself, so even a dangling link left there would fail the check.
    EXPECT_NE(0, lstat(path().c_str(), &st));
    EXPECT_TRUE(client.closedByPeer());
    // The client's end is still open here, so the hang-up can only come from the service having
    // closed its own. poll() reports POLLHUP without being asked for it.
    pollfd p{channel, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    EXPECT_NE(0, p.revents & POLLHUP) << "the channel hangs up";
    close(channel);
    EXPECT_EQ(0, mService->liveConnections());
}

}  // namespace
}  // namespace sensordtest
