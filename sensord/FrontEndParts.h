// What the three parts of the front end share: a session, the loop's pace and the texts of
// its lines. Private to the front end's files (FrontEnd.cpp: the loop and its sessions;
// Admission.cpp: who may connect, quotas, reaping, refusals; ControlSocket.cpp: the control
// commands; ProtocolHandlers.cpp: the service protocol's requests).
#pragma once

#include <android-base/unique_fd.h>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "FrontEnd.h"
#include "RequestBudget.h"

namespace alsd {

namespace frontend {

using Clock = std::chrono::steady_clock;

// Requests served from one session before the others get their turn.
constexpr int kBatch = 32;
constexpr size_t kMaxControlCommand = 1024;
// The one command that comes with a descriptor: the trace file, opened by the peer.
constexpr const char kCommandWithDescriptor[] = "source trace:";
// How long the listening sockets rest when not even the spare descriptor can take a
// connection: the loop must not spin on a socket that stays readable.
constexpr Clock::duration kAcceptPause = std::chrono::milliseconds(100);

std::string errorText(int error);

// Lines that differ only in their numbers are of one kind, so that a peer cannot make a kind
// of its own out of every size, id or period it sends.
std::string kindOf(const std::string& why, uid_t uid);

}  // namespace frontend

// One session, of the service socket or the control socket. The loop's thread only.
struct FrontEnd::Session {
    int id = 0;
    android::base::unique_fd fd;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ProcessKey process;
    bool control = false;
    bool mayChange = false;  // control sessions: may run commands other than status
    ControlRight right = ControlRight::kOwner;  // control sessions: whose places it takes
    // Control sessions: when it last sent a command or was answered.
    std::chrono::steady_clock::time_point lastActive;
    std::optional<RequestBudget> budget;
    bool greeted = false;
    bool awaiting = false;  // control sessions: a command's answer is still to come
    uint32_t nextConnection = 1;
    std::map<uint32_t, android::sp<android::ISensorEventConnection>> connections;

    std::string who() const {
        return "session " + std::to_string(id) + " (pid " + std::to_string(pid) + ")";
    }
};

}  // namespace alsd
