// The platform layer's proxy for a sensor service in another process: found through the
// service manager when this process registers none, served by the front end, and never
// waiting for ever on a service that does not answer as the protocol says.
#include <android/log.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "SensordSupport.h"
#include "TestSupport.h"
#include "sensor/ISensorServer.h"
#include "sensor/SensorEventQueue.h"
#include "sensor/ServiceManager.h"

namespace sensordtest {
namespace {

using alstest::eventually;
using alstest::LogCapture;
using android::sp;
using android::String16;

// Asks the platform's own getService for the service and hands back both halves of its answer: the
// interface, null when none was found, and the status, written to result whether or not the lookup
// worked. The tests check the two together, since not found is both a null pointer and -2.
sp<android::ISensorServer> lookUp(android::status_t* result = nullptr) {
    sp<android::ISensorServer> server;
    const android::status_t rc = android::getService(String16("sensorservice"), &server);
    if (result != nullptr) *result = rc;
    return server;
}

class ProxyTest : public FrontEndTest {
protected:
    // The log capture is installed and emptied before the base fixture sets up, so lines from the
    // front end's start are caught and lines of an earlier test do not add to the counts checked
    // here.
    void SetUp() override {
        LogCapture::install();
        LogCapture::clear();
        FrontEndTest::SetUp();
    }
    void TearDown() override {
        FrontEndTest::TearDown();
        // Dumped after the base teardown, so that whatever is logged while the front end stops is
        // in the output of a failed test too.
        if (HasFailure()) std::cerr << "Platform log:\n" << LogCapture::dump();
    }
};

TEST_F(ProxyTest, ALookupWithoutARegistrationReachesTheServiceThroughItsSocket) {
    mService->setSensors(alshost::SensorLists::wakeUpLightFirst());
    const sp<android::IServiceManager> sm = android::defaultServiceManager();
    // The count is compared with its value just before the lookup, so lookups made by earlier
    // tests in this process do not matter.
    const size_t lookupsBefore = sm->lookupCount();
    android::status_t rc = 0;
    const sp<android::ISensorServer> server = lookUp(&rc);
    ASSERT_EQ(0, rc);
    ASSERT_NE(nullptr, server);
    // The service object lives in this very process, so a different pointer shows that the answer
    // is a proxy and not the object itself.
    EXPECT_NE(static_cast<android::ISensorServer*>(mService.get()), server.get());
    EXPECT_EQ(lookupsBefore + 1, sm->lookupCount());

    const android::Vector<android::Sensor> list = server->getSensorList(String16("pkg"));
    // The order of the list is part of the check: the wake-up sensor with handle 1 comes first and
    // the plain one with handle 2 second, as the service was told to list them.
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(1, list[0].getHandle());
    EXPECT_TRUE(list[0].isWakeUpSensor());
    EXPECT_STREQ("Light (wake-up)", list[0].getName().string());
    EXPECT_STREQ("Orel host", list[0].getVendor().string());
    EXPECT_EQ(2, list[1].getHandle());
    EXPECT_FALSE(list[1].isWakeUpSensor());
    EXPECT_EQ(android::SENSOR_TYPE_LIGHT, list[1].getType());
    EXPECT_EQ(120000.0f, list[1].getMaxValue());
}

TEST_F(ProxyTest, AnEventConnectionsCallsAreCheckedByTheServiceAndItsChannelCarriesEvents) {
    // A wake-up light sensor, whose events the queue acknowledges.
    mService->setSensors(alshost::SensorLists::onlyWakeUpLight());
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    const android::Vector<android::Sensor> list = server->getSensorList(String16());
    ASSERT_EQ(1u, list.size());
    sp<android::ISensorEventConnection> connection =
            server->createSensorEventConnection(String16());
    ASSERT_NE(nullptr, connection);
    EXPECT_EQ(1, mService->liveConnections());

    // Statuses are negated errno values: -2 is -ENOENT for a handle that is not in the list, -22
    // is -EINVAL for a rate below zero. Both calls fail before anything is enabled, and the same
    // connection must still work afterwards.
    EXPECT_EQ(-2, connection->enableDisable(42, true, 0)) << "unknown handle";
    EXPECT_EQ(-22, connection->setEventRate(1, -5)) << "negative rate";
    sp<android::SensorEventQueue> queue = new android::SensorEventQueue(connection);
    EXPECT_EQ(0, queue->enableSensor(&list[0]));
    EXPECT_EQ(0, connection->setEventRate(1, 200000000));
    EXPECT_EQ(1, mService->enabledConnections());

    ASSERT_EQ(1, mService->publish(77.0f));
    ASSERT_EQ(1, mService->publish(78.0f));
    std::vector<float> levels;
    // Events come over the channel in their own time, so the condition is tried again until two
    // have been read. Levels lie outside the lambda and add up over the tries: 77 may be read in
    // one try and 78 in the next. Each event is acknowledged as soon as it is read.
    ASSERT_TRUE(eventually([&] {
        ASensorEvent event{};
        while (queue->read(&event, 1) == 1) {
            levels.push_back(event.light);
            EXPECT_EQ(0, queue->sendAck(&event, 1));
        }
        return levels.size() >= 2;
    }));
    EXPECT_EQ((std::vector<float>{77.0f, 78.0f}), levels);
    // The acknowledgements are counted afresh on each try, so a call seen twice by the polling is
    // not counted twice. The check is for exactly 2, one for each event published, and a third
    // would make it fail.
    EXPECT_TRUE(eventually([&] {
        int acks = 0;
        for (const alshost::ConnectionCall& call : mService->calls()) {
            acks += call.kind == alshost::ConnectionCall::kAck && call.handle == 1 ? 1 : 0;
        }
        return acks == 2;
    })) << "each acknowledgement reaches the service";

    EXPECT_EQ(0, connection->enableDisable(1, false, 0));
    EXPECT_EQ(0, mService->enabledConnections());
    queue.clear();
    connection.clear();
    // The service learns of the release through the socket, some time after the last local
    // reference is gone, so the count is waited for and not read once.
    EXPECT_TRUE(eventually([&] { return mService->liveConnections() == 0; }))
            << "a released connection is released in the service too";
}

TEST_F(ProxyTest, WithNobodyOnTheSocketTheLookupAnswersNotRegistered) {
    stopFrontEnd();  // removes the socket file
    android::status_t rc = 0;
    EXPECT_EQ(nullptr, lookUp(&rc));
    EXPECT_EQ(-2, rc);

    // A socket file that nobody listens on, as a crash leaves it.
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy takes the closing NUL along, hence size() + 1. The path with its NUL must fit into
    // sun_path, which has 108 bytes on Linux.
    std::memcpy(a.sun_path, mSocket.c_str(), mSocket.size() + 1);
    ASSERT_EQ(0, bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // Closing a bound socket does not remove its file. The first lookup above met a missing path;
    // this one meets a path that exists but refuses the connection, and both must give the same
    // answer.
    close(stale);
    EXPECT_EQ(nullptr, lookUp(&rc));
    EXPECT_EQ(-2, rc);
    EXPECT_EQ(0, LogCapture::countPrefix("sensor service", ANDROID_LOG_ERROR))
            << "a service that is down is no error";
}

// A full service answers a new session busy: the lookup answers not registered, so that the
// library's retries wait, and an event connection waits for its place 400 times 250 ms before
// it answers null, through the sleep seam. One warning says so, however many times it waits.
TEST_F(ProxyTest, AFullServiceIsOneNotRegisteredYetAndAConnectionWaitsForItsPlace) {
    // The fixture's front end must be gone before another is made on the same socket path. The new
    // one gets its access policy before it starts, so no session is let in under the default
    // limits.
    stopFrontEnd();
    alsd::AccessPolicy access;
    access.maxSessionsPerClient = 1;  // of this process
    mFrontEnd = std::make_unique<alsd::FrontEnd>(mService, mSocket, mLog.sink());
    mFrontEnd->setAccess(access);
    std::string error;
    ASSERT_EQ(0, mFrontEnd->start(&error)) << error;
    // Installed before the service is full, so that each wait is recorded from the first one on.
    // Really slept, 399 waits of 250 ms would take 99.75 seconds.
    alstest::SleepRecorder::install();
    alstest::SleepRecorder::clear();

    // This client takes the one place. Greeting before the lookup makes sure that its session is
    // counted by then, so the lookup is the one to be turned away.
    auto held = std::make_unique<RawClient>(mSocket);
    held->greet();
    android::status_t rc = 0;
    EXPECT_EQ(nullptr, lookUp(&rc));
    EXPECT_EQ(-2, rc);
    EXPECT_TRUE(alstest::SleepRecorder::waits().empty()) << "the lookup's caller waits";

    held.reset();
    sp<android::ISensorServer> server;
    // The service notices the hang-up of the held client a little later, so the lookup is repeated
    // until it gets the freed place. The assignment inside the condition keeps the proxy that
    // succeeded, and with it the place.
    ASSERT_TRUE(eventually([&] { return (server = lookUp()) != nullptr; }));
    // The list session holds the one place for good.
    EXPECT_EQ(nullptr, server->createSensorEventConnection(String16()));
    const std::vector<uint64_t> waits = alstest::SleepRecorder::waits();
    alstest::SleepRecorder::uninstall();
    // 399 waits fit 400 tries with a wait between each two and none after the last. The next line
    // checks their length in microseconds: 250000 is 250 ms, and all 399 must have it.
    EXPECT_EQ(399u, waits.size());
    EXPECT_EQ(399, alstest::SleepRecorder::count(250000));
    EXPECT_EQ(2, LogCapture::count("sensor service at " + mSocket + " is full; waiting for a place",
                                   ANDROID_LOG_WARN))
            << "once for the lookup and once for the connection, a session served between";
    EXPECT_EQ(0, LogCapture::countPrefix("sensor service", ANDROID_LOG_ERROR));
    // Served again, the process would warn again at the next refusal.
    server.clear();
    EXPECT_TRUE(eventually([&] { return lookUp() != nullptr; }));
}

TEST_F(ProxyTest, ARegistrationInThisProcessComesFirst) {
    ASSERT_TRUE(mService->registerService());
    const sp<android::ISensorServer> server = lookUp();
    // Taken back right after the lookup, before the checks. The service manager is shared by the
    // whole process, and a registration left in it would make later lookups bypass the socket.
    mService->unregisterService();
    EXPECT_EQ(static_cast<android::ISensorServer*>(mService.get()), server.get());
    // No client on the front end shows that the lookup did not open a session on the socket first
    // and then prefer the local object.
    EXPECT_EQ(0, mFrontEnd->clients());
}

TEST_F(ProxyTest, ReleasedProxiesLeaveNoDescriptorsOrSessionsBehind) {
    // Counted with the front end already running, so its own descriptors are in the number.
    // Service and proxies share this process, so a descriptor leaked on either side shows; twenty
    // rounds make a leak in each round add up to twenty or more.
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        sp<android::ISensorServer> server = lookUp();
        ASSERT_NE(nullptr, server);
        sp<android::ISensorEventConnection> connection =
                server->createSensorEventConnection(String16());
        ASSERT_NE(nullptr, connection);
    }
    EXPECT_TRUE(eventually(
            [&] { return mFrontEnd->clients() == 0 && mService->liveConnections() == 0; }));
    // The service forgets a connection a moment before its end of the channel closes.
    EXPECT_TRUE(eventually([&] { return openDescriptors() == before; }))
            << "descriptors before " << before << ", after " << openDescriptors();
}

// ---- services that do not answer as they should ----

// A listener on the test's socket that gives every client's datagrams to `answer`, which
// replies with raw bytes (or not at all).
class FakeService {
public:
    using Answer = std::function<void(int fd, const std::vector<uint8_t>& request)>;

