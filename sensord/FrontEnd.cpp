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

#include "RequestBudget.h"
#include "wire/Wire.h"

using android::sp;

namespace alsd {

namespace {

using Clock = std::chrono::steady_clock;

// Requests served from one session before the others get their turn.
constexpr int kBatch = 32;
constexpr size_t kMaxControlCommand = 1024;
// The one command that comes with a descriptor: the trace file, opened by the peer.
constexpr const char kCommandWithDescriptor[] = "source trace:";
// How long the listening sockets rest when not even the spare descriptor can take a
// connection: the loop must not spin on a socket that stays readable.
constexpr Clock::duration kAcceptPause = std::chrono::milliseconds(100);

std::string errorText(int error) { return std::strerror(error); }

// Lines that differ only in their numbers are of one kind, so that a peer cannot make a kind
// of its own out of every size, id or period it sends.
std::string kindOf(const std::string& why, uid_t uid) {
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

}  // namespace

struct FrontEnd::Session {
    int id = 0;
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ProcessKey process;
    bool control = false;
    bool mayChange = false;  // control sessions: may run commands other than status
    std::optional<RequestBudget> budget;
    bool greeted = false;
    bool awaiting = false;  // control sessions: a command's answer is still to come
    uint32_t nextConnection = 1;
    std::map<uint32_t, sp<android::ISensorEventConnection>> connections;

