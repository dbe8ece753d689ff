#include "FrontEnd.h"

#include <utils/String16.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "FrontEndParts.h"
#include "wire/Wire.h"

using android::sp;

namespace alsd {

using frontend::Clock;
using frontend::errorText;
using frontend::kindOf;

FrontEnd::FrontEnd(sp<alshost::HostSensorService> service, std::string path, LogSink log)
    : mService(std::move(service)), mPath(std::move(path)), mLog(std::move(log)) {
    // Sized once for the largest acknowledgement allowed, so that handle() can fill it by index
    // for each one without allocating.
    mAckEvents.resize(alswire::kMaxAckCount);
    // The service applies this to connections made from now on, so it is set before there can be a
    // client.
    mService->setChannelSendBuffer(kChannelSendBufferBytes);
}

// The loop thread uses the members, so it has to be joined before they go.
FrontEnd::~FrontEnd() { stop(); }

// To be called before start(), which opens the control socket only if a handler is set. The loop
// thread later reads the handler without a lock.
void FrontEnd::setControl(ControlHandler handler) { mControl = std::move(handler); }

// The callback runs on the loop thread, and on the caller's thread when stop() releases the last
// sessions.
void FrontEnd::setListenersChanged(std::function<void()> callback) {
    mListenersChanged = std::move(callback);
}

void FrontEnd::setControlGone(std::function<void(int session)> callback) {
    mControlGone = std::move(callback);
}

namespace frontend {

std::string errorText(int error) { return std::strerror(error); }

// Lines that differ only in their numbers are of one kind, so that a peer cannot make a kind
// of its own out of every size, id or period it sends.
std::string kindOf(const std::string& why, uid_t uid) {
    // A run of digits becomes a single N, so "a request of 4096 bytes" and "a request of 70 bytes"
    // both give "a request of N bytes". The uid is added after the folding and keeps its digits,
    // which gives each user kinds of its own.
    std::string kind;
    for (size_t i = 0; i < why.size(); ++i) {
        const bool digit = why[i] >= '0' && why[i] <= '9';
        if (!digit) {
            kind += why[i];
        } else if (i == 0 || why[i - 1] < '0' || why[i - 1] > '9') {
            kind += 'N';
        }
    }
    return kind + " (uid " + std::to_string(uid) + ")";
}

}  // namespace frontend

// The lock lets another thread ask while the loop thread is accepting or releasing sessions.
int FrontEnd::processes() const {
    std::lock_guard<std::mutex> lock(mPidsLock);
    return static_cast<int>(mProcesses.size());
}

void FrontEnd::log(const std::string& line) const {
    if (mLog) mLog(line);
}

void FrontEnd::peerLog(uid_t uid, const std::string& kind, const std::string& line) {
    // Cut where a peer's own text (a trace's name) could make a line long.
    const auto cut = [](const std::string& text, size_t most) {
        return text.size() <= most ? text : text.substr(0, most - 3) + "...";
    };
    const std::string shown = cut(line, LogLimiter::kMaxLineBytes);
    if (mDebug) return log(shown);
    bool admitted = false, due = false;
    {
        std::lock_guard<std::mutex> lock(mLimiterLock);
        admitted = mLimiter.admit(uid, cut(kind, LogLimiter::kMaxKindBytes), Clock::now(), &due);
    }
    if (admitted) log(shown);
    // A count is due that the loop's wait may not know of; from the loop's own thread this
    // costs one more round.
    if (due) wake();
}

void FrontEnd::logHeldCounts(Clock::time_point now) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(mLimiterLock);
        lines = mLimiter.due(now);
    }
    for (const std::string& line : lines) log(line);
}

void FrontEnd::wake() {
    std::lock_guard<std::mutex> lock(mRepliesLock);
    if (mWakeFd.get() < 0) return;
    const uint64_t one = 1;
    // An eventfd write fails only when its count would overflow, which the loop's reads never
    // let it come near.
    [[maybe_unused]] const ssize_t n = write(mWakeFd.get(), &one, sizeof(one));
}

