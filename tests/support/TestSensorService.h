// The host sensor service with what only tests need: connection requests refused on demand,
// loopback datagram channels that can be made to report an error, and a record of every call
// a client makes. Built with the tests (and the benchmarks) alone; the daemon and the
// programs link the service without it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "HostSensorService.h"

namespace alstest {

// How a connection's channel is built. Datagram channels can be made to report an error.
enum class ChannelKind { kSeqPacket, kDatagram };

// Thread-safe: every member may be called from any thread.
class TestSensorService : public alshost::HostSensorService {
public:
    explicit TestSensorService(
            std::vector<android::Sensor> sensors = alshost::SensorLists::oneLight());

    // The next `count` connection requests are answered with null.
    void failNextConnections(int count);
    // Channel kind for connections made from now on.
    void setChannelKind(ChannelKind kind);
    // Makes every live datagram connection report an error, with input waiting if asked.
    int raiseChannelError(bool withInput);

    // The most recent calls, oldest first (up to kMaxCalls are kept).
    std::vector<alshost::ConnectionCall> calls() const;
    void clearCalls();
    static constexpr size_t kMaxCalls = 1 << 16;

protected:
    ~TestSensorService() override = default;

    bool refusesConnection() override;
    bool makeChannel(int id, int sendBuffer, int* clientFd, int* serviceFd) override;
    void onCall(const alshost::ConnectionCall& call) override;

private:
    // Taken inside the service's own lock (from the hooks), never around a call into it.
    mutable std::mutex mFaultLock;
    int mFailConnections = 0;                            // guarded by mFaultLock
    ChannelKind mChannelKind = ChannelKind::kSeqPacket;  // guarded by mFaultLock
    std::set<int> mDatagramIds;                          // guarded by mFaultLock
    // Calls have a lock of their own: a client acknowledging events must not wait for a
    // burst that is still being written under the service's lock.
    mutable std::mutex mCallsLock;
    std::deque<alshost::ConnectionCall> mCalls;  // guarded by mCallsLock
};

}  // namespace alstest