    std::string who() const {
        return "session " + std::to_string(id) + " (pid " + std::to_string(pid) + ")";
    }
};

// The peer's supplementary groups as the kernel took them at connect time; none where it cannot
// say, which leaves the primary group alone to decide.
static std::vector<gid_t> peerGroups(int fd) {
    std::vector<gid_t> groups(32);
    for (int attempt = 0; attempt < 2; ++attempt) {
        socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        // Too small: the kernel said how much it needs.
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) break;
        groups.resize(length / sizeof(gid_t));
    }
    return {};
}

// ---- the front end ----

FrontEnd::FrontEnd(sp<alshost::HostSensorService> service, std::string path, LogSink log)
    : mService(std::move(service)), mPath(std::move(path)), mLog(std::move(log)) {
    mAckEvents.resize(alswire::kMaxAckCount);
    mService->setChannelSendBuffer(kChannelSendBufferBytes);
}

FrontEnd::~FrontEnd() { stop(); }

void FrontEnd::setControl(ControlHandler handler) { mControl = std::move(handler); }

void FrontEnd::setListenersChanged(std::function<void()> callback) {
    mListenersChanged = std::move(callback);
}

int FrontEnd::processes() const {
    std::lock_guard<std::mutex> lock(mPidsLock);
    return static_cast<int>(mProcesses.size());
}

void FrontEnd::log(const std::string& line) const {
    if (mLog) mLog(line);
}

void FrontEnd::limitedLog(const std::string& kind, const std::string& line) {
    if (mDebug || mLimiter.admit(kind, Clock::now())) log(line);
}

void FrontEnd::logHeldCounts(Clock::time_point now) {
    for (const std::string& line : mLimiter.due(now)) log(line);
}

void FrontEnd::listenersChanged() const {
    if (mListenersChanged) mListenersChanged();
}

int FrontEnd::start(std::string* error) {
    if (mThread.joinable()) {
        *error = "already serving";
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
    mListenFd = files[0].fd;
    mListenInode = files[0].inode;
    if (files.size() > 1) {
        mControlFd = files[1].fd;
        mControlInode = files[1].inode;
    }
    // Last, through its descriptor: a folder made here goes to the user the daemon becomes,
    // so that it can remove its sockets at the stop.
    if (mFolder->giveToOwner(mAccess.socketOwner, error) != 0) {
        stop();
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    mSpareFd = mWakeFd >= 0 ? eventfd(0, EFD_CLOEXEC) : -1;
    if (mSpareFd < 0) {
        *error = "eventfd: " + errorText(errno);
        stop();
        return -1;
    }
    mStopping.store(false);
    mThread = std::thread([this] { loop(); });
    return 0;
}

void FrontEnd::stop() {
    if (mThread.joinable()) {
        mStopping.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(mWakeFd, &one, sizeof(one));
        mThread.join();
    }
    const bool hadConnections = !mSessions.empty();
    for (auto& session : mSessions) release(*session);
    mSessions.clear();
    if (hadConnections) listenersChanged();
    const std::string name = mPath.substr(mPath.rfind('/') + 1);
    if (mListenFd >= 0) {
        close(mListenFd);
        mListenFd = -1;
        mFolder->remove({name, -1, mListenInode}, mLog);
    }
    if (mControlFd >= 0) {
        close(mControlFd);
        mControlFd = -1;
        mFolder->remove({name + ".ctl", -1, mControlInode}, mLog);
    }
    mFolder.reset();
    // Answers still to come find no session and no wake-up.
    std::lock_guard<std::mutex> lock(mRepliesLock);
    mReplies.clear();
    if (mWakeFd >= 0) {
        close(mWakeFd);
        mWakeFd = -1;
    }
    if (mSpareFd >= 0) {
        close(mSpareFd);
        mSpareFd = -1;
    }
    for (const std::string& line : mLimiter.flush(Clock::now())) log(line);
}

void FrontEnd::loop() {
    pthread_setname_np(pthread_self(), "als-frontend");
    std::vector<pollfd> fds;
    while (!mStopping.load()) {
        // A spare that went to a control session is taken again once a descriptor is free.
        if (mSpareFd < 0) mSpareFd = eventfd(0, EFD_CLOEXEC);
        const Clock::time_point now = Clock::now();
        logHeldCounts(now);
        const bool accepting = now >= mAcceptPausedUntil;
        fds.clear();
        fds.push_back({mWakeFd, POLLIN, 0});
        // Ignored by poll while -1.
        fds.push_back({accepting ? mListenFd : -1, POLLIN, 0});
        fds.push_back({accepting ? mControlFd : -1, POLLIN, 0});
        // A session waiting for an answer is not read (its next commands wait); only its
        // hang-up shows.
        for (const auto& session : mSessions) {
            fds.push_back({session->fd, static_cast<short>(session->awaiting ? 0 : POLLIN), 0});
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
        if (fds[1].revents != 0) acceptAll(mListenFd, false);
        if (fds[2].revents != 0) acceptAll(mControlFd, true);
    }
}

int FrontEnd::pollTimeoutMs(Clock::time_point now) const {
    Clock::time_point next = mLimiter.nextDue();
    if (now < mAcceptPausedUntil) next = std::min(next, mAcceptPausedUntil);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    // Rounded up, so that the wake-up does not come a little early and find nothing due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60000));
}

int FrontEnd::acceptWithSpare(int listenFd) {
    const int error = errno;
    int fd = -1;
    if (mSpareFd >= 0) {
        close(mSpareFd);
        mSpareFd = -1;
        do {
            fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The connection went away meanwhile: nothing waits.
            mSpareFd = eventfd(0, EFD_CLOEXEC);
            return -1;
        }
    }
    if (fd < 0) {
        mAcceptPausedUntil = Clock::now() + kAcceptPause;
        limitedLog("out of descriptors", "cannot accept a client: " + errorText(error) +
                                                 ", and no spare descriptor; new clients wait");
    }
    return fd;
}

void FrontEnd::acceptAll(int listenFd, bool control) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        bool spare = false;
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                fd = acceptWithSpare(listenFd);
                if (fd < 0) return;
                spare = true;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    limitedLog("accept failures", "accept failed: " + errorText(errno));
                }
                return;
            }
        }
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            cred = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        }
        const std::vector<gid_t> groups = peerGroups(fd);
        const std::string peer = "pid " + std::to_string(cred.pid) + ", uid " +
                                 std::to_string(cred.uid) + ", gid " + std::to_string(cred.gid);
        const std::string ofUid = " of uid " + std::to_string(cred.uid);
        const char* kind = control ? "a control client" : "a client";
        // Before a byte of it is read: a refused peer gets nothing but the close.
        const bool change = mayChange(cred.uid);
        if (control ? (!mAccess.controlGroupSet && !change)
                    : !allowed(cred.uid, cred.gid, groups)) {
            close(fd);
            if (spare) mSpareFd = eventfd(0, EFD_CLOEXEC);
            limitedLog(std::string("refused ") + (control ? "control clients" : "clients") + ofUid +
                               ": not allowed",
                       std::string("refused ") + kind + " (" + peer + "): not allowed" +
                               (control ? " on the control socket" : ""));
            continue;
        }
        // A peer whose pid this namespace cannot see counts as a process of its own per session.
        const ProcessKey process{cred.uid, cred.pid > 0 ? cred.pid : -mNextSession};
        const bool owner = cred.uid == 0 || cred.uid == mAccess.ownUid;
        Refusal why =
                spare && !control ? Refusal::kNoDescriptors : admit(control, cred.uid, process);
        if (why == Refusal::kControlFull && owner) {
            closeOldestControlSession();
            why = Refusal::kNone;
        }
        if (why != Refusal::kNone) {
            refuseAtOnce(fd, control, why, peer, cred.uid);
            if (spare) mSpareFd = eventfd(0, EFD_CLOEXEC);
            continue;
        }
        auto session = std::make_unique<Session>();
        session->id = mNextSession++;
        session->fd = fd;
        session->pid = cred.pid;
        session->uid = cred.uid;
        session->gid = cred.gid;
        session->process = process;
        session->control = control;
        session->mayChange = change;
        session->budget.emplace(mAccess.maxRequestRate, mAccess.requestBurst, Clock::now());
        if (control) {
            ++mControlSessions;
            if (mDebug) log("control client connected: " + peer);
        } else {
            mClients.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(mPidsLock);
                if (mProcesses[process]++ == 0) ++mUidProcesses[cred.uid];
            }
            if (mDebug) {
                log("client connected: session " + std::to_string(session->id) + ", " + peer);
            }
        }
        mSessions.push_back(std::move(session));
    }
}

