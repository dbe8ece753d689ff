#include "LightSource.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace alslight {

namespace {

enum class Argument { kNone, kOptional, kRequired };

struct Driver {
    const char* name;
    Argument argument;
    const char* argumentName;
    int (*make)(const std::string&, const SourceSettings&, std::unique_ptr<LightSource>*,
                std::string*);
};

constexpr Driver kDrivers[] = {
        {"sim", Argument::kNone, "", makeSimSource},
        {"trace", Argument::kRequired, "FILE", makeTraceSource},
        {"iio", Argument::kOptional, "DEVICE", makeIioSource},
        {"const", Argument::kRequired, "LUX", makeConstSource},
};

constexpr const char kAccepted[] = "accepted: sim, trace:FILE, iio, iio:DEVICE, const:LUX";

const Driver* findDriver(const std::string& text, std::string* argument, bool* hasArgument,
                         std::string* error) {
    const size_t colon = text.find(':');
    const std::string name = text.substr(0, colon);
    *hasArgument = colon != std::string::npos;
    *argument = *hasArgument ? text.substr(colon + 1) : std::string();
    for (const Driver& driver : kDrivers) {
        if (name != driver.name) continue;
        if (driver.argument == Argument::kNone && *hasArgument) {
            *error = "--source " + name + " takes no argument; " + kAccepted;
            return nullptr;
        }
        if (driver.argument == Argument::kRequired && argument->empty()) {
            *error = "--source " + name + " needs " + driver.argumentName + ", as in " + name +
                     ":" + driver.argumentName + "; " + kAccepted;
            return nullptr;
        }
        if (driver.argument == Argument::kOptional && *hasArgument && argument->empty()) {
            *error = "--source " + name + ": empty " + driver.argumentName + "; give " + name +
                     " or " + name + ":" + driver.argumentName;
            return nullptr;
        }
        return &driver;
    }
    *error = "--source: unknown source \"" + name + "\"; " + kAccepted;
    return nullptr;
}

}  // namespace

int checkSourceName(const std::string& text, std::string* error) {
    std::string argument;
    bool hasArgument = false;
    const Driver* driver = findDriver(text, &argument, &hasArgument, error);
    if (driver == nullptr) return -1;
    // const's value is plain text, so it is checked with the options.
    if (driver->make == makeConstSource) {
        double lux = 0;
        return parseConstLux(argument, &lux, error);
    }
    return 0;
}

int makeLightSource(const std::string& text, const SourceSettings& settings,
                    std::unique_ptr<LightSource>* source, std::string* error) {
    std::string argument;
    bool hasArgument = false;
    const Driver* driver = findDriver(text, &argument, &hasArgument, error);
    if (driver == nullptr) return -1;
    return driver->make(argument, settings, source, error);
}

ChangeWatch::ChangeWatch(LightSource* source) : mSource(source) {
    const int changeFd = mSource != nullptr ? mSource->changeFd() : -1;
    if (changeFd < 0) return;
    mStopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (mStopFd < 0) return;  // then only the source's own slower check sees replaced files
    mThread = std::thread([this, changeFd] {
        pthread_setname_np(pthread_self(), "als-src-watch");
        for (;;) {
            pollfd fds[2] = {{changeFd, POLLIN, 0}, {mStopFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;  // EINTR
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
            if ((fds[0].revents & POLLIN) != 0) mSource->filesChanged();
        }
    });
}

ChangeWatch::~ChangeWatch() {
    if (mThread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(mStopFd, &one, sizeof(one));
        mThread.join();
    }
    if (mStopFd >= 0) close(mStopFd);
}

}  // namespace alslight
