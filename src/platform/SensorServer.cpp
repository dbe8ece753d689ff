/*
 * Defines the interfaces' destructors and a checked cast, which yields null for null or for
 * another type.
 */
#include "sensor/ISensorEventConnection.h"
#include "sensor/ISensorServer.h"

namespace android {

ISensorEventConnection::~ISensorEventConnection() = default;
ISensorServer::~ISensorServer() = default;

sp<ISensorServer> ISensorServer::asInterface(const sp<RefBase>& object) {
    return sp<ISensorServer>(dynamic_cast<ISensorServer*>(object.get()));
}

}  // namespace android