Refusal FrontEnd::admit(bool control, uid_t uid, const ProcessKey& process) {
    const Refusal why = admitOnce(control, uid, process);
    // Sessions whose peers have closed them may not have been read yet: they are released
    // before anyone is refused for them, so that quick connect and close cycles are not.
    if (why != Refusal::kNone && reap()) return admitOnce(control, uid, process);
    return why;
}

Refusal FrontEnd::admitOnce(bool control, uid_t uid, const ProcessKey& process) {
    if (control) {
        return mControlSessions >= mAccess.maxControlSessions ? Refusal::kControlFull
                                                              : Refusal::kNone;
    }
    const size_t sessions = static_cast<size_t>(mClients.load());
    if (sessions >= mAccess.maxSessions) return Refusal::kInAll;
    std::lock_guard<std::mutex> lock(mPidsLock);
    const auto known = mProcesses.find(process);
    if (known != mProcesses.end()) {
        return known->second >= mAccess.maxSessionsPerClient ? Refusal::kPerClient : Refusal::kNone;
    }
    const auto ofUid = mUidProcesses.find(uid);
    if (ofUid != mUidProcesses.end() && ofUid->second >= mAccess.maxClientsPerUid) {
        return Refusal::kPerUid;
    }
    // A new process comes in only with room for its second session, as a library client
    // holds two: one for the sensor list and one for its event connection.
    if (mAccess.maxSessions >= 2 && sessions + 2 > mAccess.maxSessions) return Refusal::kInAll;
    return Refusal::kNone;
}