void FrontEnd::listenersChanged() const {
    if (mListenersChanged) mListenersChanged();
}

int FrontEnd::listen(std::string* error) {
    if (mThread.joinable() || mListenFd.get() >= 0) {
        *error = "already listening";
        return -1;
    }
    if (mAccess.ownUid == static_cast<uid_t>(-1)) mAccess.ownUid = geteuid();
    if (mAccess.group == static_cast<gid_t>(-1)) mAccess.group = getegid();
    // Until it is in place, each socket has the daemon's group, which is never wider than
    // asked; root works in a folder nobody else may enter.
    if (SocketFolder::open(mPath, geteuid() == 0, &mFolder, error) != 0) return -1;
    std::vector<SocketSpec> specs{
            {mPath.substr(mPath.rfind('/') + 1), 0660, mAccess.socketOwner, mAccess.group}};
    if (mControl) {
        specs.push_back({specs[0].name + ".ctl",
                         static_cast<mode_t>(mAccess.controlGroupSet ? 0660 : 0600),
                         mAccess.socketOwner,
                         mAccess.controlGroupSet ? mAccess.controlGroup : static_cast<gid_t>(-1)});
    }
    std::vector<SocketFile> files;
    if (mFolder->listen(specs, mLog, &files, error) != 0) {
        mFolder.reset();
        return -1;
    }
    mListenFd = std::move(files[0].fd);
    mListenInode = files[0].inode;
    if (files.size() > 1) {
        mControlFd = std::move(files[1].fd);
        mControlInode = files[1].inode;
    }
    // Last, through its descriptor: a folder made here goes to the user the daemon becomes,
    // so that it can remove its sockets at the stop.
    if (mFolder->giveToOwner(mAccess.socketOwner, error) != 0) {
        stop();
        return -1;
    }
    return 0;
}

int FrontEnd::adopt(android::base::unique_fd service, android::base::unique_fd control,
                    std::string* error) {
    if (mThread.joinable() || mListenFd.get() >= 0) {
        *error = "already listening";
        return -1;
    }
    if (service.get() < 0 || (mControl && control.get() < 0)) {
        *error = mControl ? "the service socket and the control socket are both needed"
                          : "the service socket is needed";
        return -1;
    }
    if (mAccess.ownUid == static_cast<uid_t>(-1)) mAccess.ownUid = geteuid();
    if (mAccess.group == static_cast<gid_t>(-1)) mAccess.group = getegid();
    // Accepted connections are made non-blocking by accept4(); the listening sockets are
    // polled, so a wake-up with nothing left to take must not block.
    for (const int fd : {service.get(), control.get()}) {
        if (fd < 0) continue;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            *error = "cannot set up a passed socket: " + errorText(errno);
            return -1;
        }
    }
    mListenFd = std::move(service);
    if (mControl) mControlFd = std::move(control);
    return 0;
}

int FrontEnd::serve(std::string* error) {
    if (mThread.joinable()) {
        *error = "already serving";
        return -1;
    }
    if (mListenFd.get() < 0) {
        *error = "no socket to serve";
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        mWakeFd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    if (mWakeFd.get() >= 0) mSpareFd.reset(eventfd(0, EFD_CLOEXEC));
    if (mSpareFd.get() < 0) {
        *error = "eventfd: " + errorText(errno);
        stop();
        return -1;
    }
    mStopping.store(false);
    mThread = std::thread([this] { loop(); });
    return 0;
}

int FrontEnd::start(std::string* error) {
    if (listen(error) != 0) return -1;
    return serve(error);
}

void FrontEnd::stop() {
    if (mThread.joinable()) {
        mStopping.store(true);
        wake();
        mThread.join();
    }
    const bool hadConnections = !mSessions.empty();
    for (auto& session : mSessions) release(*session);
    mSessions.clear();
    if (hadConnections) listenersChanged();
    const std::string name = mPath.substr(mPath.rfind('/') + 1);
    // Passed sockets' files are their maker's: only those made here are removed.
    if (mListenFd.get() >= 0) {
        mListenFd.reset();
        if (mFolder) mFolder->remove({name, android::base::unique_fd(), mListenInode}, mLog);
    }
    if (mControlFd.get() >= 0) {
        mControlFd.reset();
        if (mFolder) {
            mFolder->remove({name + ".ctl", android::base::unique_fd(), mControlInode}, mLog);
        }
    }
    mFolder.reset();
    std::vector<std::string> counts;
    {
        std::lock_guard<std::mutex> lock(mLimiterLock);
        counts = mLimiter.flush(Clock::now());
    }
    // Answers still to come find no session and no wake-up.
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        mReplies.clear();
        mWakeFd.reset();
    }
    mSpareFd.reset();
    for (const std::string& line : counts) log(line);
}

