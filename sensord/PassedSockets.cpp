/*
 * Passed descriptors are owned from the start, checked one by one, and sorted by the address each
 * is bound to, so their order does not matter. The outputs are written only after both have
 * passed, so a failure leaves the caller's descriptors as they were. A build without libsystemd
 * cannot take sockets: it only tells whether some were meant for this process, and fails if so.
 */
#include "PassedSockets.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if ALS_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace alsd {

#if ALS_HAVE_LIBSYSTEMD

int takePassedSockets(const std::string& socketPath, android::base::unique_fd* service,
                      android::base::unique_fd* control, std::string* error) {
    // The argument 1 removes the variables from the environment, so child processes do not take
    // the sockets for theirs. A negative result is an errno value, hence the sign change below.
    const int count = sd_listen_fds(1);
    if (count < 0) {
        *error = std::string("cannot take the sockets passed (LISTEN_FDS): ") +
                 std::strerror(-count);
        return -1;
    }
    if (count == 0) return 0;
    // Each closed on every way out but the one that hands it on.
    std::vector<android::base::unique_fd> fds;
    // Wrapped before the count is checked, so that a wrong number of sockets is closed too.
    for (int i = 0; i < count; ++i) fds.emplace_back(SD_LISTEN_FDS_START + i);
    const std::string wanted[2] = {socketPath, socketPath + ".ctl"};
    if (count != 2) {
        *error = std::to_string(count) + (count == 1 ? " socket was" : " sockets were") +
                 " passed (LISTEN_FDS); als-sensord takes two, listening on " + wanted[0] +
                 " and " + wanted[1];
        return -1;
    }
    android::base::unique_fd taken[2];
    for (android::base::unique_fd& fd : fds) {
        const std::string which = "the passed descriptor " + std::to_string(fd.get());
        // The 1 asks for a listening socket and the null path leaves the address unchecked here.
        // Zero means no match and a negative value an error; both are refused.
        if (sd_is_socket_unix(fd.get(), SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
            *error = which + " is not a listening Unix-domain SOCK_SEQPACKET socket";
            return -1;
        }
        sockaddr_un address{};
        socklen_t length = sizeof(address);
        if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            *error = which + ": getsockname: " + std::strerror(errno);
            return -1;
        }
        // The length covers the family field as well as the path. On Linux, "/run/a" gives 9: 2
        // for the family, 6 characters and a terminator, so 7 path bytes, of which strnlen keeps
        // 6. An unnamed socket gives 0.
        const size_t pathBytes = length > offsetof(sockaddr_un, sun_path)
                                         ? length - offsetof(sockaddr_un, sun_path)
                                         : 0;
        const std::string bound(address.sun_path, strnlen(address.sun_path, pathBytes));
        // Whatever it is bound to is not shown: only whether it is one of the two.
        const int slot = bound == wanted[0] ? 0 : bound == wanted[1] ? 1 : -1;
        if (slot < 0) {
            *error = which + " is bound to neither " + wanted[0] + " nor " + wanted[1] +
                     " (--socket names the service socket)";
            return -1;
        }
        // With exactly two sockets, refusing a repeated slot also ensures that neither slot is
        // empty after the loop.
        if (taken[slot].get() >= 0) {
            *error = "two passed sockets are bound to " + wanted[slot];
            return -1;
        }
        taken[slot] = std::move(fd);
    }
    *service = std::move(taken[0]);
    *control = std::move(taken[1]);
    return 1;
}

#else

int takePassedSockets(const std::string&, android::base::unique_fd*, android::base::unique_fd*,
                      std::string* error) {
    const char* fds = std::getenv("LISTEN_FDS");
    const char* pid = std::getenv("LISTEN_PID");
    // Variables naming another process were inherited, not meant for this one, and count as no
    // sockets passed.
    if (fds == nullptr || pid == nullptr || std::strtol(pid, nullptr, 10) != getpid()) return 0;
    *error = "sockets were passed (LISTEN_FDS), and this build takes none: it was built without "
             "libsystemd";
    return -1;
}

#endif

}  // namespace alsd