bool FrontEnd::reap() {
    std::vector<pollfd> fds;
    fds.reserve(mSessions.size());
    // A hang-up is reported whatever the events asked for.
    for (const auto& session : mSessions) fds.push_back({session->fd, 0, 0});
    if (fds.empty() || poll(fds.data(), fds.size(), 0) <= 0) return false;
    bool reaped = false;
    bool released = false;
    for (size_t i = fds.size(); i-- > 0;) {
        if ((fds[i].revents & (POLLHUP | POLLERR)) == 0) continue;
        released = released || !mSessions[i]->connections.empty();
        remove(i);
        reaped = true;
    }
    if (released) listenersChanged();
    return reaped;
}

void FrontEnd::remove(size_t index) {
    release(*mSessions[index]);
    mSessions.erase(mSessions.begin() + static_cast<std::ptrdiff_t>(index));
}

void FrontEnd::closeOldestControlSession() {
    // Sessions are kept in the order they came.
    for (size_t i = 0; i < mSessions.size(); ++i) {
        if (!mSessions[i]->control) continue;
        limitedLog("control sessions closed to make room",
                   "closed control " + mSessions[i]->who() + ": " +
                           std::to_string(mAccess.maxControlSessions) +
                           " control sessions were open, and the daemon's user or root came");
        remove(i);
        return;
    }
}

void FrontEnd::refuseAtOnce(int fd, bool control, Refusal why, const std::string& peer, uid_t uid) {
    std::string cause;
    switch (why) {
        case Refusal::kPerUid:
            cause = std::to_string(mAccess.maxClientsPerUid) + " client processes of uid " +
                    std::to_string(uid) + " open already";
            break;
        case Refusal::kPerClient:
            cause = std::to_string(mAccess.maxSessionsPerClient) +
                    " sessions of its process open already";
            break;
        case Refusal::kInAll:
            cause = std::to_string(mAccess.maxSessions) + " sessions in all, no room for more";
            break;
        case Refusal::kNoDescriptors:
            cause = "out of descriptors";
            break;
        case Refusal::kControlFull:
            cause = std::to_string(mAccess.maxControlSessions) + " control sessions open already";
            break;
        default:
            break;
    }
    // Sent before the client's hello, and whatever the client sends is never read: the reply
    // bears serial 0. A full service costs a refused client this datagram and nothing held.
    if (control) {
        const std::string busy = "error: busy: " + cause + "; try again";
        alswire::sendDatagram(fd, std::vector<uint8_t>(busy.begin(), busy.end()));
    } else {
        alswire::sendDatagram(fd, alswire::encodeHelloReply(0, alswire::kBusy));
    }
    close(fd);
    limitedLog(std::string("refused ") + (control ? "control clients" : "clients") + " of uid " +
                       std::to_string(uid) + ": " + cause,
               std::string("refused ") + (control ? "a control client" : "a client") + " (" + peer +
                       "): " + cause + "; answered busy");
}

void FrontEnd::release(Session& session) {
    const size_t count = session.connections.size();
    // The last hold on each connection: its service end closes, and the client sees a hang-up.
    session.connections.clear();
    close(session.fd);
    session.fd = -1;
    if (session.budget && session.budget->refused() > 0) {
        limitedLog("requests refused over the rate of uid " + std::to_string(session.uid),
                   session.who() + ": " + std::to_string(session.budget->refused()) +
                           " requests refused over the rate in all");
    }
    if (session.control) {
        --mControlSessions;
        return;
    }
    mClients.fetch_sub(1);
    {
        std::lock_guard<std::mutex> lock(mPidsLock);
        const auto process = mProcesses.find(session.process);
        if (process != mProcesses.end() && --process->second == 0) {
            mProcesses.erase(process);
            const auto ofUid = mUidProcesses.find(session.uid);
            if (ofUid != mUidProcesses.end() && --ofUid->second == 0) mUidProcesses.erase(ofUid);
        }
    }
    if (mDebug) {
        log("client gone: " + session.who() + ", " + std::to_string(count) +
            (count == 1 ? " connection" : " connections") + " released");
    }
}