    // The socket is bound and listening before the constructor returns, so a test may connect at
    // once. The thread is started last, because run() reads both descriptors from its first round
    // on.
    FakeService(const std::string& path, Answer answer) : mAnswer(std::move(answer)) {
        mListenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        // Bind fails when the path already exists, and the destructor leaves the file in place. A
        // test that makes one fake after another therefore unlinks the path in between.
        EXPECT_EQ(0, bind(mListenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
        EXPECT_EQ(0, listen(mListenFd, 16));
        mWakeFd = eventfd(0, EFD_CLOEXEC);
        mThread = std::thread([this] { run(); });
    }
    // The write wakes the thread out of its endless poll, and the join comes before any close, as
    // the thread uses these descriptors and mClients until it ends. An answer that is still
    // blocking holds up the join, so it must be able to finish first.
    ~FakeService() {
        const uint64_t one = 1;
        EXPECT_EQ(8, write(mWakeFd, &one, sizeof(one)));
        mThread.join();
        for (int fd : mClients) close(fd);
        close(mListenFd);
        close(mWakeFd);
    }
    int accepted() const { return mAccepted.load(); }

private:
    void run() {
        for (;;) {
            // The set is built anew in each round, with the wake descriptor in slot 0, the
            // listener in slot 1 and the clients from slot 2 on. A client accepted in this round
            // is not in the set yet and is first served in the next.
            std::vector<pollfd> fds{{mWakeFd, POLLIN, 0}, {mListenFd, POLLIN, 0}};
            for (int fd : mClients) fds.push_back({fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) return;
            // Looked at before the listener and the clients, so a stop takes effect even when
            // requests are waiting.
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) {
                mClients.push_back(accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC));
                mAccepted.fetch_add(1);
            }
            for (size_t i = 2; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                std::vector<uint8_t> request(4096);
                const ssize_t n = recv(fds[i].fd, request.data(), request.size(), MSG_DONTWAIT);
                // A client that hung up reads 0 and is passed over. Its descriptor stays in
                // mClients until the destructor closes it, which matters to tests that count
                // descriptors.
                if (n <= 0) continue;
                request.resize(static_cast<size_t>(n));
                // Answers run on this one thread, one after another: while an answer blocks, no
                // other client is accepted or served.
                mAnswer(fds[i].fd, request);
            }
        }
    }

    Answer mAnswer;
    int mListenFd = -1;
    int mWakeFd = -1;
    std::vector<int> mClients;  // touched by the thread only until it has ended
    // Atomic because the test reads it while the thread may be accepting.
    std::atomic<int> mAccepted{0};
    std::thread mThread;
};

// Offsets into the request header: the type is the 16-bit value at byte 6, the serial the 32-bit
// value at byte 8. A reply has to carry the serial of its request, or the client takes it for the
// answer to another one.
uint32_t serialOf(const std::vector<uint8_t>& request) { return at<uint32_t>(request, 8); }
// The types the fakes tell apart are 1 for the hello, 2 for the sensor list and 3 for a
// connection. A reply has the same number with 0x8000 set, so a hello is answered with 0x8001.
uint16_t typeOf(const std::vector<uint8_t>& request) { return at<uint16_t>(request, 6); }

// Sends one datagram with up to two descriptors attached. The receiver gets duplicates, so the
// caller still owns the ones it passed and has to close them itself.
void sendBytes(int fd, const std::vector<uint8_t>& bytes, int passFd = -1, int passFd2 = -1) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    const int fds[2] = {passFd, passFd2};
    // The first negative descriptor ends the list: (-1, 5) attaches none, (5, -1) one and (5, 6)
    // two.
    const size_t count = passFd < 0 ? 0 : passFd2 < 0 ? 1 : 2;
    if (count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length is what tells how many descriptors there are, as the space is padded. On
        // 64-bit Linux one descriptor has length 20 and two have 24, while the space is 24 for
        // both.
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    // A SOCK_SEQPACKET send takes the whole message or fails, so a short count is not expected.
    // With MSG_NOSIGNAL a client that has gone makes this check fail instead of ending the test
    // process with SIGPIPE.
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), sendmsg(fd, &msg, MSG_NOSIGNAL));
}

std::vector<uint8_t> helloReply(uint32_t serial, uint16_t version = 1, int32_t status = 0) {
    // The version goes both into the header and into the payload after the status. A test that
    // needs the two to differ builds its message by hand.
    return Bytes::message(1 | 0x8000, serial,
                          Bytes().put<int32_t>(status).put<uint32_t>(version).data(), version);
}

// The reply to a connection request: its status and connection 1; the channel goes with it.
std::vector<uint8_t> connectionReply(uint32_t serial, int32_t status = 0) {
    return Bytes::message(3 | 0x8000, serial, Bytes().put<int32_t>(status).put<uint32_t>(1).data());
}

// Fake services on the test's socket in place of the front end.
class FakeServiceTest : public ProxyTest {
protected:
    void SetUp() override {
        ProxyTest::SetUp();
        // The base fixture has a real front end on mSocket; stopping it also removes the file,
        // which frees the path for the fake to bind.
        stopFrontEnd();
    }
    // A deadline that a test waits out: short, as its length is not what is checked, yet
    // long enough for the answers the fake does give on a busy machine.
    static void shortDeadline(const char* ms = "1000") {
        // Tests call this before they make a fake, so the environment is not changed while the
        // fake's thread runs.
        setenv("ALS_SENSOR_SERVICE_TIMEOUT_MS", ms, 1);
    }
    // Runs `call` on a thread of its own and fails, rather than hanging, if it never returns.
    template <typename F>
    auto bounded(F call) {
        // The launch policy is needed: without it the call might be deferred, and wait_for would
        // then report that instead of waiting. The call may capture the test's locals by
        // reference, since this function does not return before it is done.
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call is still blocked";
            // The future of std::async waits for its thread when it is destroyed, so returning or
            // throwing from here would hang just as the call does. The failure is recorded first,
            // so the output still says why.
            std::abort();  // a thread blocked for ever cannot be left behind
        }
        return result.get();
    }
};

