// The sensor service of another process, reached through its Unix-domain socket.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

// A proxy for the service at alswire::serviceSocketPath() once it has answered the hello
// within the deadline, or null: no socket, nobody listening, no answer in time, or a
// protocol it does not share (logged).
sp<RefBase> connectRemoteSensorServer();

}  // namespace android