void FrontEnd::loop() {
    pthread_setname_np(pthread_self(), "als-frontend");
    std::vector<pollfd> fds;
    while (!mStopping.load()) {
        // A spare that went to a control session is taken again once a descriptor is free.
        if (mSpareFd.get() < 0) mSpareFd.reset(eventfd(0, EFD_CLOEXEC));
        const Clock::time_point now = Clock::now();
        logHeldCounts(now);
        closeIdleControlSessions(now);
        const bool accepting = now >= mAcceptPausedUntil;
        fds.clear();
        fds.push_back({mWakeFd.get(), POLLIN, 0});
        // Ignored by poll while -1.
        fds.push_back({accepting ? mListenFd.get() : -1, POLLIN, 0});
        fds.push_back({accepting ? mControlFd.get() : -1, POLLIN, 0});
        // A session waiting for an answer is not read (its next commands wait); only its
        // hang-up shows.
        for (const auto& session : mSessions) {
            fds.push_back(
                    {session->fd.get(), static_cast<short>(session->awaiting ? 0 : POLLIN), 0});
        }
        // Without a timeout unless a count of held-back lines is due or accepting rests: an
        // idle service makes no wake-ups at all.
        if (poll(fds.data(), fds.size(), pollTimeoutMs(now)) < 0) {
            if (errno == EINTR) continue;
            log("poll failed: " + errorText(errno) + "; stopping the front end");
            return;
        }
        if (fds[0].revents != 0 && mStopping.load()) return;
        if (fds[0].revents != 0) deliverReplies();
        // Sessions first, by their place in this round; accepting may add more after them.
        const size_t served = fds.size() - 3;
        std::vector<bool> keep(served, true);
        for (size_t i = 0; i < served; ++i) {
            if (fds[i + 3].revents != 0) keep[i] = serve(*mSessions[i]);
        }
        bool released = false;
        size_t kept = 0;
        for (size_t i = 0; i < mSessions.size(); ++i) {
            if (i < served && !keep[i]) {
                released = released || !mSessions[i]->connections.empty();
                release(*mSessions[i]);
                continue;
            }
            mSessions[kept++] = std::move(mSessions[i]);
        }
        mSessions.resize(kept);
        if (released) listenersChanged();
        if (fds[1].revents != 0) acceptAll(mListenFd.get(), false);
        if (fds[2].revents != 0) acceptAll(mControlFd.get(), true);
    }
}