bool FrontEnd::serve(Session& session) {
    const size_t capacity = session.control ? kMaxControlCommand : alswire::kMaxRequestSize;
    // One byte more than any valid message, so that a longer one shows as cut.
    mBuffer.resize(capacity + 1);
    // Polled for nothing while it waits: what shows is its hang-up.
    if (session.awaiting) return false;
    for (int i = 0; i < kBatch; ++i) {
        int fd = -1;
        size_t descriptors = 0;
        const ssize_t n = alswire::receiveDatagram(session.fd, mBuffer.data(), mBuffer.size(), &fd,
                                                   &descriptors);
        if (n == -EAGAIN || n == -EWOULDBLOCK) return true;
        if (n <= 0) return false;  // the client is gone, or its socket failed
        const bool descriptorAllowed =
                session.control && descriptors == 1 && fd >= 0 &&
                static_cast<size_t>(n) <= capacity &&
                std::string_view(reinterpret_cast<const char*>(mBuffer.data()),
                                 static_cast<size_t>(n))
                                .rfind(kCommandWithDescriptor, 0) == 0;
        if (descriptors > 0 && !descriptorAllowed) {
            if (fd >= 0) close(fd);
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
        const bool keep =
                session.control ? handleControl(session, mBuffer.data(), static_cast<size_t>(n), fd)
                                : handle(session, mBuffer.data(), static_cast<size_t>(n));
        if (!keep) return false;
        // Its next commands wait for this one's answer.
        if (session.awaiting) return true;
    }
    return true;
}

bool FrontEnd::reply(Session& session, const std::vector<uint8_t>& bytes, int passFd) {
    const int rc = alswire::sendDatagram(session.fd, bytes, passFd);
    if (rc == 0) return true;
    // A client that does not read its replies is not served further.
    note(session, "its reply could not be sent (" + errorText(-rc) + ")");
    return false;
}

void FrontEnd::note(Session& session, const std::string& why) {
    limitedLog("sessions closed for " + kindOf(why, session.uid),
               "refused " + session.who() + ": " + why + "; session closed");
}

bool FrontEnd::refuse(Session& session, uint16_t type, uint32_t serial, int32_t status,
                      const std::string& why) {
    // Without a why, the caller has logged it already (once for a whole flood).
    if (!why.empty()) {
        limitedLog("requests refused for " + kindOf(why, session.uid),
                   "refused a request of " + session.who() + ": " + why + " (" +
                           std::to_string(status) + ")");
    }
    if (type == alswire::kAck) return true;  // acknowledgements are never answered
    if (type == alswire::kHello) return reply(session, alswire::encodeHelloReply(serial, status));
    if (type == alswire::kCreateConnection) {
        return reply(session, alswire::encodeConnectionReply(serial, status, 0));
    }
    if (type == alswire::kGetSensorList) {
        return reply(session, alswire::encodeSensorListReply(serial, status, {}));
    }
    return reply(session, alswire::encodeStatusReply(type, serial, status));
}

bool FrontEnd::allowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const {
    const auto has = [](const auto& list, auto value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    // A member of a group is served whether the group is its process's own or one of its
    // user's others, as the socket file's permissions let both in.
    const auto inGroup = [&](gid_t group) { return gid == group || has(groups, group); };
    return uid == 0 || uid == mAccess.ownUid || inGroup(mAccess.group) ||
           has(mAccess.allowUids, uid) ||
           std::any_of(mAccess.allowGids.begin(), mAccess.allowGids.end(), inGroup);
}

bool FrontEnd::mayChange(uid_t uid) const {
    return uid == 0 || uid == mAccess.ownUid ||
           std::find(mAccess.controlAllowUids.begin(), mAccess.controlAllowUids.end(), uid) !=
                   mAccess.controlAllowUids.end();
}

bool FrontEnd::takeToken(Session& session, bool* withinRate, bool answered) {
    const RequestBudget::Verdict verdict = session.budget->take(Clock::now(), answered);
    *withinRate = verdict == RequestBudget::Verdict::kServe;
    if (*withinRate) return true;
    const std::string rate = std::to_string(static_cast<int>(mAccess.maxRequestRate));
    if (session.budget->refused() == 1) {
        limitedLog("requests refused over the rate of uid " + std::to_string(session.uid),
                   "refused requests of " + session.who() + ": over " + rate + " requests/s");
    }
    if (verdict != RequestBudget::Verdict::kClose) return true;
    note(session, session.budget->floodSlots() >= RequestBudget::kFloodSlots
                          ? "over " + rate + " requests/s for most of 5 s"
                          : std::to_string(RequestBudget::kMaxRefusedInRow) +
                                    " requests in a row over the rate");
    return false;
}

bool FrontEnd::hasSensor(int32_t handle) {
    const android::Vector<android::Sensor> sensors = mService->getSensorList(android::String16());
    for (size_t i = 0; i < sensors.size(); ++i) {
        if (sensors[i].getHandle() == handle) return true;
    }
    return false;
}

FrontEnd::RequestHandler FrontEnd::handlerOf(uint16_t type) {
    // One entry per request type of the protocol; each handler decodes and checks its own
    // payload, so that a type's rules live in one place.
    struct Entry {
        uint16_t type;
        RequestHandler handler;
    };
    static constexpr Entry kRequests[] = {
            {alswire::kHello, &FrontEnd::handleHello},
            {alswire::kGetSensorList, &FrontEnd::handleSensorList},
            {alswire::kCreateConnection, &FrontEnd::handleCreateConnection},
            {alswire::kEnable, &FrontEnd::handleEnable},
            {alswire::kSetRate, &FrontEnd::handleSetRate},
            {alswire::kAck, &FrontEnd::handleAck},
    };
    for (const Entry& entry : kRequests) {
        if (entry.type == type) return entry.handler;
    }
    return nullptr;
}

bool FrontEnd::handle(Session& session, const uint8_t* data, size_t size) {
    alswire::Message m;
    const alswire::Frame frame = alswire::decodeFrame(data, size, &m);
    if (frame != alswire::Frame::kOk) {
        // Nothing in it can be trusted, not even where a reply would go.
        note(session, std::string("a message with ") + alswire::frameError(frame));
        return false;
    }
    const alswire::Header& h = m.header;
    bool withinRate = false;
    // An acknowledgement over the rate is dropped unanswered, so its client cannot see it.
    if (!takeToken(session, &withinRate, h.type != alswire::kAck)) return false;
    if (!withinRate) return refuse(session, h.type, h.serial, alswire::kBusy, "");
    if (!session.greeted) return greet(session, m);
    if (h.version != alswire::kVersion) {
        note(session, "a message of protocol version " + std::to_string(h.version));
        return false;
    }
    const RequestHandler handler = handlerOf(h.type);
    if (handler == nullptr) {
        return refuse(session, h.type, h.serial, alswire::kUnknownType,
                      "unknown request type " + std::to_string(h.type));
    }
    return (this->*handler)(session, m);
}

bool FrontEnd::greet(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    if (h.type != alswire::kHello) {
        refuse(session, h.type, h.serial, alswire::kNotGreeted, "a request before the hello");
        return false;
    }
    if (h.version != alswire::kVersion) {
        refuse(session, h.type, h.serial, alswire::kBadVersion,
               "protocol version " + std::to_string(h.version) + ", this service speaks " +
                       std::to_string(alswire::kVersion));
        return false;
    }
    if (m.length != 0) {
        refuse(session, h.type, h.serial, alswire::kBadMessage, "a hello with a payload");
        return false;
    }
    session.greeted = true;
    if (mDebug) log(session.who() + ": hello");
    return reply(session, alswire::encodeHelloReply(h.serial, alswire::kOk));
}

bool FrontEnd::handleHello(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    return refuse(session, h.type, h.serial, alswire::kNotGreeted, "a second hello");
}

bool FrontEnd::handleSensorList(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    std::string package;
    if (alswire::decodeNamed(m, &package) != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage,
                      "a malformed sensor list request");
    }
    if (mDebug) log(session.who() + ": sensor list");
    return reply(session, alswire::encodeSensorListReply(
                                  h.serial, alswire::kOk,
                                  mService->getSensorList(android::String16(package.c_str()))));
}

bool FrontEnd::handleCreateConnection(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    std::string package;
    if (alswire::decodeNamed(m, &package) != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage,
                      "a malformed connection request");
    }
    if (session.connections.size() >= alswire::kMaxConnectionsPerSession) {
        return refuse(session, h.type, h.serial, alswire::kTooMany,
                      "more than " + std::to_string(alswire::kMaxConnectionsPerSession) +
                              " connections on one session");
    }
    sp<android::ISensorEventConnection> connection =
            mService->createSensorEventConnection(android::String16(package.c_str()));
    if (connection == nullptr) {
        return refuse(session, h.type, h.serial, alswire::kNoDevice,
                      "the service made no connection");
    }
    const int clientEnd = mService->detachClientEnd(connection);
    const uint32_t id = session.nextConnection++;
    const bool sent =
            clientEnd >= 0 &&
            reply(session, alswire::encodeConnectionReply(h.serial, alswire::kOk, id), clientEnd);
    // The client has its own copy now; ours would keep the channel open after it.
    if (clientEnd >= 0) close(clientEnd);
    if (!sent) return false;
    session.connections[id] = connection;
    if (mDebug) log(session.who() + ": connection " + std::to_string(id) + " made");
    return true;
}

