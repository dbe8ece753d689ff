// als-sensord's parts put together: the host service, its socket front end with the control
// socket beside it, and the sampler that feeds the service from a light source.
#pragma once

#include <android-base/unique_fd.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <memory>
#include <string>

#include "FrontEnd.h"
#include "HostSensorService.h"
#include "JobThread.h"
#include "Sampler.h"
#include "Sources.h"
#include "TraceReader.h"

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

// Started in steps, so that a daemon started as root does as root only what needs it:
// listen() (or adopt()) and openSource(), then, once it has dropped root, serve(). No thread
// runs and no connection is taken before serve(). The steps are called from one thread.
class Daemon {
public:
    Daemon(DaemonOptions options, LogSink log);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Makes the sockets, listening (FrontEnd::listen): 0, or -1 with a one-line *error.
    int listen(std::string* error);
    // Takes sockets a service manager made (FrontEnd::adopt) instead.
    int adopt(android::base::unique_fd service, android::base::unique_fd control,
              std::string* error);
    // Opens the file of a trace:FILE source with the rights the daemon has now; it is read
    // and parsed by serve(). Nothing for the other sources, which serve() builds. 0, or -1
    // with a one-line *error.
    int openSource(std::string* error);
    // Builds the source, and starts the sampler and serving: 0, or -1 with a one-line *error.
    int serve(std::string* error);
    // listen(), openSource() and serve().
    int start(std::string* error);
    // Closes every connection and the sockets, and removes the socket files it made.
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
    // The control session `session` went before its command was answered: its trace job is
    // dropped with its descriptor, or its read is no longer waited for.
    void controlGone(int session);
    // A trace job of the control session `session` of a peer of `uid`: reads the file (or
    // opens it by its name, without `file`) and parses it, then answers.
    void readTrace(int session, bool owner, uid_t uid, android::base::unique_fd file,
                   const std::string& sourceName, const ControlReply& reply);
    // Makes `source` the one sampled (and publishes `setLux` at once, for set LUX), says so for
    // the peer of `uid`, and gives the answer.
    std::string use(std::unique_ptr<alslight::LightSource> source, const std::string& setLux,
                    uid_t uid);

    const DaemonOptions mOptions;
    const LogSink mLog;
    android::sp<alshost::HostSensorService> mService;
    std::unique_ptr<Sampler> mSampler;
    std::unique_ptr<FrontEnd> mFrontEnd;
    android::base::unique_fd mSourceFile;  // the caller's thread only: openSource()'s file
    TraceReader mReader;
    JobThread mJobs{kMaxTraceJobs};  // traces asked for through the control socket
};

}  // namespace alsd
