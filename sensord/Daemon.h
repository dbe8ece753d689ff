// als-sensord's parts put together: the host service, its socket front end with the control
// socket beside it, and the sampler that feeds the service from a light source.
#pragma once

#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <memory>
#include <string>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "JobThread.h"
#include "Sampler.h"
#include "Sources.h"

namespace alsd {

struct DaemonOptions {
    std::string socket;  // the service socket; the control socket is beside it
    std::string source = "sim";
    double rateHz = 5.0;
    // A channel is sent a level only when its whole lux changes (false: every sample).
    bool onChange = true;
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

    // Runs one control command and answers it through `reply`: "ok" lines, or "error: WHY". A
    // trace is read and parsed on the daemon's job thread and answered from there once parsed;
    // everything else is answered before this returns. A peer that may not open paths
    // (request.mayOpenPaths) names no file or device path for the daemon to open: its trace
    // comes as request.fd.
    void control(ControlRequest request, ControlReply reply);

    const android::sp<alshost::HostSensorService>& service() const { return mService; }
    const Sampler& sampler() const { return *mSampler; }

private:
    void listenersChanged();
    // Makes `source` the one sampled (and publishes `setLux` at once, for set LUX), and gives the
    // answer.
    std::string use(std::unique_ptr<alslight::LightSource> source, const std::string& setLux);

    const DaemonOptions mOptions;
    const LogSink mLog;
    android::sp<alshost::HostSensorService> mService;
    std::unique_ptr<Sampler> mSampler;
    std::unique_ptr<FrontEnd> mFrontEnd;
    JobThread mJobs;  // traces asked for through the control socket
};

}  // namespace alsd
