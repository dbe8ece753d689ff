// ASensorEvent is a wire format: the service sends whole records and the client reads the lux
// value at a fixed byte offset. Every build, the cross builds included, must lay it out as a
// 64-bit Android device does, or readings come out as garbage without any error.
#include <android/sensor.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ChannelConnection.h"
#include "sensor/ISensorEventConnection.h"
#include "sensor/SensorEventQueue.h"

namespace {

constexpr size_t kRecordSize = 104;
constexpr size_t kLightOffset = 24;

struct FieldCase {
    const char* field;
    size_t actual;
    size_t expected;
};

// The fields the service fills in and the client reads, at their device offsets.
const FieldCase kFields[] = {
    {"version", offsetof(ASensorEvent, version), 0},
    {"sensor", offsetof(ASensorEvent, sensor), 4},
    {"type", offsetof(ASensorEvent, type), 8},
    {"timestamp", offsetof(ASensorEvent, timestamp), 16},
    {"light", offsetof(ASensorEvent, light), kLightOffset},
    {"flags", offsetof(ASensorEvent, flags), 88},
    {"reserved1", offsetof(ASensorEvent, reserved1), 92},
};

TEST(EventLayoutTest, RecordHasTheDeviceSize) {
    // One datagram is one record: a client of another size rejects every event it is sent.
    EXPECT_EQ(kRecordSize, sizeof(ASensorEvent));
}

TEST(EventLayoutTest, FieldsSitAtTheDeviceOffsets) {
    for (const FieldCase& c : kFields) {
        EXPECT_EQ(c.expected, c.actual) << c.field;
    }
}

template <typename T>
void put(std::vector<unsigned char>& record, size_t offset, T value) {
    std::memcpy(record.data() + offset, &value, sizeof(value));
}

// A record built byte by byte at the device offsets, sent over a real channel and read back
// through the platform's event queue: the decoded fields must be the ones that were placed.
TEST(EventLayoutTest, QueueDecodesARecordBuiltAtTheDeviceOffsets) {
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds)) << std::strerror(errno);
    const int serviceFd = fds[0];
    android::sp<android::SensorEventQueue> queue =
        new android::SensorEventQueue(new alstest::ChannelConnection(fds[1]));

    std::vector<unsigned char> record(kRecordSize, 0);
    put<int32_t>(record, 0, static_cast<int32_t>(kRecordSize));
    put<int32_t>(record, 4, 7);
    put<int32_t>(record, 8, ASENSOR_TYPE_LIGHT);
    put<int64_t>(record, 16, INT64_C(0x0102030405060708));
    put<float>(record, kLightOffset, 321.75f);
    put<uint32_t>(record, 88, 0x5au);
    ASSERT_EQ(static_cast<ssize_t>(record.size()),
              ::send(serviceFd, record.data(), record.size(), 0));

    ASensorEvent event;
    std::memset(&event, 0xff, sizeof(event));
    ASSERT_EQ(1, queue->read(&event, 1));
    EXPECT_EQ(static_cast<int32_t>(kRecordSize), event.version);
    EXPECT_EQ(7, event.sensor);
    EXPECT_EQ(ASENSOR_TYPE_LIGHT, event.type);
    EXPECT_EQ(INT64_C(0x0102030405060708), event.timestamp);
    EXPECT_EQ(321.75f, event.light);
    EXPECT_EQ(0x5au, event.flags);
    ::close(serviceFd);
}

}  // namespace