TEST_F(FakeServiceTest, AServiceThatAcceptsAndNeverAnswersIsNotFoundOnceTheDeadlinePasses) {
    shortDeadline("100");  // nothing is answered at all
    FakeService silent(mSocket, [](int, const std::vector<uint8_t>&) {});
    android::status_t rc = 0;
    const sp<android::ISensorServer> server = bounded([&] { return lookUp(&rc); });
    EXPECT_EQ(nullptr, server);
    EXPECT_EQ(-2, rc);
    // One connection in all: a lookup that runs into the deadline does not connect again by
    // itself.
    EXPECT_EQ(1, silent.accepted());
    EXPECT_EQ(1, LogCapture::countPrefix("sensor service at " + mSocket + " did not answer",
                                         ANDROID_LOG_ERROR));
}

TEST_F(FakeServiceTest, AServiceThatFallsSilentAfterTheHelloLeavesADeadProxy) {
    shortDeadline();
    FakeService greetsOnly(mSocket, [](int fd, const std::vector<uint8_t>& request) {
        if (typeOf(request) == 1) sendBytes(fd, helloReply(serialOf(request)));
    });
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    // The missed reply gives an empty list and ends the proxy for good. A missed connection reply
    // is treated differently, as the next test shows.
    EXPECT_EQ(0u, bounded([&] { return server->getSensorList(String16()).size(); }));
    const int accepted = greetsOnly.accepted();
    // Dead from now on: answered at once, without another try.
    EXPECT_EQ(nullptr, bounded([&] { return server->createSensorEventConnection(String16()); }));
    EXPECT_EQ(0u, server->getSensorList(String16()).size());
    EXPECT_EQ(accepted, greetsOnly.accepted());
}

