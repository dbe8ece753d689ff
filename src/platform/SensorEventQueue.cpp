#include "sensor/SensorEventQueue.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace android {

SensorEventQueue::SensorEventQueue(const sp<ISensorEventConnection>& connection)
    : mConnection(connection) {}

SensorEventQueue::~SensorEventQueue() = default;

int SensorEventQueue::getFd() const { return mConnection->getChannelFd(); }

ssize_t SensorEventQueue::read(ASensorEvent* events, size_t count) {
    size_t copied = 0;
    while (copied < count) {
        // One datagram is one whole record.
        const ssize_t n = ::recv(getFd(), &events[copied], sizeof(ASensorEvent), MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(sizeof(ASensorEvent))) {
            ++copied;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A failure after some records is put off: with two copied, the call returns 2. An empty
        // channel, or n == 0, gives 0.
        if (copied > 0 || n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
        // With nothing copied, a nonzero n is either an error or a datagram shorter than one
        // record.
        return n < 0 ? -errno : -EBADMSG;
    }
    return static_cast<ssize_t>(copied);
}

bool SensorEventQueue::isWakeUp(int32_t handle) const {
    return std::find(mWakeUpHandles.begin(), mWakeUpHandles.end(), handle) != mWakeUpHandles.end();
}

int SensorEventQueue::sendAck(const ASensorEvent* events, int count) {
    if (count <= 0) return 0;
    const auto end = events + count;
    const auto wakeUp = [this](const ASensorEvent& e) { return isWakeUp(e.sensor); };
    const ptrdiff_t owed = std::count_if(events, end, wakeUp);
    // Most queues carry no wake-up sensor at all: then nothing is sent, and nothing wakes the
    // service on the way to the reader.
    if (owed == 0) return 0;
    // When every event is owed, the caller's array goes out directly, without a copy.
    if (owed == count) return mConnection->acknowledge(events, static_cast<size_t>(count));
    std::vector<ASensorEvent> owedEvents;
    std::copy_if(events, end, std::back_inserter(owedEvents), wakeUp);
    return mConnection->acknowledge(owedEvents.data(), owedEvents.size());
}

void SensorEventQueue::dropWaiting() {
    // Wake-up sensors' events are still acknowledged: the service holds a wake lock for each
    // until then, whether or not anyone reads them.
    ASensorEvent events[16];
    for (;;) {
        // Only while the channel has input and nothing else to say: a read would take a
        // pending error with it, which the owner's looper must still see, as a hang-up.
        pollfd p{getFd(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1 || p.revents != POLLIN) return;
        const ssize_t n = read(events, std::size(events));
        if (n <= 0) return;
        sendAck(events, static_cast<int>(n));
    }
}

int SensorEventQueue::enableSensor(const Sensor* sensor) {
    if (sensor->isWakeUpSensor() && !isWakeUp(sensor->getHandle())) {
        mWakeUpHandles.push_back(sensor->getHandle());
    }
    // With no sensor enabled, whatever the channel holds was sent before the last disable:
    // read after this enable, it would pass for a level of now. The service sends the
    // current one once the sensor is enabled.
    if (mEnabledHandles.empty()) dropWaiting();
    const int32_t handle = sensor->getHandle();
    if (std::find(mEnabledHandles.begin(), mEnabledHandles.end(), handle) ==
        mEnabledHandles.end()) {
        mEnabledHandles.push_back(handle);
    }
    return mConnection->enableDisable(handle, true, 0);
}

int SensorEventQueue::disableSensor(const Sensor* sensor) const {
    const int32_t handle = sensor->getHandle();
    mEnabledHandles.erase(std::remove(mEnabledHandles.begin(), mEnabledHandles.end(), handle),
                          mEnabledHandles.end());
    return mConnection->enableDisable(handle, false, 0);
}

int SensorEventQueue::setEventRate(const Sensor* sensor, int64_t samplingPeriodNs) const {
    return mConnection->setEventRate(sensor->getHandle(), samplingPeriodNs);
}

}  // namespace android
