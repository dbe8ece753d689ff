// Datagrams of any size and content on a real SOCK_SEQPACKET channel, read through the
// platform's event queue in batches of any size and converted as the worker converts them.
// Whole records come back byte for byte, in order, none invented and none lost; each level
// converts as luxFromLevel says; a drained channel reads as empty.
//
// Input: repeated [size byte][batch byte][payload]; a size byte of 0xff stands for one whole
// record, any other for that many bytes (a malformed datagram).
#include <android/sensor.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "ChannelConnection.h"
#include "Lux.h"
#include "sensor/ISensorEventConnection.h"
#include "sensor/SensorEventQueue.h"

namespace {

constexpr size_t kRecord = sizeof(ASensorEvent);

struct Datagram {
    std::vector<unsigned char> bytes;
    bool whole() const { return bytes.size() == kRecord; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int serviceFd = fds[0];
    android::sp<android::SensorEventQueue> queue =
            new android::SensorEventQueue(new alstest::ChannelConnection(fds[1]));

    std::deque<Datagram> sent;
    std::vector<size_t> batches;
    size_t at = 0;
    while (at + 2 <= size && sent.size() < 64) {
        const uint8_t sizeByte = data[at];
        batches.push_back(1 + data[at + 1] % 4);
        at += 2;
        const size_t length = sizeByte == 0xff ? kRecord : sizeByte;
        Datagram d;
        d.bytes.assign(length, 0);
        const size_t available = size - at < length ? size - at : length;
        if (available > 0) std::memcpy(d.bytes.data(), data + at, available);
        at += available;
        if (::send(serviceFd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT) !=
            static_cast<ssize_t>(d.bytes.size())) {
            break;  // the channel is full: what was sent is checked
        }
        sent.push_back(std::move(d));
    }

    // Reads until the channel is empty. A malformed datagram is never taken for a record
    // (larger ones are cut to their first record, as the queue reads one record per
    // datagram); it ends a batch, or fails a read that has copied nothing.
    ASensorEvent events[4];
    size_t batch = 0;
    for (int guard = 0; guard < 4 * 64 + 8; ++guard) {
        const size_t count = batches.empty() ? 1 : batches[batch++ % batches.size()];
        std::memset(events, 0xa5, sizeof(events));
        const ssize_t n = queue->read(events, count);
        if (n < 0) {
            // Only a short datagram at the head, which the read consumed.
            if (sent.empty() || sent.front().bytes.size() >= kRecord ||
                sent.front().bytes.empty()) {
                std::abort();
            }
            sent.pop_front();
            continue;
        }
        if (static_cast<size_t>(n) > count) std::abort();
        if (n == 0) {
            if (sent.empty()) break;  // drained
            // An empty datagram reads as "nothing waits"; anything else would be a record.
            if (!sent.front().bytes.empty()) std::abort();
            sent.pop_front();
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (sent.empty() || sent.front().bytes.size() < kRecord) std::abort();
            if (std::memcmp(&events[i], sent.front().bytes.data(), kRecord) != 0) std::abort();
            float level;
            std::memcpy(&level, sent.front().bytes.data() + offsetof(ASensorEvent, light),
                        sizeof(level));
            const int32_t lux = als::luxFromLevel(events[i].light);
            if (lux != als::luxFromLevel(level)) std::abort();
            sent.pop_front();
        }
        // A batch cut short ends at a malformed datagram, which it has consumed, or at the
        // end of what was sent.
        if (static_cast<size_t>(n) < count && !sent.empty()) {
            if (sent.front().bytes.size() >= kRecord) std::abort();  // a record left behind
            sent.pop_front();
        }
    }
    if (!sent.empty()) std::abort();
    ::close(serviceFd);
    return 0;
}