// The library keeps its proxy while it retries a connection that came back null, so a missed
// connection reply must not leave that proxy refusing every later one.
TEST_F(FakeServiceTest, AConnectionRequestThatMissedItsDeadlineIsTriedAfreshNextTime) {
    shortDeadline();
    int channel[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel));
    // Declared before the fake, so that it outlives the thread that uses it: the fake is destroyed
    // first and joins its thread.
    std::atomic<int> connectionRequests{0};
    FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
        if (typeOf(request) == 1) sendBytes(fd, helloReply(serialOf(request)));
        // The first connection request goes unanswered; later ones are served.
        if (typeOf(request) == 3 && connectionRequests.fetch_add(1) > 0) {
            sendBytes(fd, connectionReply(serialOf(request)), channel[0]);
        }
    });
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(nullptr, bounded([&] { return server->createSensorEventConnection(String16()); }));
    const sp<android::ISensorEventConnection> connection =
            bounded([&] { return server->createSensorEventConnection(String16()); });
    EXPECT_NE(nullptr, connection) << "the proxy stayed dead after one missed reply";
    // Two calls and two requests: neither call repeated its request on its own.
    EXPECT_EQ(2, connectionRequests.load());
    close(channel[0]);
    close(channel[1]);
}

TEST_F(FakeServiceTest, AConnectionWhoseServiceFallsSilentAnswersErrorsAndAcksNeverBlock) {
    shortDeadline();
    int channel[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel));
    FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
        if (typeOf(request) == 1) sendBytes(fd, helloReply(serialOf(request)));
        if (typeOf(request) == 3) {
            sendBytes(fd, connectionReply(serialOf(request)), channel[0]);
        }
        // Everything else goes unanswered, and is never read past the socket's buffer.
    });
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    const sp<android::ISensorEventConnection> connection =
            server->createSensorEventConnection(String16());
    ASSERT_NE(nullptr, connection);
    // EXPECT_GT(0, x) holds when x is negative. Any error will do here; what counts is that the
    // call comes back with one.
    EXPECT_GT(0, bounded([&] { return connection->enableDisable(1, true, 0); }));
    EXPECT_GT(0, connection->setEventRate(1, 1000));
    ASensorEvent event{};
    EXPECT_GT(0, bounded([&] { return connection->acknowledge(&event, 1); }));
    close(channel[0]);
    close(channel[1]);
}

