#include "LibraryClient.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <android/log.h>

#include "LibraryLoader.h"
#include "NativeLightSensor.h"
#include "platform/properties.h"

namespace alsclient {

namespace {

// How long a client of a daemon waits for the library's pause and cleanup at the end. While no
// daemon answers, the library's worker sits in its own retries and the cleanup waits for them,
// for minutes, and a daemon that does not answer holds either for a request's deadline; a stop
// asked for by the user waits for neither. The library stays loaded (it is linked -z nodelete),
// so a worker left running harms nothing as the process ends.
constexpr auto kDaemonStopWait = std::chrono::milliseconds(250);

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Pauses and cleans up the library, waiting for it at most `wait`. Returns false if it is still
// running then.
bool stopWithin(ALS* sensor, std::chrono::steady_clock::duration wait) {
    // Shared with the stopping thread, which may outlive this call until the process ends.
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([sensor, done] {
        // The pause releases a reader blocked in ALSReadSensor, as in stopLibrary.
        sensor->ALSDeRegister();
        sensor->ALSCleanup();
        std::lock_guard<std::mutex> lock(done->lock);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(done->lock);
    return done->changed.wait_for(lock, wait, [&] { return done->done; });
}

}  // namespace

int blockStopSignals() {
    const sigset_t signals = stopSignals();
    // A closed pipe on stdout shows as a failed write, not a killed process.
    signal(SIGPIPE, SIG_IGN);
    return pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0 ? 0 : -1;
}

int openControlFds(int* signalFd, int* wakeFd, LibraryLog log) {
    const sigset_t signals = stopSignals();
    *signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    *wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (*signalFd < 0 || *wakeFd < 0) {
        log(std::string("cannot set up signal handling: ") + std::strerror(errno));
        return -1;
    }
    return 0;
}

ControlWake waitForControl(int signalFd, int wakeFd, int timeoutMs, std::string* reason) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) {
        *reason = std::string("poll failed: ") + std::strerror(errno);
        return kControlFailed;
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) {
        signalfd_siginfo info{};
        if (read(signalFd, &info, sizeof(info)) == sizeof(info)) {
            *reason = info.ssi_signo == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM";
            return kControlStopped;
        }
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wakeFd, &count, sizeof(count));
    }
    return kControlWoken;
}

int openLibrary(const std::string& library, bool debug,
                const android::sp<alshost::HostSensorService>& service, LibraryLog log,
                ALS** sensor, std::string* path) {
    __android_log_set_minimum_priority(debug ? ANDROID_LOG_VERBOSE : ANDROID_LOG_WARN);
    alsload::GetSensorFunction getSensor = nullptr;
    std::string error;
    if (alsload::loadLibrary(alsload::libraryCandidates(library), &getSensor, path, &error) != 0) {
        log(error);
        return -1;
    }
    // Read by the library once, when its instance is made.
    if (debug && property_set("debug.als.logs", "1") != 0) {
        log("cannot set debug.als.logs");
        return -1;
    }
    if (service != nullptr && !service->registerService()) {
        log("cannot register the sensor service");
        return -1;
    }
    *sensor = getSensor();
    if (*sensor == nullptr) {
        log("getSensor() gave no instance");
        return -1;
    }
    return 0;
}

void noteAMissingSocket(const std::string& socketPath, LibraryLog log) {
    // Only looked at, never connected to: a probe would show in the daemon as a client.
    struct stat st {};
    if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        log("no socket at " + socketPath + " yet; the library waits for a daemon there");
    }
}

bool serviceAnswers(const std::string& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Of the library's own kind, so that what it could not reach is not found here either.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    // A full backlog is a daemon there, busy; no file, nobody listening or no permission is
    // nothing that the library could reach.
    const bool answers = rc == 0 || errno == EAGAIN;
    close(fd);
    return answers;
}

bool WorkerRestarts::restartAfterStop(bool looked, bool answers) {
    const bool answeredBefore = mAnsweredAtLastStop;
    mAnsweredAtLastStop = answers;
    if (!looked) return false;
    return !answers || !answeredBefore;
}

bool WorkerRestarts::restart(ALS* sensor, const std::string& socketPath, bool looked, bool start) {
    if (!restartAfterStop(looked, serviceAnswers(socketPath))) return false;
    // The ended worker may still be on its last steps, where ALSRun would take it for active
    // and start none: it is joined first, which is all its cleanup has left to do.
    sensor->ALSCleanup();
    if (start) sensor->ALSRun(false);
    return true;
}

bool stopLibrary(ALS* sensor, const std::string& socketPath, LibraryLog log) {
    if (socketPath.empty()) {
        // The pause releases a reader blocked in ALSReadSensor; from then on reads return at
        // once, so the cleanup's join and the reader's end never wait on each other.
        sensor->ALSDeRegister();
        sensor->ALSCleanup();
        return false;
    }
    if (stopWithin(sensor, kDaemonStopWait)) return false;
    log("the library is still waiting on the sensor daemon at " + socketPath +
        "; leaving without its cleanup");
    return true;
}

int endRun(const android::sp<alshost::HostSensorService>& service, bool cleanupLeft, int status) {
    if (service != nullptr) service->unregisterService();
    if (cleanupLeft) {
        // The library's worker still runs: no exit handlers may tear down what it uses.
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}

}  // namespace alsclient
