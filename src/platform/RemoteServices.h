// How the service manager reaches a service that runs in another process. The layer above it
// that speaks the service's protocol (src/wire/) lends the way to connect when it is loaded,
// so that the manager needs none of that layer's code. Inside libals_platform.so only.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

namespace android {

// A connection to the other process's sensor service, or null when none answers.
using RemoteSensorServerConnector = sp<RefBase> (*)();

// Sets how "sensorservice" is reached when this process has registered none (null: it is not
// looked for elsewhere). Called once, while the shared object is loaded; any thread.
void setRemoteSensorServerConnector(RemoteSensorServerConnector connect);

}  // namespace android
