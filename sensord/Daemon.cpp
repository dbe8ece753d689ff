#include "Daemon.h"

#include <android-base/unique_fd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "ControlCommand.h"

namespace alsd {

namespace {

// How old the queued-bytes figure of status may be: a flood of status over thousands of
// channels counts them (one ioctl each, under the service's lock) this often at most.
constexpr auto kQueuedCountMaxAge = std::chrono::milliseconds(200);

std::string formatLevel(const std::optional<float>& level) {
    if (!level) return "none";
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(*level));
    return buffer;
}

// Whether the daemon may open what a peer names with the rights it holds now, in the thread
// that asks: only for root, or for the user whose rights they are. A daemon started as root
// serves before it drops to its --user, and a peer of that user is not root meanwhile.
bool opensWithPeersRights(uid_t peer, bool mayOpenPaths) {
    return mayOpenPaths && (peer == 0 || peer == geteuid());
}

}  // namespace

Daemon::Daemon(DaemonOptions options, LogSink log)
    : mOptions(std::move(options)), mLog(std::move(log)) {
    mService = new alshost::HostSensorService();
    mSampler = std::make_unique<Sampler>(mService, mOptions.rateHz, mOptions.onChange, mLog);
    mSampler->setDebug(mOptions.debug);
    mFrontEnd = std::make_unique<FrontEnd>(mService, mOptions.socket, mLog);
    mFrontEnd->setDebug(mOptions.debug);
    mFrontEnd->setAccess(mOptions.access);
    mFrontEnd->setListenersChanged([this] { listenersChanged(); });
    mFrontEnd->setControl([this](ControlRequest request, ControlReply reply) {
        control(std::move(request), std::move(reply));
    });
}

Daemon::~Daemon() { stop(); }

int Daemon::start(std::string* error) {
    std::unique_ptr<alslight::LightSource> source;
    if (makeSource(mOptions.source, mOptions.sources, &source, error) != 0) return -1;
    mSampler->setSource(std::move(source));
    if (mFrontEnd->start(error) != 0) return -1;
    mSampler->start();
    return 0;
}

void Daemon::stop() {
    // The front end first: its connections close, and with them every listener. A trace still
    // parsing ends before the sampler it goes to.
    mFrontEnd->stop();
    mJobs.stop();
    mSampler->stop();
}

void Daemon::listenersChanged() { mSampler->setListeners(mService->enabledConnections()); }

std::string Daemon::use(std::unique_ptr<alslight::LightSource> source, const std::string& setLux) {
    const std::string described = source->describe();
    double lux = 0;
    std::string error;
    std::optional<double> publishNow;
    if (!setLux.empty() && parseLux(setLux, &lux, &error) == 0) publishNow = lux;
    mSampler->setSource(std::move(source), publishNow);
    mLog("control: source is now " + described);
    return "ok\nsource " + described + "\n";
}

void Daemon::control(ControlRequest request, ControlReply reply) {
    // Closed on every way out but the one that hands it to the job thread.
    android::base::unique_fd file(std::move(request.fd));
    const std::string& command = request.command;
    const ControlCommand parsed = parseControlCommand(command);
    const std::string& verb = parsed.verb;
    const std::string& argument = parsed.argument;
    if (parsed.moreWords) return reply("error: too many words in \"" + command + "\"");

    if (verb == "set" || verb == "source") {
        if (argument.empty()) {
            return reply("error: " + verb + " needs " + (verb == "set" ? "LUX" : "SOURCE"));
        }
        const std::string sourceName = verb == "set" ? "const:" + argument : argument;
        std::string error;
        if (alslight::checkSourceName(sourceName, &error) != 0) return reply("error: " + error);
        const std::string uid = std::to_string(request.uid);
        // Whatever the daemon opens by name, it opens with its own rights: a peer without them
        // names no file, and no device outside the daemon's IIO folder.
        if (sourceName.rfind("trace:", 0) == 0) {
            const auto refuseByName = [this, uid, reply] {
                mLog("control: refused a trace by name of uid " + uid);
                reply("error: uid " + uid +
                      " may not have the daemon open a file by its name; als-sensorctl "
                      "source trace:FILE opens FILE itself and passes it");
            };
            if (file.get() < 0 && !request.mayOpenPaths) return refuseByName();
            // Read and parsed off the front end's thread; the answer comes once it is done.
            const auto held = std::make_shared<android::base::unique_fd>(std::move(file));
            mJobs.post([this, held, sourceName, reply, peer = request.uid,
                        mayOpenPaths = request.mayOpenPaths, refuseByName] {
                // Checked where the file is opened, with the rights it is opened with.
                if (held->get() < 0 && !opensWithPeersRights(peer, mayOpenPaths)) {
                    return refuseByName();
                }
                std::unique_ptr<alslight::LightSource> source;
                std::string why;
                const int rc = held->get() >= 0
                                       ? makeTraceSourceFrom(held->get(), sourceName.substr(6),
                                                             mOptions.sources, &source, &why)
                                       : makeSource(sourceName, mOptions.sources, &source, &why);
                held->reset();
                reply(rc == 0 ? use(std::move(source), "") : "error: " + why);
            });
            return;
        }
        if (sourceName.rfind("iio:", 0) == 0 && argument.find('/') != std::string::npos &&
            !opensWithPeersRights(request.uid, request.mayOpenPaths)) {
            mLog("control: refused an iio device by path of uid " + uid);
            return reply("error: uid " + uid +
                         " may not have the daemon open a device by its path; give a device's "
                         "name or folder name under " +
                         mOptions.sources.iioRoot);
        }
        std::unique_ptr<alslight::LightSource> source;
        if (makeSource(sourceName, mOptions.sources, &source, &error) != 0) {
            return reply("error: " + error);
        }
        return reply(use(std::move(source), verb == "set" ? argument : ""));
    }
    if (verb == "hangup" && argument.empty()) {
        const int count = mService->hangUpAll();
        listenersChanged();
        mLog("control: hung up " + std::to_string(count) + " connections");
        return reply("ok\nhung-up " + std::to_string(count) + "\n");
    }
    if (verb == "status" && argument.empty()) {
        std::ostringstream out;
        out << "ok\n"
            << "clients " << mFrontEnd->processes() << "\n"
            << "sessions " << mFrontEnd->clients() << "\n"
            << "enabled " << mService->enabledConnections() << "\n"
            << "level " << formatLevel(mService->currentLevel()) << "\n"
            << "source " << mSampler->sourceDescription() << "\n"
            << "sent " << mService->recordsSent() << "\n"
            << "dropped " << mService->recordsDropped() << "\n"
            << "queued " << mService->queuedBytes(kQueuedCountMaxAge) << "\n";
        return reply(out.str());
    }
    reply("error: unknown command \"" + command +
          "\"; accepted: set LUX, source SOURCE, hangup, status");
}

}  // namespace alsd
