#include "sensor/SensorEventQueue.h"

#include <sys/socket.h>

#include <cerrno>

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
        if (copied > 0 || n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
        return n < 0 ? -errno : -EBADMSG;
    }
    return static_cast<ssize_t>(copied);
}

int SensorEventQueue::sendAck(const ASensorEvent* events, int count) {
    if (count <= 0) return 0;
    return mConnection->acknowledge(events, static_cast<size_t>(count));
}

int SensorEventQueue::enableSensor(const Sensor* sensor) const {
    return mConnection->enableDisable(sensor->getHandle(), true, 0);
}

int SensorEventQueue::disableSensor(const Sensor* sensor) const {
    return mConnection->enableDisable(sensor->getHandle(), false, 0);
}

int SensorEventQueue::setEventRate(const Sensor* sensor, int64_t samplingPeriodNs) const {
    return mConnection->setEventRate(sensor->getHandle(), samplingPeriodNs);
}

}  // namespace android
