// als-sensord's parts put together: the host service, its socket front end with the control
// socket beside it, and the sampler that feeds the service from a light source.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <memory>
#include <string>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "Sampler.h"
#include "Sources.h"

namespace alsd {

struct DaemonOptions {
    std::string socket;  // the service socket; the control socket is beside it
    std::string source = "sim";
    double rateHz = 5.0;
    bool onChange = false;
    bool debug = false;
    SourceOptions sources;
    AccessPolicy access;
};

class Daemon {
public:
    Daemon(DaemonOptions options, LogSink log);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Builds the source and starts serving: 0, or -1 with a one-line *error.
    int start(std::string* error);
    // Closes every connection and the sockets, and removes the socket files.
    void stop();

    // Runs one control command and gives the reply: "ok" lines, or "error: WHY".
    std::string control(const std::string& command);

    const android::sp<alshost::HostSensorService>& service() const { return mService; }
    const Sampler& sampler() const { return *mSampler; }

private:
    void listenersChanged();

    const DaemonOptions mOptions;
    const LogSink mLog;
    android::sp<alshost::HostSensorService> mService;
    std::unique_ptr<Sampler> mSampler;
    std::unique_ptr<FrontEnd> mFrontEnd;
};

}  // namespace alsd
