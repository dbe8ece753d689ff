/*
 * Adds faults and a call history to the host service by overriding its hooks. What a test asks for
 * waits under mFaultLock until a hook uses it: refusesConnection spends the refusals, and
 * makeChannel picks the socket type and notes the ids of datagram channels, which
 * raiseChannelError later takes out again. onCall fills a bounded history under a lock of its own.
 */
#include "TestSensorService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace alstest {

namespace {

int boundLoopbackUdp(sockaddr_in* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so bind picks a free one; getsockname then reads it back, because
    // the other socket needs it to connect.
    socklen_t length = sizeof(a);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(fd);
        return -1;
    }
    *address = a;
    return fd;
}

// Two loopback UDP sockets connected to each other: once the service's end is gone, a send
// from the client's end draws a port-unreachable error that the client's poll reports.
bool makeDatagramPair(int* clientFd, int* serviceFd) {
    sockaddr_in clientAddress{}, serviceAddress{};
    const int c = boundLoopbackUdp(&clientAddress);
    const int s = c >= 0 ? boundLoopbackUdp(&serviceAddress) : -1;
    // Both sockets must be bound before either connects, since each needs the other's port. If a
    // step fails, whichever sockets exist are closed and the outputs stay untouched.
    if (c < 0 || s < 0 ||
        connect(c, reinterpret_cast<sockaddr*>(&serviceAddress), sizeof(serviceAddress)) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&clientAddress), sizeof(clientAddress)) != 0) {
        if (c >= 0) close(c);
        if (s >= 0) close(s);
        return false;
    }
    *clientFd = c;
    *serviceFd = s;
    return true;
}

}  // namespace

TestSensorService::TestSensorService(std::vector<android::Sensor> sensors)
    : HostSensorService(std::move(sensors)) {}

void TestSensorService::failNextConnections(int count) {
    std::lock_guard<std::mutex> lock(mFaultLock);
    mFailConnections = count;
}

void TestSensorService::setChannelKind(ChannelKind kind) {
    std::lock_guard<std::mutex> lock(mFaultLock);
    mChannelKind = kind;
}

// Each refusal uses up one of the count: after failNextConnections(2) the answers are true, true,
// then false. Zero or a negative count refuses nothing.
bool TestSensorService::refusesConnection() {
    std::lock_guard<std::mutex> lock(mFaultLock);
    if (mFailConnections <= 0) return false;
    --mFailConnections;
    return true;
}

bool TestSensorService::makeChannel(int id, int sendBuffer, int* clientFd, int* serviceFd) {
    std::lock_guard<std::mutex> lock(mFaultLock);
    if (mChannelKind == ChannelKind::kSeqPacket) {
        return HostSensorService::makeChannel(id, sendBuffer, clientFd, serviceFd);
    }
    if (!makeDatagramPair(clientFd, serviceFd)) return false;
    // Noted only once the pair exists, so a failed attempt leaves no id behind for
    // raiseChannelError.
    mDatagramIds.insert(id);
    return true;
}

int TestSensorService::raiseChannelError(bool withInput) {
    return hangUpChannels(
            [this](int id) {
                std::lock_guard<std::mutex> lock(mFaultLock);
                // erase both tests and forgets the id, so a channel is picked once and a second
                // call passes it over.
                return mDatagramIds.erase(id) > 0;
            },
            withInput,
            [](int clientFd) {
                // The service's end is closed: this send draws the error the client sees.
                const char probe = 0;
                if (clientFd >= 0) ::send(clientFd, &probe, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            });
}

void TestSensorService::onCall(const alshost::ConnectionCall& call) {
    std::lock_guard<std::mutex> lock(mCallsLock);
    // At 65536 entries the oldest goes before the new one is added, so the history never outgrows
    // kMaxCalls.
    if (mCalls.size() == kMaxCalls) mCalls.pop_front();
    mCalls.push_back(call);
}

std::vector<alshost::ConnectionCall> TestSensorService::calls() const {
    std::lock_guard<std::mutex> lock(mCallsLock);
    return std::vector<alshost::ConnectionCall>(mCalls.begin(), mCalls.end());
}

void TestSensorService::clearCalls() {
    std::lock_guard<std::mutex> lock(mCallsLock);
    mCalls.clear();
}

}  // namespace alstest
