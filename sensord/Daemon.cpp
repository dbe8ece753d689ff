#include "Daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

namespace alsd {

namespace {

// The folder of `path`, made when missing (as /run/orel-als is after a boot).
// Given to `owner` when made here, so that a daemon that drops to it can remove its sockets.
void makeParent(const std::string& path, uid_t owner) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) == 0 && owner != static_cast<uid_t>(-1)) {
        [[maybe_unused]] const int rc = chown(folder.c_str(), owner, static_cast<gid_t>(-1));
    }
}

std::string formatLevel(const std::optional<float>& level) {
    if (!level) return "none";
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%g", static_cast<double>(*level));
    return buffer;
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
    mFrontEnd->setControl([this](const std::string& command) { return control(command); });
}

Daemon::~Daemon() { stop(); }

int Daemon::start(std::string* error) {
    std::unique_ptr<alsmon::LightSource> source;
    if (makeSource(mOptions.source, mOptions.sources, &source, error) != 0) return -1;
    mSampler->setSource(std::move(source));
    makeParent(mOptions.socket, mOptions.access.socketOwner);
    if (mFrontEnd->start(error) != 0) return -1;
    mSampler->start();
    return 0;
}

void Daemon::stop() {
    // The front end first: its connections close, and with them every listener.
    mFrontEnd->stop();
    mSampler->stop();
}

void Daemon::listenersChanged() { mSampler->setListeners(mService->enabledConnections()); }

std::string Daemon::control(const std::string& command) {
    std::istringstream in(command);
    std::string verb, argument, extra;
    in >> verb >> argument >> extra;
    if (!extra.empty()) return "error: too many words in \"" + command + "\"";

    if (verb == "set" || verb == "source") {
        if (argument.empty())
            return "error: " + verb + " needs " + (verb == "set" ? "LUX" : "SOURCE");
        const std::string sourceName = verb == "set" ? "const:" + argument : argument;
        std::unique_ptr<alsmon::LightSource> source;
        std::string error;
        if (makeSource(sourceName, mOptions.sources, &source, &error) != 0)
            return "error: " + error;
        const std::string described = source->describe();
        mSampler->setSource(std::move(source));
        double lux = 0;
        if (verb == "set" && parseLux(argument, &lux, &error) == 0) {
            // Every client reads it now, and a client that enables later is handed it.
            mService->publish(static_cast<float>(std::min(lux, 3.0e38)));
        }
        mLog("control: source is now " + described);
        return "ok\nsource " + described + "\n";
    }
    if (verb == "hangup" && argument.empty()) {
        const int count = mService->hangUpAll();
        listenersChanged();
        mLog("control: hung up " + std::to_string(count) + " connections");
        return "ok\nhung-up " + std::to_string(count) + "\n";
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
            << "queued " << mService->queuedBytes() << "\n";
        return out.str();
    }
    return "error: unknown command \"" + command +
           "\"; accepted: set LUX, source SOURCE, hangup, status";
}

}  // namespace alsd