// A connection whose request missed its deadline is dead: its channel is shut down at the
// client's end, which its reader's poll sees as a hang-up, as when the service closes it, so
// that the reader reconnects instead of waiting on a channel that goes nowhere.
TEST_F(FakeServiceTest, AConnectionTakenAsDeadHangsUpItsChannel) {
    shortDeadline("200");
    int channel[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel));
    FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
        if (typeOf(request) == 1) sendBytes(fd, helloReply(serialOf(request)));
        if (typeOf(request) == 3) sendBytes(fd, connectionReply(serialOf(request)), channel[0]);
    });
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    const sp<android::ISensorEventConnection> connection =
            server->createSensorEventConnection(String16());
    ASSERT_NE(nullptr, connection);
    pollfd p{connection->getChannelFd(), POLLIN, 0};
    ASSERT_EQ(0, poll(&p, 1, 0)) << "a live channel with nothing in it";

    EXPECT_GT(0, bounded([&] { return connection->enableDisable(1, true, 0); }));
    p.revents = 0;
    ASSERT_EQ(1, poll(&p, 1, 0));
    EXPECT_NE(0, p.revents & POLLHUP) << "the dead connection's channel did not hang up";
    // The service's end sees it too: its channel is gone.
    pollfd theirs{channel[1], POLLIN, 0};
    EXPECT_EQ(1, poll(&theirs, 1, 1000));
    close(channel[0]);
    close(channel[1]);
}

