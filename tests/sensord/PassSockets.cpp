// Runs a program with listening sockets passed as a service manager passes them (socket
// activation: descriptors from 3, LISTEN_FDS, LISTEN_PID naming the program's own process,
// LISTEN_FDNAMES), or passed wrongly on purpose:
//   pass-sockets [--count N] SOCKET... -- PROGRAM [ARG...]
// where each SOCKET is KIND:PATH, KIND one of
//   seqpacket   a SOCK_SEQPACKET socket bound to PATH and listening (what the daemon takes)
//   stream      a SOCK_STREAM socket bound to PATH and listening
//   unlistened  a SOCK_SEQPACKET socket bound to PATH, not listening
// and --count N says N in LISTEN_FDS whatever number was passed. Exits 2 for a bad use and 1
// when a socket cannot be made.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int makeSocket(const std::string& kindAndPath) {
    const size_t colon = kindAndPath.find(':');
    if (colon == std::string::npos) return -2;
    const std::string kind = kindAndPath.substr(0, colon), path = kindAndPath.substr(colon + 1);
    const int type = kind == "stream" ? SOCK_STREAM : SOCK_SEQPACKET;
    if (kind != "seqpacket" && kind != "stream" && kind != "unlistened") return -2;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return -2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, type, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        (kind != "unlistened" && listen(fd, 64) != 0)) {
        std::perror(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> fds;
    std::string names;
    int count = -1, i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::atoi(argv[++i]);
            continue;
        }
        const int fd = makeSocket(argv[i]);
        if (fd == -2) {
            std::fprintf(stderr, "pass-sockets: bad socket %s\n", argv[i]);
            return 2;
        }
        if (fd < 0) return 1;
        fds.push_back(fd);
        names += (names.empty() ? "" : ":") + std::string("sock");
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "usage: pass-sockets [--count N] SOCKET... -- PROGRAM [ARG...]\n");
        return 2;
    }
    // Moved to 3, 4, ... in order: first out of the way, above every one of them.
    std::vector<int> high;
    for (int fd : fds) high.push_back(fcntl(fd, F_DUPFD, 100));
    for (int fd : fds) close(fd);
    for (size_t n = 0; n < high.size(); ++n) {
        const int target = 3 + static_cast<int>(n);
        if (dup2(high[n], target) != target) return 1;
        close(high[n]);
    }
    setenv("LISTEN_FDS", std::to_string(count >= 0 ? count : static_cast<int>(fds.size())).c_str(),
           1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
    setenv("LISTEN_FDNAMES", names.c_str(), 1);
    execv(argv[i + 1], argv + i + 1);
    std::perror(argv[i + 1]);
    return 127;
}