bool FrontEnd::handleEnable(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    alswire::EnableRequest r;
    if (alswire::decodeEnable(m, &r) != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage,
                      "a malformed enable request");
    }
    const auto it = session.connections.find(r.connection);
    if (it == session.connections.end()) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      "enable on unknown connection " + std::to_string(r.connection));
    }
    if (r.enabled > 1 || r.reserved != 0 || r.periodNs < 0 || r.periodNs > alswire::kMaxPeriodNs) {
        return refuse(session, h.type, h.serial, alswire::kBadField,
                      "enable with enabled " + std::to_string(r.enabled) + ", period " +
                              std::to_string(r.periodNs) + " ns");
    }
    if (!hasSensor(r.handle)) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      "enable of unknown sensor " + std::to_string(r.handle));
    }
    it->second->enableDisable(r.handle, r.enabled != 0, r.periodNs);
    if (mDebug) {
        log(session.who() + ": sensor " + std::to_string(r.handle) +
            (r.enabled != 0 ? " enabled" : " disabled") + " on connection " +
            std::to_string(r.connection));
    }
    const bool sent = reply(session, alswire::encodeStatusReply(h.type, h.serial, alswire::kOk));
    listenersChanged();
    return sent;
}

bool FrontEnd::handleSetRate(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    alswire::RateRequest r;
    if (alswire::decodeSetRate(m, &r) != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage, "a malformed rate request");
    }
    const auto it = session.connections.find(r.connection);
    if (it == session.connections.end()) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      "rate on unknown connection " + std::to_string(r.connection));
    }
    if (r.periodNs < 0 || r.periodNs > alswire::kMaxPeriodNs) {
        return refuse(session, h.type, h.serial, alswire::kBadField,
                      "a sampling period of " + std::to_string(r.periodNs) + " ns");
    }
    if (!hasSensor(r.handle)) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      "rate of unknown sensor " + std::to_string(r.handle));
    }
    it->second->setEventRate(r.handle, r.periodNs);
    if (mDebug) {
        log(session.who() + ": sensor " + std::to_string(r.handle) + " period " +
            std::to_string(r.periodNs) + " ns");
    }
    return reply(session, alswire::encodeStatusReply(h.type, h.serial, alswire::kOk));
}