TEST_F(FakeServiceTest, AcknowledgementsToAServiceThatDoesNotReadAreDroppedNotWaitedFor) {
    int channel[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel));
    FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
        if (typeOf(request) == 1) sendBytes(fd, helloReply(serialOf(request)));
        if (typeOf(request) == 3) {
            sendBytes(fd, connectionReply(serialOf(request)), channel[0]);
            // From here on the fake stops reading this client: its socket fills up.
            for (;;) {
                // With no events asked for, poll still reports a hang-up or an error, but not the
                // data piling up. It therefore sleeps until the client closes, and the requests
                // stay unread in the socket.
                pollfd p{fd, 0, 0};
                if (poll(&p, 1, -1) != 0) return;  // hang-up: the client is gone
            }
        }
    });
    const sp<android::ISensorServer> server = lookUp();
    ASSERT_NE(nullptr, server);
    sp<android::ISensorEventConnection> connection =
            server->createSensorEventConnection(String16());
    ASSERT_NE(nullptr, connection);
    ASensorEvent event{};
    event.sensor = 1;
    int dropped = 0;
    bounded([&] {
        // Stops at the first -EAGAIN, the answer once the socket's buffer is full. The cap of
        // 100000 ends the loop if that never happens, and the check below then fails with 0.
        for (int i = 0; i < 100000 && dropped == 0; ++i) {
            dropped += connection->acknowledge(&event, 1) == -EAGAIN ? 1 : 0;
        }
        return 0;
    });
    EXPECT_EQ(1, dropped) << "the socket never filled";
    // Has to come before the fake is destroyed: closing this client ends the fake's wait for a
    // hang-up, without which the join in its destructor would not return.
    connection.clear();
    close(channel[0]);
    close(channel[1]);
}

// Sensor lists laid out from the document: one the proxy must decode field by field, and
// malformed ones it must refuse as a whole, counting the service as dead.
std::vector<uint8_t> sensorRecord(uint32_t flags, uint16_t nameLength, const std::string& name,
                                  uint16_t vendorLength, const std::string& vendor) {
    // The fixed part is 28 bytes: six 4-byte values and two 2-byte lengths, then both texts
    // without a NUL. "Lamp" and "Acme" make it 36. The lengths are given apart from the texts, so
    // a test can make them disagree.
    return Bytes()
            .put<int32_t>(7)
            .put<int32_t>(5)
            .put<uint32_t>(flags)
            .put<float>(10.0f)
            .put<float>(0.5f)
            .put<int32_t>(3)
            .put<uint16_t>(nameLength)
            .put<uint16_t>(vendorLength)
            .text(name)
            .text(vendor)
            .data();
}

