// The listening sockets a service manager passes to the daemon it starts (socket activation:
// LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES, descriptors from 3, as sd_listen_fds(3) takes
// them), checked before the daemon serves them.
#pragma once

#include <android-base/unique_fd.h>

#include <string>

namespace alsd {

// Takes the sockets passed to this process: exactly two, both Unix-domain SOCK_SEQPACKET
// sockets listening, one bound to `socketPath` (into *service) and one to `socketPath`.ctl
// (into *control); the variables are removed from the environment. 1 when they were taken; 0
// when none were passed to this process (LISTEN_PID names another, or there is none); -1 with
// a one-line *error for anything else, the passed descriptors closed. Call before any thread
// starts (it changes the environment).
int takePassedSockets(const std::string& socketPath, android::base::unique_fd* service,
                      android::base::unique_fd* control, std::string* error);

}  // namespace alsd
