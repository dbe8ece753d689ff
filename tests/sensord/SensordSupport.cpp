/*
 * Speaks a sensor service's protocol byte by byte over a Unix seqpacket socket, runs a front end
 * inside the test process, and measures processes through /proc. A session goes in order: connect,
 * greet(), then openChannel(), whose descriptor waitingRecords() and drainLevels() read. The
 * fixture creates the folder, service and front end, and takes them down with the front end first
 * and the folder last. The front end's log reaches the test through a list guarded by a mutex.
 */
#include "SensordSupport.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace sensordtest {

void LogLines::add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mLock);
    mLines.push_back(line);
}

// Returns a copy made under the lock, so callers can walk it while the front end keeps adding
// lines.
std::vector<std::string> LogLines::lines() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
}

int LogLines::countContaining(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The sink holds a bare pointer to this object, which must outlive whatever logs through it.
// FrontEndTest declares mLog before mFrontEnd, so the log is destroyed after it.
alsd::LogSink LogLines::sink() {
    return [this](const std::string& line) { add(line); };
}

// The header is 4 + 2 + 2 + 4 + 4 = 16 bytes, so a 24-byte payload makes a 40-byte message. The
// length field always matches the payload, while version and magic can be set to values a server
// should refuse.
std::vector<uint8_t> Bytes::message(uint16_t type, uint32_t serial,
                                    const std::vector<uint8_t>& payload, uint16_t version,
                                    uint32_t magic) {
    Bytes b;
    b.put<uint32_t>(magic)
            .put<uint16_t>(version)
            .put<uint16_t>(type)
            .put<uint32_t>(serial)
            .put<uint32_t>(static_cast<uint32_t>(payload.size()));
    std::vector<uint8_t> out = b.data();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

RawClient::RawClient(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL. One that is too long leaves mFd at -1, which
    // connected() reports as false.
    if (path.size() >= sizeof(a.sun_path)) return;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    mFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (mFd >= 0 && connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(mFd);
        mFd = -1;
    }
}

RawClient::~RawClient() {
    if (mFd >= 0) close(mFd);
}

bool RawClient::send(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into a false result instead of a SIGPIPE that
    // would end the test program.
    return ::send(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool RawClient::sendWithDescriptor(const std::vector<uint8_t>& bytes, int fd) {
    iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN counts the header and the descriptor without trailing padding; the buffer above is
    // sized with CMSG_SPACE, which includes it.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    return sendmsg(mFd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool RawClient::receive(std::vector<uint8_t>* bytes, int* receivedFd,
                        std::chrono::milliseconds timeout) {
    if (receivedFd != nullptr) *receivedFd = -1;
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    bytes->assign(65536, 0);
    iovec iov{bytes->data(), bytes->size()};
    // Room for four descriptors lets surplus ones arrive, be reported and be closed below, where a
    // buffer for one could have the kernel drop them unseen.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(mFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // A peer that closed with our datagram unread leaves this error first, then what it sent.
    if (n < 0 && errno == ECONNRESET) n = recvmsg(mFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Zero means the peer closed. On this path the buffer keeps its 65536 bytes, so its contents
    // mean nothing after a false result.
    if (n <= 0) return false;
    bytes->resize(static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The length covers the aligned header too: with a 16-byte header, a cmsg_len of 24 gives
        // (24 - 16) / 4 = 2 descriptors.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Only the first descriptor goes to the caller. Later ones, or any at all when the
            // caller passed null, are closed and fail the test.
            if (receivedFd != nullptr && *receivedFd < 0) {
                *receivedFd = fd;
            } else {
                ADD_FAILURE() << "more than one descriptor came with a reply";
                close(fd);
            }
        }
    }
    return true;
}

bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
    pollfd p{mFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char byte;
    // If a datagram is waiting, this consumes it whole, since a seqpacket read discards what does
    // not fit, and the answer is false.
    ssize_t n = recv(mFd, &byte, 1, MSG_DONTWAIT);
    if (n < 0 && errno == ECONNRESET) n = recv(mFd, &byte, 1, MSG_DONTWAIT);
    return n == 0;
}

// A failed assertion returns from this method only, so the calling test goes on unless it checks
// for fatal failures.
void RawClient::greet() {
    ASSERT_TRUE(send(Bytes::message(1, 1)));
    std::vector<uint8_t> reply;
    ASSERT_TRUE(receive(&reply));
    ASSERT_EQ(24u, reply.size());
    ASSERT_EQ(0, at<int32_t>(reply, 16));
}

int RawClient::openChannel(uint32_t serial) {
    std::vector<uint8_t> reply;
    int channel = -1;
    if (!send(Bytes::message(3, serial)) || !receive(&reply, &channel) || channel < 0) return -1;
    // The word at offset 20 of the first reply is sent back in this request. It is copied out here
    // because the next receive() overwrites reply.
    const std::vector<uint8_t> enable = Bytes().put<uint32_t>(at<uint32_t>(reply, 20))
                                                .put<int32_t>(1)
                                                .put<uint32_t>(1)
                                                .put<uint32_t>(0)
                                                .put<int64_t>(0)
                                                .data();
    if (at<int32_t>(reply, 16) != 0 || !send(Bytes::message(4, serial + 1, enable)) ||
        !receive(&reply) || at<int32_t>(reply, 16) != 0) {
        // Until it is returned, the channel belongs to this method, so a refused request must
        // close it.
        close(channel);
        return -1;
    }
    return channel;
}

int waitingRecords(int channel) {
    int bytes = 0;
    return ioctl(channel, SIOCINQ, &bytes) == 0 ? bytes / static_cast<int>(sizeof(ASensorEvent))
                                                : -1;
}

int openDescriptors() {
    // The count includes ".", ".." and the descriptor opendir() itself holds, so ten open
    // descriptors give 13. The surplus is the same each time, so two results can be compared.
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n;
}

void FrontEndTest::SetUp() {
    mDir = std::make_unique<TempDir>();
    ASSERT_FALSE(mDir->path().empty());
    mSocket = mDir->path() + "/sensorservice";
    setenv("ALS_SENSOR_SERVICE", mSocket.c_str(), 1);
    mService = new alstest::TestSensorService();
    startFrontEnd(mService);
}

void FrontEndTest::TearDown() {
    stopFrontEnd();
    mService->hangUpAll();
    mService.clear();
    setenv("ALS_SENSOR_SERVICE", "", 1);
    unsetenv("ALS_SENSOR_SERVICE_TIMEOUT_MS");
    // The front end has already stopped, so the printed log includes what it wrote while stopping.
    if (HasFailure()) {
        std::cerr << "Front end's log:\n";
        for (const std::string& line : mLog.lines()) std::cerr << "  " << line << "\n";
    }
    mDir.reset();
}

void FrontEndTest::startFrontEnd(const android::sp<alstest::TestSensorService>& service) {
    // Assigning destroys any earlier front end without calling its stop(); stopFrontEnd() does
    // both, so call that first when restarting.
    mFrontEnd = std::make_unique<alsd::FrontEnd>(service, mSocket, mLog.sink());
    // Every line, for the tests that look for one.
    mFrontEnd->setDebug(true);
    std::string error;
    ASSERT_EQ(0, mFrontEnd->start(&error)) << error;
}

void FrontEndTest::stopFrontEnd() {
    // The null check lets a test stop the front end itself and TearDown() call this again.
    if (mFrontEnd != nullptr) mFrontEnd->stop();
    mFrontEnd.reset();
}

int entries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent* e = readdir(dir)) n += e->d_name[0] == '.' ? 0 : 1;
    closedir(dir);
    return n;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        // Skips the rest of the line, so that each pass reads a line's first word as the key.
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return -1;
}

long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain spaces or ")", so fields are
    // counted from the last one. Two characters further on starts field 3; fields 14 and 15 are
    // user and system time, so 250 and 50 give 300.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
}

pid_t servingPid(const std::string& socket) {
    RawClient probe(socket);
    ucred cred{};
    socklen_t length = sizeof(cred);
    // Linux records these credentials when the listening side calls listen(), so for a socket
    // passed on to another process they name the one that called it.
    if (!probe.connected() ||
        getsockopt(probe.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return -1;
    }
    return cred.pid;
}

std::vector<float> drainLevels(int channel) {
    std::vector<float> levels;
    ASensorEvent event{};
    // Reading removes the records. The loop ends when nothing waits, the peer has closed, or a
    // record has another size.
    while (recv(channel, &event, sizeof(event), MSG_DONTWAIT) ==
           static_cast<ssize_t>(sizeof(event))) {
        levels.push_back(event.light);
    }
    return levels;
}

void leaveStaleSocket(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(a.sun_path));
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    // Closing does not unlink the name, so the file stays with nobody listening. A later bind() to
    // the same path fails until it is removed.
    close(fd);
}

}  // namespace sensordtest