std::vector<uint8_t> listPayload(int32_t status, uint32_t count,
                                 const std::vector<std::vector<uint8_t>>& records) {
    Bytes b;
    // The count is written as given and not taken from the records, which lets a case announce 2
    // and send 1.
    b.put<int32_t>(status).put<uint32_t>(count);
    std::vector<uint8_t> out = b.data();
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

class ListReplyTest : public FakeServiceTest {
protected:
    android::Vector<android::Sensor> listFrom(const std::vector<uint8_t>& payload) {
        // The fake lives for one list request. Whatever is not a hello gets the payload as a list
        // reply, with the right serial, so that nothing but the payload can be at fault.
        FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
            if (typeOf(request) == 1) return sendBytes(fd, helloReply(serialOf(request)));
            sendBytes(fd, Bytes::message(2 | 0x8000, serialOf(request), payload));
        });
        const sp<android::ISensorServer> server = lookUp();
        EXPECT_NE(nullptr, server);
        android::Vector<android::Sensor> list;
        if (server != nullptr) list = bounded([&] { return server->getSensorList(String16()); });
        // Frees the path for the next call within the same test. Sessions already open are not
        // touched by removing the name.
        unlink(mSocket.c_str());
        return list;
    }
};

TEST_F(ListReplyTest, ARecordIsDecodedFromItsDocumentedOffsets) {
    const android::Vector<android::Sensor> good =
            listFrom(listPayload(0, 1, {sensorRecord(1, 4, "Lamp", 4, "Acme")}));
    ASSERT_EQ(1u, good.size());
    EXPECT_EQ(7, good[0].getHandle());
    EXPECT_EQ(5, good[0].getType());
    EXPECT_TRUE(good[0].isWakeUpSensor());
    EXPECT_EQ(10.0f, good[0].getMaxValue());
    EXPECT_EQ(0.5f, good[0].getResolution());
    EXPECT_EQ(3, good[0].getMinDelay());
    EXPECT_STREQ("Lamp", good[0].getName().string());
    EXPECT_STREQ("Acme", good[0].getVendor().string());
}

struct BadList {
    const char* what;
    std::vector<uint8_t> payload;
};

TEST_F(ListReplyTest, AMalformedListIsRefusedWhole) {
    const std::vector<uint8_t> one = sensorRecord(0, 1, "L", 1, "V");
    // 65 well-formed records under a matching count of 65, so the number of records is the one
    // thing wrong. In the same way, the trailing case below is a good list with one byte too many.
    std::vector<std::vector<uint8_t>> many(65, one);
    std::vector<uint8_t> trailing = listPayload(0, 1, {one});
    trailing.push_back(0);
    const BadList cases[] = {
            {"more records than the limit", listPayload(0, 65, many)},
            {"a count beyond the records", listPayload(0, 2, {one})},
            {"a name longer than the limit",
             listPayload(0, 1, {sensorRecord(0, 129, std::string(129, 'n'), 0, "")})},
            {"a name length past the end", listPayload(0, 1, {sensorRecord(0, 200, "L", 0, "")})},
            {"a NUL inside a name",
             listPayload(0, 1, {sensorRecord(0, 3, std::string("a\0b", 3), 0, "")})},
            {"flags beyond wake-up", listPayload(0, 1, {sensorRecord(2, 1, "L", 1, "V")})},
            {"records with an error status", listPayload(-2, 1, {one})},
            {"a byte after the last record", trailing},
            {"no count", Bytes().put<int32_t>(0).data()},
    };
    for (const BadList& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        EXPECT_EQ(0u, listFrom(c.payload).size());
        // An empty result alone could also come from a list that was taken as empty; the log line
        // proves the refusal. The log is cleared for each case, so the count of 1 belongs to this
        // one.
        EXPECT_EQ(1, LogCapture::countPrefix("sensor service at " + mSocket +
                                             " sent a malformed sensor list"))
                << LogCapture::dump();
    }
}

// Replies to the hello that no client of this version may take: each leaves a null interface
// and one error line in the platform log.
struct BadHello {
    const char* what;
    std::function<std::vector<uint8_t>(uint32_t serial)> reply;
    const char* logged;
};