int FrontEnd::pollTimeoutMs(Clock::time_point now) {
    Clock::time_point next;
    {
        std::lock_guard<std::mutex> lock(mLimiterLock);
        next = mLimiter.nextDue();
    }
    if (now < mAcceptPausedUntil) next = std::min(next, mAcceptPausedUntil);
    for (const auto& session : mSessions) {
        if (session->control && !session->awaiting) {
            next = std::min(next, session->lastActive + kControlIdleTimeout);
        }
    }
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wake-up does not come a little early and find nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

void FrontEnd::closeIdleControlSessions(Clock::time_point now) {
    for (size_t i = mSessions.size(); i-- > 0;) {
        Session& session = *mSessions[i];
        if (!session.control || session.awaiting ||
            now < session.lastActive + kControlIdleTimeout) {
            continue;
        }
        if (mDebug) {
            log("closed control " + session.who() + ": idle for " +
                std::to_string(kControlIdleTimeout.count()) + " s");
        }
        remove(i);
    }
}

void FrontEnd::release(Session& session) {
    const size_t count = session.connections.size();
    // The last hold on each connection: its service end closes, and the client sees a hang-up.
    session.connections.clear();
    session.fd.reset();
    if (session.budget && session.budget->refused() > 0) {
        peerLog(session.uid, "requests refused over the rate of uid " + std::to_string(session.uid),
                session.who() + ": " + std::to_string(session.budget->refused()) +
                        " requests refused over the rate in all");
    }
    if (session.control) {
        --mControlSessions[static_cast<size_t>(session.right)];
        // Its job goes with it, and what the job holds (a passed trace's descriptor).
        if (session.awaiting && mControlGone) mControlGone(session.id);
        return;
    }
    mClients.fetch_sub(1);
    const auto ofUid = mUidSessions.find(session.uid);
    if (ofUid != mUidSessions.end() && --ofUid->second == 0) mUidSessions.erase(ofUid);
    {
        std::lock_guard<std::mutex> lock(mPidsLock);
        const auto process = mProcesses.find(session.process);
        if (process != mProcesses.end() && --process->second == 0) mProcesses.erase(process);
    }
    if (mDebug) {
        log("client gone: " + session.who() + ", " + std::to_string(count) +
            (count == 1 ? " connection" : " connections") + " released");
    }
}

bool FrontEnd::serve(Session& session) {
    const size_t capacity =
            session.control ? frontend::kMaxControlCommand : alswire::kMaxRequestSize;
    // One byte more than any valid message, so that a longer one shows as cut.
    mBuffer.resize(capacity + 1);
    // Polled for nothing while it waits: what shows is its hang-up.
    if (session.awaiting) return false;
    for (int i = 0; i < frontend::kBatch; ++i) {
        int received = -1;
        size_t descriptors = 0;
        const ssize_t n = alswire::receiveDatagram(session.fd.get(), mBuffer.data(), mBuffer.size(),
                                                   &received, &descriptors);
        android::base::unique_fd fd(received);
        if (n == -EAGAIN || n == -EWOULDBLOCK) return true;
        if (n <= 0) return false;  // the client is gone, or its socket failed
        const bool descriptorAllowed =
                session.control && descriptors == 1 && fd.get() >= 0 &&
                static_cast<size_t>(n) <= capacity &&
                std::string_view(reinterpret_cast<const char*>(mBuffer.data()),
                                 static_cast<size_t>(n))
                                .rfind(frontend::kCommandWithDescriptor, 0) == 0;
        if (descriptors > 0 && !descriptorAllowed) {
            note(session, session.control ? std::to_string(descriptors) +
                                                    " descriptors came with a command; only "
                                                    "source trace:FILE takes one"
                                          : "a descriptor came with a request");
            return false;
        }
        if (static_cast<size_t>(n) > capacity) {
            note(session, "a request of " + std::to_string(n) + " bytes, more than any valid one");
            return false;
        }
        const bool keep = session.control ? handleControl(session, mBuffer.data(),
                                                          static_cast<size_t>(n), std::move(fd))
                                          : handle(session, mBuffer.data(), static_cast<size_t>(n));
        if (!keep) return false;
        // Its next commands wait for this one's answer.
        if (session.awaiting) return true;
    }
    return true;
}

void FrontEnd::note(Session& session, const std::string& why) {
    peerLog(session.uid, "sessions closed for " + kindOf(why, session.uid),
            "refused " + session.who() + ": " + why + "; session closed");
}

}  // namespace alsd
