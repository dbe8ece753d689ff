#include "Daemon.h"

#include <android-base/unique_fd.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
// that asks: only for root, or for the user whose rights they are. A front end built with
// another user's id as its own (a test's) must not open what that user names with its rights.
bool opensWithPeersRights(uid_t peer, bool mayOpenPaths) {
    return mayOpenPaths && (peer == 0 || peer == geteuid());
}

std::string rightName(bool owner) {
    return owner ? "root and the daemon's user" : "the --control-allow-uid controllers";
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
    mFrontEnd->setControlGone([this](int session) { controlGone(session); });
}

Daemon::~Daemon() { stop(); }

int Daemon::listen(std::string* error) { return mFrontEnd->listen(error); }

int Daemon::adopt(android::base::unique_fd service, android::base::unique_fd control,
                  std::string* error) {
    return mFrontEnd->adopt(std::move(service), std::move(control), error);
}

int Daemon::openSource(std::string* error) {
    if (mOptions.source.rfind("trace:", 0) != 0) return 0;
    std::string checked;
    if (alslight::checkSourceName(mOptions.source, &checked) != 0) {
        *error = checked;
        return -1;
    }
    const std::string path = mOptions.source.substr(6);
    // Non-blocking, so that a FIFO in its place cannot hold the open; read by serve().
    mSourceFile.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (mSourceFile.get() < 0) {
        *error = "trace " + path + ": cannot open: " + std::strerror(errno);
        return -1;
    }
    return 0;
}

int Daemon::serve(std::string* error) {
    std::unique_ptr<alslight::LightSource> source;
    const int rc = mSourceFile.get() >= 0
                           ? makeTraceSourceFrom(mSourceFile.get(), mOptions.source.substr(6),
                                                 mOptions.sources, &source, error)
                           : makeSource(mOptions.source, mOptions.sources, &source, error);
    mSourceFile.reset();
    if (rc != 0) return -1;
    mSampler->setSource(std::move(source));
    if (mFrontEnd->serve(error) != 0) return -1;
    mSampler->start();
    return 0;
}

int Daemon::start(std::string* error) {
    if (listen(error) != 0 || openSource(error) != 0) return -1;
    return serve(error);
}

void Daemon::stop() {
    // The front end first: its connections close, and with them every listener. A trace still
    // parsing ends before the sampler it goes to; one still reading is no longer waited for.
    mFrontEnd->stop();
    mReader.interruptAll();
    mJobs.stop();
    mSampler->stop();
}

void Daemon::listenersChanged() { mSampler->setListeners(mService->enabledConnections()); }

void Daemon::controlGone(int session) {
    if (!mJobs.drop(session)) mReader.interrupt(session);
}

std::string Daemon::use(std::unique_ptr<alslight::LightSource> source, const std::string& setLux,
                        uid_t uid) {
    const std::string described = source->describe();
    double lux = 0;
    std::string error;
    std::optional<double> publishNow;
    if (!setLux.empty() && parseLux(setLux, &lux, &error) == 0) publishNow = lux;
    mSampler->setSource(std::move(source), publishNow);
    mFrontEnd->peerLog(uid, "control: source changes of uid " + std::to_string(uid),
                       "control: source is now " + described);
    return "ok\nsource " + described + "\n";
}

void Daemon::readTrace(int session, bool owner, uid_t uid, android::base::unique_fd file,
                       const std::string& sourceName, const ControlReply& reply) {
    const std::string name = sourceName.substr(6);
    // Without a descriptor, the file is opened by its name (root's and the daemon's user's).
    const std::string path = file.get() < 0 ? name : "";
    std::string text, why;
    switch (mReader.read(session, owner, std::move(file), path, name, &text, &why)) {
        case TraceReader::Outcome::kRead:
            break;
        case TraceReader::Outcome::kFailed:
            return reply("error: " + why);
        case TraceReader::Outcome::kLate:
            return reply("error: trace " + name + ": its file gave no answer to a read within " +
                         std::to_string(kTraceReadDeadline.count()) + " s; not read");
        case TraceReader::Outcome::kInterrupted:
            return reply("error: trace " + name + ": not read");
    }
    std::unique_ptr<alslight::LightSource> source;
    if (makeTraceSourceFromText(text, name, mOptions.sources, &source, &why) != 0) {
        return reply("error: " + why);
    }
    reply(use(std::move(source), "", uid));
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
            const auto refuseByName = [this, uid, peer = request.uid, reply] {
                mFrontEnd->peerLog(peer, "control: traces by name refused of uid " + uid,
                                   "control: refused a trace by name of uid " + uid);
                reply("error: uid " + uid +
                      " may not have the daemon open a file by its name; als-sensorctl "
                      "source trace:FILE opens FILE itself and passes it");
            };
            if (file.get() < 0 && !request.mayOpenPaths) return refuseByName();
            // Checked where the file is opened, with the rights it is opened with.
            if (file.get() < 0 && !opensWithPeersRights(request.uid, request.mayOpenPaths)) {
                return refuseByName();
            }
            const bool owner = request.right == ControlRight::kOwner;
            if (mReader.late(owner) >= kLateTraceReadsPerRight) {
                return reply("error: busy: " + std::to_string(kLateTraceReadsPerRight) +
                             " trace files of " + rightName(owner) +
                             " have not answered a read; try again");
            }
            // Read and parsed off the front end's thread; the answer comes once it is done.
            // Root's and the daemon's user's go before the others'.
            const auto held = std::make_shared<android::base::unique_fd>(std::move(file));
            const int session = request.session;
            const bool posted =
                    mJobs.post(session, owner,
                               [this, held, sourceName, reply, session, owner, peer = request.uid] {
                                   readTrace(session, owner, peer, std::move(*held), sourceName,
                                             reply);
                               }) == 0;
            if (!posted) {
                return reply("error: busy: " + std::to_string(kMaxTraceJobs) +
                             " traces wait to be read; try again");
            }
            return;
        }
        if (sourceName.rfind("iio:", 0) == 0 && argument.find('/') != std::string::npos &&
            !opensWithPeersRights(request.uid, request.mayOpenPaths)) {
            mFrontEnd->peerLog(request.uid, "control: iio devices by path refused of uid " + uid,
                               "control: refused an iio device by path of uid " + uid);
            return reply("error: uid " + uid +
                         " may not have the daemon open a device by its path; give a device's "
                         "name or folder name under " +
                         mOptions.sources.iioRoot);
        }
        std::unique_ptr<alslight::LightSource> source;
        if (makeSource(sourceName, mOptions.sources, &source, &error) != 0) {
            return reply("error: " + error);
        }
        return reply(use(std::move(source), verb == "set" ? argument : "", request.uid));
    }
    if (verb == "hangup" && argument.empty()) {
        const int count = mService->hangUpAll();
        listenersChanged();
        mFrontEnd->peerLog(request.uid, "control: hang-ups of uid " + std::to_string(request.uid),
                           "control: hung up " + std::to_string(count) + " connections");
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
