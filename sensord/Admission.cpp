// Who may connect and how much: the peer checked before a byte is read, the quotas, the
// reaping of closed sessions, the refusals.
#include "FrontEnd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "FrontEndParts.h"
#include "wire/Wire.h"

using android::sp;

namespace alsd {

using frontend::Clock;
using frontend::errorText;
using frontend::kindOf;

// The peer's supplementary groups as the kernel took them at connect time; none where it cannot
// say, which leaves the primary group alone to decide.
namespace {

std::vector<gid_t> peerGroups(int fd) {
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

}  // namespace

android::base::unique_fd FrontEnd::acceptWithSpare(int listenFd) {
    const int error = errno;
    android::base::unique_fd fd;
    if (mSpareFd.get() >= 0) {
        mSpareFd.reset();
        do {
            fd.reset(accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        } while (fd.get() < 0 && errno == EINTR);
        if (fd.get() < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The connection went away meanwhile: nothing waits.
            mSpareFd.reset(eventfd(0, EFD_CLOEXEC));
            return fd;
        }
    }
    if (fd.get() < 0) {
        mAcceptPausedUntil = Clock::now() + frontend::kAcceptPause;
        peerLog(LogLimiter::kNoPeer, "out of descriptors",
                "cannot accept a client: " + errorText(error) +
                        ", and no spare descriptor; new clients wait");
    }
    return fd;
}

void FrontEnd::acceptAll(int listenFd, bool control) {
    for (;;) {
        android::base::unique_fd fd(
                accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        bool spare = false;
        if (fd.get() < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                fd = acceptWithSpare(listenFd);
                if (fd.get() < 0) return;
                spare = true;
            } else {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    peerLog(LogLimiter::kNoPeer, "accept failures",
                            "accept failed: " + errorText(errno));
                }
                return;
            }
        }
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
            cred = ucred{0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        }
        const std::vector<gid_t> groups = peerGroups(fd.get());
        const std::string peer = "pid " + std::to_string(cred.pid) + ", uid " +
                                 std::to_string(cred.uid) + ", gid " + std::to_string(cred.gid);
        const std::string ofUid = " of uid " + std::to_string(cred.uid);
        const char* kind = control ? "a control client" : "a client";
        // Before a byte of it is read: a refused peer gets nothing but the close.
        const bool change = mayChange(cred.uid);
        if (control ? !(change || mayAskStatus(cred.gid, groups))
                    : !allowed(cred.uid, cred.gid, groups)) {
            fd.reset();
            if (spare) mSpareFd.reset(eventfd(0, EFD_CLOEXEC));
            peerLog(cred.uid,
                    std::string("refused ") + (control ? "control clients" : "clients") + ofUid +
                            ": not allowed",
                    std::string("refused ") + kind + " (" + peer + "): not allowed" +
                            (control ? " on the control socket" : ""));
            continue;
        }
        // A peer whose pid this namespace cannot see counts as a process of its own per session.
        const ProcessKey process{cred.uid, cred.pid > 0 ? cred.pid : -mNextSession};
        const ControlRight right = rightOf(cred.uid);
        const Refusal why = spare && !control ? Refusal::kNoDescriptors
                                              : admit(control, cred.uid, right, process);
        if (why != Refusal::kNone) {
            refuseAtOnce(std::move(fd), control, why, peer, cred.uid, right);
            if (spare) mSpareFd.reset(eventfd(0, EFD_CLOEXEC));
            continue;
        }
        auto session = std::make_unique<Session>();
        session->id = mNextSession++;
        session->fd = std::move(fd);
        session->pid = cred.pid;
        session->uid = cred.uid;
        session->gid = cred.gid;
        session->process = process;
        session->control = control;
        session->mayChange = change;
        session->right = right;
        session->lastActive = Clock::now();
        session->budget.emplace(mAccess.maxRequestRate, mAccess.requestBurst, session->lastActive);
        if (control) {
            ++mControlSessions[static_cast<size_t>(right)];
            if (mDebug) log("control client connected: " + peer);
        } else {
            mClients.fetch_add(1);
            ++mUidSessions[cred.uid];
            {
                std::lock_guard<std::mutex> lock(mPidsLock);
                ++mProcesses[process];
            }
            if (mDebug) {
                log("client connected: session " + std::to_string(session->id) + ", " + peer);
            }
        }
        mSessions.push_back(std::move(session));
    }
}

size_t sessionsPerUid(const AccessPolicy& access) {
    if (access.maxSessionsPerUid > 0) return access.maxSessionsPerUid;
    return std::max<size_t>(1, std::min(kDefaultSessionsPerUid, access.maxSessions / 2));
}

size_t reservedSessions(const AccessPolicy& access) { return access.maxSessions / kReservedShare; }

Refusal FrontEnd::admit(bool control, uid_t uid, ControlRight right, const ProcessKey& process) {
    const Refusal why = admitOnce(control, uid, right, process);
    // Sessions whose peers have closed them may not have been read yet: they are released
    // before anyone is refused for them, so that quick connect and close cycles are not.
    if (why != Refusal::kNone && reap()) return admitOnce(control, uid, right, process);
    return why;
}

Refusal FrontEnd::admitOnce(bool control, uid_t uid, ControlRight right,
                            const ProcessKey& process) {
    if (control) {
        return mControlSessions[static_cast<size_t>(right)] >= mAccess.controlPlaces
                       ? Refusal::kControlFull
                       : Refusal::kNone;
    }
    // What is really held: sessions, in all and of the uid, whatever processes hold them.
    const size_t sessions = static_cast<size_t>(mClients.load());
    if (sessions >= mAccess.maxSessions) return Refusal::kInAll;
    const bool owner = uid == 0 || uid == mAccess.ownUid;
    const size_t open =
            owner ? mAccess.maxSessions : mAccess.maxSessions - reservedSessions(mAccess);
    const Refusal beyondOpen = owner ? Refusal::kInAll : Refusal::kReserved;
    if (sessions >= open) return beyondOpen;
    const auto held = mUidSessions.find(uid);
    const size_t ofUid = held == mUidSessions.end() ? 0 : held->second;
    // The default share is for the other uids: root and the daemon's user, whom the kept
    // places are for (and root could take the socket over anyway), are held to a share only
    // when one is given.
    const size_t perUid =
            owner && mAccess.maxSessionsPerUid == 0 ? mAccess.maxSessions : sessionsPerUid(mAccess);
    if (ofUid >= perUid) return Refusal::kPerUid;
    {
        std::lock_guard<std::mutex> lock(mPidsLock);
        const auto known = mProcesses.find(process);
        if (known != mProcesses.end()) {
            return known->second >= mAccess.maxSessionsPerClient ? Refusal::kPerClient
                                                                 : Refusal::kNone;
        }
    }
    // A new process comes in only with room for its second session, as a library client
    // holds two: one for the sensor list and one for its event connection.
    if (open >= 2 && sessions + 2 > open) return beyondOpen;
    if (perUid >= 2 && ofUid + 2 > perUid) return Refusal::kPerUid;
    return Refusal::kNone;
}

bool FrontEnd::reap() {
    std::vector<pollfd> fds;
    fds.reserve(mSessions.size());
    // A hang-up is reported whatever the events asked for.
    for (const auto& session : mSessions) fds.push_back({session->fd.get(), 0, 0});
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

namespace {

const char* placesOf(ControlRight right) {
    switch (right) {
        case ControlRight::kOwner:
            return "of root and the daemon's user";
        case ControlRight::kController:
            return "of --control-allow-uid controllers";
        case ControlRight::kStatusOnly:
            return "for status only";
    }
    return "";
}

}  // namespace

void FrontEnd::refuseAtOnce(android::base::unique_fd fd, bool control, Refusal why,
                            const std::string& peer, uid_t uid, ControlRight right) {
    std::string cause;
    switch (why) {
        case Refusal::kPerUid:
            cause = std::to_string(sessionsPerUid(mAccess)) + " sessions of uid " +
                    std::to_string(uid) + " open already";
            break;
        case Refusal::kPerClient:
            cause = std::to_string(mAccess.maxSessionsPerClient) +
                    " sessions of its process open already";
            break;
        case Refusal::kInAll:
            cause = std::to_string(mAccess.maxSessions) + " sessions in all, no room for more";
            break;
        case Refusal::kReserved:
            cause = "the last " + std::to_string(reservedSessions(mAccess)) + " of " +
                    std::to_string(mAccess.maxSessions) +
                    " places are for root and the daemon's user";
            break;
        case Refusal::kNoDescriptors:
            cause = "out of descriptors";
            break;
        case Refusal::kControlFull:
            cause = std::to_string(mAccess.controlPlaces) + " control sessions " + placesOf(right) +
                    " open already";
            break;
        default:
            break;
    }
    // Sent before the client's hello, and whatever the client sends is never read: the reply
    // bears serial 0. A full service costs a refused client this datagram and nothing held.
    // Not sent (a peer that closed at once, or whose buffer is full) changes nothing: the
    // close that follows says it as well.
    if (control) {
        const std::string busy = "error: busy: " + cause + "; try again";
        (void)alswire::sendDatagram(fd.get(), std::vector<uint8_t>(busy.begin(), busy.end()));
    } else {
        (void)alswire::sendDatagram(fd.get(), alswire::encodeHelloReply(0, alswire::kBusy));
    }
    fd.reset();
    peerLog(uid,
            std::string("refused ") + (control ? "control clients" : "clients") + " of uid " +
                    std::to_string(uid) + ": " + cause,
            std::string("refused ") + (control ? "a control client" : "a client") + " (" + peer +
                    "): " + cause + "; answered busy");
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

bool FrontEnd::mayAskStatus(gid_t gid, const std::vector<gid_t>& groups) const {
    // Checked here, not left to the file's mode: sockets a service manager passes have the
    // mode and group of its unit, which may let in more than --control-group.
    return mAccess.controlGroupSet &&
           (gid == mAccess.controlGroup ||
            std::find(groups.begin(), groups.end(), mAccess.controlGroup) != groups.end());
}

ControlRight FrontEnd::rightOf(uid_t uid) const {
    if (uid == 0 || uid == mAccess.ownUid) return ControlRight::kOwner;
    return mayChange(uid) ? ControlRight::kController : ControlRight::kStatusOnly;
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
        peerLog(session.uid, "requests refused over the rate of uid " + std::to_string(session.uid),
                "refused requests of " + session.who() + ": over " + rate + " requests/s");
    }
    if (verdict != RequestBudget::Verdict::kClose) return true;
    note(session, session.budget->floodSlots() >= RequestBudget::kFloodSlots
                          ? "over " + rate + " requests/s for most of 5 s"
                          : std::to_string(RequestBudget::kMaxRefusedInRow) +
                                    " requests in a row over the rate");
    return false;
}

}  // namespace alsd
