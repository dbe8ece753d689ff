// The sensor service's socket front end: serves one HostSensorService to client processes over
// the protocol of PROTOCOL.md, and optionally a control socket of text commands beside it.
#pragma once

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
#include "LogLimiter.h"

namespace alsd {

// Where the front end's lines go: one line per call, without its newline.
using LogSink = std::function<void(const std::string&)>;
// Answers one control command with the reply text; called on the front end's thread.
using ControlHandler = std::function<std::string(const std::string& command)>;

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
    // Of the service socket: client processes (told apart by their pid) of one uid, sessions
    // one client process may hold, and sessions in all. The library holds two per process.
    size_t maxClientsPerUid = 512;
    size_t maxSessionsPerClient = 8;
    size_t maxSessions = 2048;
    // Sessions of the control socket, apart from the service socket's: a full control socket
    // makes room for the daemon's own user and root by closing its oldest session.
    size_t maxControlSessions = 8;
};

// Why a peer is not served.
enum class Refusal {
    kNone,
    kNotAllowed,  // closed before a byte is read
    kPerUid,      // the limits: answered EBUSY at once, then closed
    kPerClient,
    kInAll,
    kNoDescriptors,
    kControlFull,
};

// One thread serves every session with non-blocking sockets; start and stop are called from
// one thread, the counts from any.
class FrontEnd {
public:
    FrontEnd(android::sp<alshost::HostSensorService> service, std::string path, LogSink log);
    ~FrontEnd();
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    // Serves "<path>.ctl" as well (mode 0600 for this user and root, or 0660 for the policy's
    // control group). Before start().
    void setControl(ControlHandler handler);
    // Called on the front end's thread whenever the connections with a sensor enabled may
    // have changed (an enable or disable, a session gone). Before start().
    void setListenersChanged(std::function<void()> callback);
    // Before start().
    void setAccess(AccessPolicy policy) { mAccess = std::move(policy); }
    // Extra lines about every request. Before start().
    void setDebug(bool debug) { mDebug = debug; }

    // Binds the socket (a stale one left by a crash is replaced; one that answers is not) and
    // starts serving: 0, or -1 with a one-line *error.
    int start(std::string* error);
    // Releases every session's connections (their clients see a hang-up), closes every socket
    // and removes the socket files this front end made.
    void stop();

    int clients() const { return mClients.load(); }  // sessions of the service socket open now
    int processes() const;                           // client processes among them
    const std::string& path() const { return mPath; }
    std::string controlPath() const { return mPath + ".ctl"; }

    struct Session;

private:
    // A client process: its pid, or for a peer whose pid cannot be seen, its session alone.
    using ProcessKey = std::pair<uid_t, pid_t>;

    void loop();
    int pollTimeoutMs(std::chrono::steady_clock::time_point now) const;
    void acceptAll(int listenFd, bool control);
    // Takes a connection off a listening socket that is out of descriptors, with the spare
    // one: -1 when even that fails.
    int acceptWithSpare(int listenFd);
    Refusal admit(bool control, uid_t uid, const ProcessKey& process);
    Refusal admitOnce(bool control, uid_t uid, const ProcessKey& process);
    // Releases every session whose peer has closed it: true when there was one.
    bool reap();
    void refuseAtOnce(int fd, bool control, Refusal why, const std::string& peer, uid_t uid);
    void closeOldestControlSession();
    void remove(size_t index);
    bool serve(Session& session);
    bool handle(Session& session, const uint8_t* data, size_t size);
    bool handleControl(Session& session, const uint8_t* data, size_t size);
    bool reply(Session& session, const std::vector<uint8_t>& bytes, int passFd = -1);
    bool refuse(Session& session, uint16_t type, uint32_t serial, int32_t status,
                const std::string& why);
    void note(Session& session, const std::string& why);
    void release(Session& session);
    bool hasSensor(int32_t handle);
    bool allowed(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) const;
    bool mayChange(uid_t uid) const;
    // The request budget's verdict on one more request; false when the session is to close.
    bool takeToken(Session& session, bool* withinRate, bool answered = true);
    void log(const std::string& line) const;
    // A line that a peer can make the daemon repeat: with --debug every one goes out, else the
    // first of each burst of `kind`, and a count of the rest.
    void limitedLog(const std::string& kind, const std::string& line);
    void logHeldCounts(std::chrono::steady_clock::time_point now);
    void listenersChanged() const;

    const android::sp<alshost::HostSensorService> mService;
    const std::string mPath;
    const LogSink mLog;
    ControlHandler mControl;
    std::function<void()> mListenersChanged;
    bool mDebug = false;
    AccessPolicy mAccess;

    int mListenFd = -1;
    int mControlFd = -1;
    ino_t mListenInode = 0;
    ino_t mControlInode = 0;
    int mWakeFd = -1;
    std::atomic<bool> mStopping{false};
    std::atomic<int> mClients{0};
    mutable std::mutex mPidsLock;
    std::map<ProcessKey, size_t> mProcesses;  // guarded by mPidsLock: service sessions per process
    // Loop's thread only, like everything below: client processes per uid, control sessions.
    std::map<uid_t, size_t> mUidProcesses;
    size_t mControlSessions = 0;
    // Kept open to be closed when accept4() runs out of descriptors, so that the connection
    // waiting can still be taken and answered; -1 while it is in use.
    int mSpareFd = -1;
    // Until then the listening sockets are not polled: even the spare could not take a
    // connection, and a readable listening socket would make the loop spin.
    std::chrono::steady_clock::time_point mAcceptPausedUntil;
    LogLimiter mLimiter;
    std::thread mThread;
    // Touched by the loop's thread only (and by stop() once it has ended).
    std::vector<std::unique_ptr<Session>> mSessions;
    int mNextSession = 1;
    std::vector<uint8_t> mBuffer;
    std::vector<ASensorEvent> mAckEvents;
};

// Makes a listening SOCK_SEQPACKET socket at `path` with `mode`: an existing socket file that
// nobody answers on is replaced (and said so through `log`); a live one, or a file that is not
// a socket, fails with a one-line *error. Returns the descriptor and its file's inode, or -1.
int listenAt(const std::string& path, mode_t mode, ino_t* inode, const LogSink& log,
             std::string* error);
// Removes `path` if it is still the socket file of `inode`.
void removeSocketFile(const std::string& path, ino_t inode);

}  // namespace alsd