bool FrontEnd::handleAck(Session& session, const alswire::Message& m) {
    const alswire::Header& h = m.header;
    alswire::AckRequest r;
    if (alswire::decodeAck(m, &r) != alswire::kOk) {
        return refuse(session, h.type, h.serial, alswire::kBadMessage,
                      "a malformed acknowledgement");
    }
    const auto it = session.connections.find(r.connection);
    if (it == session.connections.end()) {
        return refuse(session, h.type, h.serial, alswire::kNoEntry,
                      "acknowledgement on unknown connection " + std::to_string(r.connection));
    }
    if (r.count == 0 || r.count > alswire::kMaxAckCount || r.reserved != 0) {
        return refuse(session, h.type, h.serial, alswire::kBadField,
                      "an acknowledgement of " + std::to_string(r.count) + " events");
    }
    for (uint32_t i = 0; i < r.count; ++i) mAckEvents[i].sensor = r.handle;
    it->second->acknowledge(mAckEvents.data(), r.count);
    return true;
}

bool FrontEnd::handleControl(Session& session, const uint8_t* data, size_t size, int fd) {
    std::string command(reinterpret_cast<const char*>(data), size);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) {
        command.pop_back();
    }
    const auto answerNow = [&](const std::string& answer) {
        if (fd >= 0) close(fd);
        return alswire::sendDatagram(session.fd,
                                     std::vector<uint8_t>(answer.begin(), answer.end())) == 0;
    };
    bool withinRate = false;
    if (!takeToken(session, &withinRate)) {
        if (fd >= 0) close(fd);
        return false;
    }
    if (!withinRate) return answerNow("error: over the request rate");
    const std::string verb = command.substr(0, command.find(' '));
    if (!session.mayChange && verb != "status") {
        limitedLog("control commands refused of uid " + std::to_string(session.uid),
                   "refused a control command of " + session.who() + ", uid " +
                           std::to_string(session.uid) + ": only status is open to it");
        return answerNow("error: uid " + std::to_string(session.uid) +
                         " may only ask for status; changes are for the daemon's user, root and "
                         "--control-allow-uid");
    }
    if (!mControl) return answerNow("error: no control here");
    session.awaiting = true;
    mControl(ControlRequest{command, session.uid, session.uid == 0 || session.uid == mAccess.ownUid,
                            fd},
             replyTo(session.id));
    // An answer given at once goes out at once.
    deliverReplies();
    return true;
}

ControlReply FrontEnd::replyTo(int sessionId) {
    return [this, sessionId](std::string answer) {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        if (mWakeFd < 0) return;  // stopped: the session is gone
        mReplies.emplace_back(sessionId, std::move(answer));
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(mWakeFd, &one, sizeof(one));
    };
}

void FrontEnd::deliverReplies() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(mWakeFd, &count, sizeof(count));
    std::vector<std::pair<int, std::string>> replies;
    {
        std::lock_guard<std::mutex> lock(mRepliesLock);
        replies.swap(mReplies);
    }
    for (const auto& [id, answer] : replies) {
        const auto it = std::find_if(mSessions.begin(), mSessions.end(),
                                     [id = id](const auto& s) { return s->id == id; });
        // A session that hung up while it waited is gone already.
        if (it == mSessions.end() || !(*it)->awaiting) continue;
        Session& session = **it;
        session.awaiting = false;
        if (alswire::sendDatagram(session.fd, std::vector<uint8_t>(answer.begin(), answer.end())) !=
            0) {
            // Not read: the next poll sees the session hang up and closes it.
            note(session, "its answer could not be sent");
            shutdown(session.fd, SHUT_RDWR);
        }
    }
}

}  // namespace alsd