const BadHello kBadHellos[] = {
        {"a service of version 2", [](uint32_t s) { return helloReply(s, 2, -93); },
         "speaks protocol version 2; this client speaks 1"},
        {"a version 2 header with status 0", [](uint32_t s) { return helloReply(s, 2, 0); },
         "speaks protocol version 2; this client speaks 1"},
        {"refused as version 1 by the service",
         [](uint32_t s) {
             // Here the header says version 1 and the payload 3, and the expected line names 3:
             // the version reported is the one in the payload. -93 is -EPROTONOSUPPORT on Linux.
             return Bytes::message(0x8001, s, Bytes().put<int32_t>(-93).put<uint32_t>(3).data());
         },
         "speaks protocol version 3; this client speaks 1"},
        {"wrong magic",
         [](uint32_t s) {
             // The last two arguments are the header's version and its magic. Type, serial, status
             // and version are all as they should be, so the magic alone decides.
             return Bytes::message(0x8001, s, Bytes().put<int32_t>(0).put<uint32_t>(1).data(), 1,
                                   0xDEADBEEF);
         },
         "wrong magic"},
        {"a reply to another serial", [](uint32_t s) { return helloReply(s + 1); },
         "a reply to another request"},
        {"a cut reply",
         [](uint32_t s) {
             std::vector<uint8_t> r = helloReply(s);
             // The payload starts at byte 16, so 12 bytes end right after the serial, inside the
             // header.
             r.resize(12);
             return r;
         },
         "shorter than a header"},
        {"a hello reply without its version",
         [](uint32_t s) { return Bytes::message(0x8001, s, Bytes().put<int32_t>(0).data()); },
         "malformed hello reply"},
};

TEST_F(FakeServiceTest, AHelloReplyOfAnotherVersionOrShapeLeavesANullInterfaceAndAnError) {
    for (const BadHello& c : kBadHellos) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
            sendBytes(fd, c.reply(serialOf(request)));
        });
        android::status_t rc = 0;
        EXPECT_EQ(nullptr, bounded([&] { return lookUp(&rc); }));
        EXPECT_EQ(-2, rc);
        int errors = 0;
        for (const alstest::LogLine& line : LogCapture::lines()) {
            // Priority, tag and text must all match, and on exactly one line: a lookup that logged
            // its error twice would fail as well.
            if (line.priority == ANDROID_LOG_ERROR && line.tag == "Sensors" &&
                line.text.find(c.logged) != std::string::npos) {
                ++errors;
            }
        }
        EXPECT_EQ(1, errors) << LogCapture::dump();
        unlink(mSocket.c_str());
    }
}

// Connection replies that must not leave a connection, nor a descriptor, behind.
struct BadConnectionReply {
    const char* what;
    int32_t status;
    int descriptors;  // 0, 1 or 2 attached
    bool pipe;        // a pipe instead of a SOCK_SEQPACKET socket
};

const BadConnectionReply kBadConnectionReplies[] = {
        {"status 0 without a channel", 0, 0, false},
        {"a channel that is a pipe", 0, 1, true},
        {"an error status with a descriptor", -19, 1, false},
        {"two descriptors", 0, 2, false},
};

TEST_F(FakeServiceTest, AConnectionReplyWithTheWrongDescriptorsLeavesNoneOpen) {
    for (const BadConnectionReply& c : kBadConnectionReplies) {
        SCOPED_TRACE(c.what);
        // Taken before the fake exists. The inner block then destroys the connection, the server
        // and the fake, in that order, so every descriptor of the case should be closed when the
        // count is compared, without waiting.
        const int before = openDescriptors();
        {
            FakeService fake(mSocket, [&](int fd, const std::vector<uint8_t>& request) {
                if (typeOf(request) == 1) return sendBytes(fd, helloReply(serialOf(request)));
                int fds[2] = {-1, -1};
                if (c.pipe) {
                    // A fatal assertion needs a function that returns void, which this lambda
                    // does. It leaves the lambda alone, not the test.
                    ASSERT_EQ(0, pipe(fds));
                } else {
                    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds));
                }
                sendBytes(fd, connectionReply(serialOf(request), c.status),
                          c.descriptors > 0 ? fds[0] : -1, c.descriptors > 1 ? fds[1] : -1);
                // Both ends are closed here even when none or one was attached. Those that were
                // sent live on as the receiver's duplicates, so whatever is still open after the
                // block was left by the proxy.
                close(fds[0]);
                close(fds[1]);
            });
            const sp<android::ISensorServer> server = lookUp();
            ASSERT_NE(nullptr, server);
            sp<android::ISensorEventConnection> connection =
                    server->createSensorEventConnection(String16());
            if (c.descriptors == 2) {
                // One channel is kept; the other is closed on arrival.
                EXPECT_NE(nullptr, connection);
            } else {
                EXPECT_EQ(nullptr, connection);
            }
        }
        unlink(mSocket.c_str());
        EXPECT_EQ(before, openDescriptors());
    }
}

}  // namespace
}  // namespace sensordtest
