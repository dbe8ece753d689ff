// A client process for the cross-process benchmarks. It reports every reading it returns on
// the descriptor REPORT_FD as one 16-byte record (CLOCK_MONOTONIC ns of the return, the value),
// so that the bench compares its own send time with the return time in one clock.
//   als_bench_client library REPORT_FD
//       loads liborel-als.so with dlopen, as a client does, starts sensing and reads for ever;
//       the service is found through ALS_SENSOR_SERVICE
//   als_bench_client handoff SOCKET_FD REPORT_FD
//       the bare two hops: a thread blocked in epoll on SOCKET_FD reads each 104-byte record
//       and hands its value over a mutex and condition variable to the main thread, which
//       reports it; ends when the socket closes
//   als_bench_client handoff SOCKET_FD REPORT_FD ACK_FD
//       the same, and each record acknowledged first with a 16-byte datagram on ACK_FD, as
//       the library's worker acknowledges each event to the daemon before it hands it over
//   als_bench_client connect PATH REPORT_FD
//       a bare client of a restarting service: connects to PATH every 250 ms until it can,
//       reports the first record that comes, then waits for the hang-up and starts again
//   als_bench_client first PATH REPORT_FD
//       a bare client's start: connects to PATH every 250 ms until it can, then does the two
//       hops of handoff on that session with the records the service sends
//   als_bench_client park
//       blocks in epoll for ever, on nothing (the idle and memory baselines)
//   als_bench_client sample FILE SOCKET_FD RATE_HZ
//       the least a sampling service does: RATE_HZ times a second on an absolute timer, reads
//       FILE (kept open) with pread at offset 0, and sends its level as one 104-byte record on
//       SOCKET_FD; ends when the socket's reader has gone
//   als_bench_client read FILE RATE_HZ
//       the same reads and parses with nothing sent, as a sampler that reports on change
//       does in steady light; ends when killed
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

// The interface's slots, declared as a client built from the documented interface does.
class ALS {
public:
    virtual int ALSInfoQuery();
    virtual int ALSRegister();
    virtual int ALSDeRegister();
    virtual int ALSRun(bool);
    virtual int ALSCleanup();
    virtual int ALSPauseControl(bool);
    virtual int ALSReadSensor();
    virtual ~ALS();
};

namespace {

// The record's layout is shared with ProcessSupport.h.
struct Report {
    int64_t returnedNs;
    int32_t value;
    int32_t pad;
};

// Offset of the light value in the 104-byte event record.
constexpr size_t kLightOffset = 24;
constexpr size_t kEventBytes = 104;
constexpr useconds_t kLookupWaitUs = 250000;  // the library's own lookup period

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void report(int fd, int32_t value) {
    const Report r{nowNs(), value, 0};
    // A bench that has gone away ends this process.
    if (write(fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) _exit(0);
}

int32_t lightOf(const unsigned char* record) {
    float lux = 0;
    std::memcpy(&lux, record + kLightOffset, sizeof(lux));
    return static_cast<int32_t>(lux);
}

int runLibrary(int reportFd) {
    void* lib = dlopen(ALS_LIBRARY_PATH, RTLD_NOW);
    if (lib == nullptr) return 3;
    // Only warnings and errors of the library's log, as a quiet client would have it. The
    // handle's lookup reaches liblog among the library's dependencies.
    using SetPriority = int32_t (*)(int32_t);
    if (auto set =
                reinterpret_cast<SetPriority>(dlsym(lib, "__android_log_set_minimum_priority"))) {
        set(5);  // ANDROID_LOG_WARN
    }
    auto getSensor = reinterpret_cast<ALS* (*)()>(dlsym(lib, "getSensor"));
    if (getSensor == nullptr) return 3;
    ALS* als = getSensor();
    if (als == nullptr || als->ALSRun(false) != 0) return 4;
    for (;;) report(reportFd, als->ALSReadSensor());
}

int runHandoff(int socketFd, int reportFd, int ackFd) {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    int pending = 0;
    int32_t slot = 0;
    bool closed = false;
    std::thread producer([&] {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = socketFd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, socketFd, &event);
        unsigned char record[kEventBytes];
        for (bool open = true; open;) {
            epoll_event ready{};
            if (epoll_wait(epoll, &ready, 1, -1) < 0 && errno == EINTR) continue;
            for (;;) {
                const ssize_t n = recv(socketFd, record, sizeof(record), MSG_DONTWAIT);
                if (n == static_cast<ssize_t>(kEventBytes)) {
                    if (ackFd >= 0) {
                        const unsigned char ack[16] = {};
                        send(ackFd, ack, sizeof(ack), MSG_DONTWAIT | MSG_NOSIGNAL);
                    }
                    pthread_mutex_lock(&lock);
                    slot = lightOf(record);
                    ++pending;
                    pthread_cond_signal(&cond);
                    pthread_mutex_unlock(&lock);
                    continue;
                }
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) open = false;
                break;
            }
        }
        pthread_mutex_lock(&lock);
        closed = true;
        pthread_cond_signal(&cond);
        pthread_mutex_unlock(&lock);
        close(epoll);
    });
    for (;;) {
        pthread_mutex_lock(&lock);
        while (pending == 0 && !closed) pthread_cond_wait(&cond, &lock);
        const bool got = pending > 0;
        const int32_t value = slot;
        if (got) --pending;
        pthread_mutex_unlock(&lock);
        if (!got) break;
        report(reportFd, value);
    }
    producer.join();
    return 0;
}

