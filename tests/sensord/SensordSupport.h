// What the sensor daemon's tests share: a fresh folder for sockets, a front end serving a host
// service there, raw protocol bytes laid out as src/wire/PROTOCOL.md describes them, and a raw
// client.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <utils/StrongPointer.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrontEnd.h"
#include "TempDir.h"
#include "TestSensorService.h"

namespace sensordtest {

using alstest::TempDir;

// Lines the front end logged, safe to read while it runs.
class LogLines {
public:
    void add(const std::string& line);
    std::vector<std::string> lines() const;
    int countContaining(const std::string& text) const;
    alsd::LogSink sink();

private:
    mutable std::mutex mLock;
    std::vector<std::string> mLines;  // guarded by mLock
};

// Bytes laid out as PROTOCOL.md describes them, field by field, in host order.
class Bytes {
public:
    template <typename T>
    Bytes& put(T value) {
        const size_t at = mData.size();
        mData.resize(at + sizeof(T));
        std::memcpy(mData.data() + at, &value, sizeof(T));
        return *this;
    }
    Bytes& text(const std::string& s) {
        mData.insert(mData.end(), s.begin(), s.end());
        return *this;
    }
    const std::vector<uint8_t>& data() const { return mData; }

    // A whole message: the 16-byte header (magic, version, type, serial, payload length) and
    // the payload.
    static std::vector<uint8_t> message(uint16_t type, uint32_t serial,
                                        const std::vector<uint8_t>& payload = {},
                                        uint16_t version = 1, uint32_t magic = 0x4F414C53);

private:
    std::vector<uint8_t> mData;
};

// Reads fields back from received bytes at the offsets PROTOCOL.md gives.
template <typename T>
T at(const std::vector<uint8_t>& bytes, size_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// A client socket speaking raw bytes.
class RawClient {
public:
    explicit RawClient(const std::string& path);
    ~RawClient();
    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }
    bool send(const std::vector<uint8_t>& bytes);
    // Sends one datagram with descriptor `fd` attached (SCM_RIGHTS).
    bool sendWithDescriptor(const std::vector<uint8_t>& bytes, int fd);
    // The next datagram within the timeout; false when none came or the peer closed. A
    // descriptor that came with it goes to *receivedFd (the caller closes it). What a peer
    // sent before it closed is read even when it closed with a datagram of ours unread.
    bool receive(std::vector<uint8_t>* bytes, int* receivedFd = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Whether the peer closes the session (with nothing more to read) within the timeout.
    bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    // Sends a hello and checks its reply.
    void greet();
    // On a greeted session: makes an event connection and enables sensor 1 on it with
    // requests of serials `serial` and `serial + 1`. Gives the channel's descriptor (the caller
    // closes it), or -1 when either is refused.
    int openChannel(uint32_t serial);

private:
    int mFd = -1;
};

// What the kernel may hold for one channel the front end hands out: the send buffer it asks
// for doubled, and the one record the kernel lets past it (under 2 KiB of buffer on any kernel).
constexpr int64_t kMostQueuedPerChannel = 2 * alsd::kChannelSendBufferBytes + 2048;
// Records waiting on a channel's client end, from the kernel's count of their bytes; -1 when
// it cannot say.
int waitingRecords(int channel);

// Open descriptors of this process.
int openDescriptors();

// The host sensor service served by a front end on a socket in a fresh folder, which
// ALS_SENSOR_SERVICE names for the test's length.
class FrontEndTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Starts a new front end over `service` on the same socket.
    void startFrontEnd(const android::sp<alstest::TestSensorService>& service);
    void stopFrontEnd();

    std::unique_ptr<TempDir> mDir;
    std::string mSocket;
    LogLines mLog;
    android::sp<alstest::TestSensorService> mService;
    std::unique_ptr<alsd::FrontEnd> mFrontEnd;
};

// Entries of a /proc folder, of this process or another ("." and ".." left out); -1 when it
// cannot be read.
int entries(const std::string& folder);
// VmRSS of process `pid`, in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid);
// The CPU time of process `pid` so far, user and system, in clock ticks; -1 when it cannot be
// read.
long cpuTicks(pid_t pid);
// The process that serves `socket`, as the kernel names the peer of a session with it; -1
// when nobody does.
pid_t servingPid(const std::string& socket);

// Every record waiting on an event channel, by its light level, in order.
std::vector<float> drainLevels(int channel);

// A socket bound at `path` and closed: what a daemon killed with SIGKILL leaves.
void leaveStaleSocket(const std::string& path);

}  // namespace sensordtest
