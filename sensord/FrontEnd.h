// The sensor service's socket front end: serves one HostSensorService to client processes over
// the protocol of src/wire/PROTOCOL.md, and optionally a control socket of text commands beside it.
#pragma once

#include <android-base/unique_fd.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostSensorService.h"
#include "Limits.h"
#include "LogLimiter.h"
#include "SocketFolder.h"

namespace alswire {
struct Message;
}  // namespace alswire

namespace alsd {

// Which right a control session's peer has, and so which of the control socket's places it
// takes (kControlPlacesPerRight each).
enum class ControlRight {
    kOwner,       // root and the daemon's own user
    kController,  // a --control-allow-uid: may change things too
    kStatusOnly,  // a member of --control-group: status only
};

// One command of a control session.
struct ControlRequest {
    std::string command;
    uid_t uid = 0;  // the peer's
    // Root or the daemon's own user, who may name files for the daemon to open with its rights.
    bool mayOpenPaths = false;
    // The descriptor that came with `source trace:FILE` (the file, opened by the peer), if
    // any; the handler takes it.
    android::base::unique_fd fd;
    ControlRight right = ControlRight::kOwner;
    // The session's id, which the callback of FrontEnd::setControlGone names once the session
    // has gone.
    int session = 0;
};
// Takes the answer to one command; called exactly once, from any thread.
using ControlReply = std::function<void(std::string answer)>;
// Answers one control command. Called on the front end's thread; it answers through `reply` at
// once, or later from another thread for work that takes long, while the session's next
// commands wait.
using ControlHandler = std::function<void(ControlRequest request, ControlReply reply)>;

// Who may use the sockets, and how much. Root (uid 0) is always allowed: it could take the
// sockets over anyway.
struct AccessPolicy {
    uid_t ownUid = static_cast<uid_t>(-1);       // the daemon's user; -1: geteuid() at start
    uid_t socketOwner = static_cast<uid_t>(-1);  // -1: leave the socket files' owner as made
    gid_t group = static_cast<gid_t>(-1);        // the service socket's group; -1: getegid()
    bool controlGroupSet = false;                // the control socket is 0660 for controlGroup
    gid_t controlGroup = static_cast<gid_t>(-1);
    std::vector<uid_t> allowUids;         // on top of ownUid
    std::vector<gid_t> allowGids;         // on top of the service socket's group (primary or other)
    std::vector<uid_t> controlAllowUids;  // may change things, on top of ownUid and root
    double maxRequestRate = 200;          // requests per second per session, sustained
    double requestBurst = 100;
    // Sessions of the service socket (Limits.h says how the defaults are sized): in all, the
    // last reservedSessions() of them for root and the daemon's user alone; of one uid (0: the
    // default share, sessionsPerUid(), which holds for uids other than those two, whom the
    // total alone bounds then); of one client process, told apart by its pid (the library
    // holds two).
    size_t maxSessions = kDefaultMaxSessions;
    size_t maxSessionsPerUid = 0;
    size_t maxSessionsPerClient = 8;
    // Sessions of the control socket, apart from the service socket's, per right.
    size_t controlPlaces = kControlPlacesPerRight;
};

// The sessions one uid may hold: maxSessionsPerUid, or by default kDefaultSessionsPerUid and
// never more than half of maxSessions (at least 1).
size_t sessionsPerUid(const AccessPolicy& access);
// The places of maxSessions that only root and the daemon's own user may take.
size_t reservedSessions(const AccessPolicy& access);

// Why a peer is not served.
enum class Refusal {
    kNone,
    kNotAllowed,  // closed before a byte is read
    kPerUid,      // the limits: answered EBUSY at once, then closed
    kPerClient,
    kInAll,
    kReserved,  // the places left are root's and the daemon's user's
    kNoDescriptors,
    kControlFull,  // the places of its right are taken
};

// The send buffer asked (SO_SNDBUF) for the channel of each connection the front end hands to
// a client process. A light level is latest-value data: records a reader has not taken are
// worth nothing once a newer one is there, and a peer that never reads must not pin kernel
// memory. The kernel doubles it to 16 KiB and counts about 768 bytes of it for a 104-byte
// record, so a channel holds 22 records (at least 16 where a record takes up to 1 KiB), about
// 17 KiB of kernel memory at most: 4 s of levels at 5 samples/s, 22 ms at 1000. Beyond, new
// records are dropped and counted, and the reader is sent the current level again once it has
// read its channel (HostSensorService::catchUp).
constexpr int kChannelSendBufferBytes = 8192;

// One thread serves every session with non-blocking sockets; start and stop are called from
// one thread, the counts from any.
class FrontEnd {
public:
    // Bounds the channels of the connections `service` makes from then on
    // (kChannelSendBufferBytes): they go to other processes.
    FrontEnd(android::sp<alshost::HostSensorService> service, std::string path, LogSink log);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Serves "<path>.ctl" as well (mode 0600 for this user and root, or 0660 for the policy's
    // control group). Before listen() or adopt().
    void setControl(ControlHandler handler);
    // Called on the front end's thread whenever the connections with a sensor enabled may
    // have changed (an enable or disable, a session gone). Before serve().
    void setListenersChanged(std::function<void()> callback);
    // Called on the front end's thread with a control session's id when the session goes
    // while its command's answer is still to come. Before serve().
    void setControlGone(std::function<void(int session)> callback);
    // Before listen() or adopt().
    void setAccess(AccessPolicy policy) { mAccess = std::move(policy); }
    // Extra lines about every request, and every line a peer causes. Before serve().
    void setDebug(bool debug) { mDebug = debug; }

    // Makes the sockets in their folder, which is made when missing (see SocketFolder: a stale
    // socket left by a crash is replaced, one that answers is not), listening, with no thread
    // started and no connection taken: the one step a daemon started as root takes as root.
    // 0, or -1 with a one-line *error.
    int listen(std::string* error);
    // Takes listening sockets made by someone else (a service manager's socket activation):
    // the service socket, and the control socket when setControl() was called. They are
    // closed at the stop and their files left where they are. 0, or -1 with a one-line *error.
    int adopt(android::base::unique_fd service, android::base::unique_fd control,
              std::string* error);
    // Starts serving the sockets made or taken: 0, or -1 with a one-line *error.
    int serve(std::string* error);
    // listen(), then serve().
    int start(std::string* error);
    // Releases every session's connections (their clients see a hang-up), closes every socket
    // and removes the socket files this front end made.
    void stop();

    // A line that a peer of `uid` caused, of `kind` (LogLimiter::kNoPeer where no one peer
    // did): with --debug every one goes out, else the first of each burst of its kind and a
    // count of the rest, and at most LogLimiter's bounds per uid; a line is cut at
    // LogLimiter::kMaxLineBytes. Any thread; does not block beyond the log's own write.
    void peerLog(uid_t uid, const std::string& kind, const std::string& line);

    int clients() const { return mClients.load(); }  // sessions of the service socket open now
    int processes() const;                           // client processes among them
    const std::string& path() const { return mPath; }
    std::string controlPath() const { return mPath + ".ctl"; }

    struct Session;

private:
    // A client process: its pid, or for a peer whose pid cannot be seen, its session alone.
    using ProcessKey = std::pair<uid_t, pid_t>;

    void loop();
    int pollTimeoutMs(std::chrono::steady_clock::time_point now);
    void acceptAll(int listenFd, bool control);
    // Takes a connection off a listening socket that is out of descriptors, with the spare
    // one: -1 when even that fails.
    android::base::unique_fd acceptWithSpare(int listenFd);
    Refusal admit(bool control, uid_t uid, ControlRight right, const ProcessKey& process);
    Refusal admitOnce(bool control, uid_t uid, ControlRight right, const ProcessKey& process);
    // Releases every session whose peer has closed it: true when there was one.
    bool reap();
    void refuseAtOnce(android::base::unique_fd fd, bool control, Refusal why,
                      const std::string& peer, uid_t uid, ControlRight right);
    // Closes the control sessions idle for kControlIdleTimeout.
    void closeIdleControlSessions(std::chrono::steady_clock::time_point now);
    void remove(size_t index);
    bool serve(Session& session);
    // Frames one request, holds it to the session's rate and its hello, and hands it to the
    // handler of its type.
    bool handle(Session& session, const uint8_t* data, size_t size);
    // A request decoded and checked by its type's entry (ProtocolHandlers.cpp).
    struct Request;
    struct RequestType;
    // A request's handler: true while the session stays open.
    using RequestHandler = bool (FrontEnd::*)(Session& session, const Request& r);
    // The entry of a request type of the protocol, or null for a type it does not have.
    static const RequestType* requestTypeOf(uint16_t type);
    // Decodes the request by its type's payload and checks it, once for every type, then
    // hands it to the type's handler.
    bool dispatch(Session& session, const alswire::Message& m);
    // The session's first message, which must be a hello of this version.
    bool greet(Session& session, const alswire::Message& m);
    bool handleHello(Session& session, const Request& r);
    bool handleSensorList(Session& session, const Request& r);
    bool handleCreateConnection(Session& session, const Request& r);
    bool handleEnable(Session& session, const Request& r);
    bool handleSetRate(Session& session, const Request& r);
    bool handleAck(Session& session, const Request& r);
    bool handleControl(Session& session, const uint8_t* data, size_t size,
                       android::base::unique_fd fd);
    ControlReply replyTo(int sessionId);
    void deliverReplies();
    // Wakes the loop: an answer came, a count of held-back lines is due sooner, or a stop.
    void wake();
    bool reply(Session& session, const std::vector<uint8_t>& bytes, int passFd = -1);
    bool refuse(Session& session, uint16_t type, uint32_t serial, int32_t status,
                const std::string& why);
    void note(Session& session, const std::string& why);
    void release(Session& session);
    bool hasSensor(int32_t handle);
    bool allowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const;
    bool mayChange(uid_t uid) const;
    // Whether a peer of primary group `gid` and other `groups` is a member of --control-group.
    bool mayAskStatus(gid_t gid, const std::vector<gid_t>& groups) const;
    ControlRight rightOf(uid_t uid) const;
    // The request budget's verdict on one more request; false when the session is to close.
    bool takeToken(Session& session, bool* withinRate, bool answered = true);
    void log(const std::string& line) const;
    void logHeldCounts(std::chrono::steady_clock::time_point now);
    void listenersChanged() const;

    const android::sp<alshost::HostSensorService> mService;
    const std::string mPath;
    const LogSink mLog;
    ControlHandler mControl;
    std::function<void()> mListenersChanged;
    std::function<void(int session)> mControlGone;
    bool mDebug = false;
    AccessPolicy mAccess;

    std::unique_ptr<SocketFolder> mFolder;  // while the sockets made here are there
    android::base::unique_fd mListenFd;
    android::base::unique_fd mControlFd;
    ino_t mListenInode = 0;
    ino_t mControlInode = 0;
    // Wakes the loop for a stop, an answer or a count due. Set and closed under mRepliesLock
    // while the loop does not run.
    android::base::unique_fd mWakeFd;
    std::mutex mRepliesLock;
    std::vector<std::pair<int, std::string>> mReplies;  // guarded by mRepliesLock: session, answer
    std::atomic<bool> mStopping{false};
    std::atomic<int> mClients{0};
    mutable std::mutex mPidsLock;
    std::map<ProcessKey, size_t> mProcesses;  // guarded by mPidsLock: service sessions per process
    // Loop's thread only, like everything below: service sessions per uid, control sessions
    // per right.
    std::map<uid_t, size_t> mUidSessions;
    size_t mControlSessions[kControlRights] = {};
    // Kept open to be closed when accept4() runs out of descriptors, so that the connection
    // waiting can still be taken and answered; none while it is in use.
    android::base::unique_fd mSpareFd;
    // Until then the listening sockets are not polled: even the spare could not take a
    // connection, and a readable listening socket would make the loop spin.
    std::chrono::steady_clock::time_point mAcceptPausedUntil;
    std::mutex mLimiterLock;
    LogLimiter mLimiter;  // guarded by mLimiterLock
    std::thread mThread;
    // Touched by the loop's thread only (and by stop() once it has ended).
    std::vector<std::unique_ptr<Session>> mSessions;
    int mNextSession = 1;
    std::vector<uint8_t> mBuffer;
    std::vector<ASensorEvent> mAckEvents;
};

}  // namespace alsd