int runConnect(const std::string& path, int reportFd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return 2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unsigned char record[kEventBytes];
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return 5;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            usleep(kLookupWaitUs);
            continue;
        }
        bool reported = false;
        for (;;) {
            const ssize_t n = recv(fd, record, sizeof(record), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the service went away: look it up again at once
            if (!reported && n == static_cast<ssize_t>(kEventBytes)) {
                report(reportFd, lightOf(record));
                reported = true;
            }
        }
        close(fd);
    }
}

// With `socketFd` -1, nothing is sent.
int runSample(const char* file, int socketFd, double rateHz) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !(rateHz > 0)) return 5;
    const int64_t periodNs = static_cast<int64_t>(1e9 / rateHz);
    unsigned char record[kEventBytes] = {};
    const int32_t version = kEventBytes, type = 5;
    std::memcpy(record, &version, sizeof(version));
    std::memcpy(record + 8, &type, sizeof(type));
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        char text[64];
        const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            const float lux = std::strtof(text, nullptr);
            if (socketFd < 0) {
                // Kept, so that the parse is not left out.
                asm volatile("" : : "r"(lux) : "memory");
            }
            const int64_t stamp = nowNs();
            std::memcpy(record + 16, &stamp, sizeof(stamp));
            std::memcpy(record + kLightOffset, &lux, sizeof(lux));
            if (socketFd >= 0 &&
                send(socketFd, record, sizeof(record), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN) {
                return 0;
            }
        }
        next.tv_nsec += periodNs % 1'000'000'000;
        next.tv_sec += periodNs / 1'000'000'000 + next.tv_nsec / 1'000'000'000;
        next.tv_nsec %= 1'000'000'000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

int runFirst(const std::string& path, int reportFd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return 2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return 5;
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
            return runHandoff(fd, reportFd, -1);
        }
        close(fd);
        usleep(kLookupWaitUs);
    }
}

int runPark() {
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    for (;;) epoll_wait(epoll, &event, 1, -1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "library" && argc == 3) return runLibrary(std::atoi(argv[2]));
    if (mode == "handoff" && (argc == 4 || argc == 5)) {
        return runHandoff(std::atoi(argv[2]), std::atoi(argv[3]),
                          argc == 5 ? std::atoi(argv[4]) : -1);
    }
    if (mode == "connect" && argc == 4) return runConnect(argv[2], std::atoi(argv[3]));
    if (mode == "first" && argc == 4) return runFirst(argv[2], std::atoi(argv[3]));
    if (mode == "park" && argc == 2) return runPark();
    if (mode == "sample" && argc == 5) {
        return runSample(argv[2], std::atoi(argv[3]), std::atof(argv[4]));
    }
    if (mode == "read" && argc == 4) return runSample(argv[2], -1, std::atof(argv[3]));
    return 2;
}
