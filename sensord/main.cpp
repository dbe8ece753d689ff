// als-sensord: the sensor service in a process of its own, shared by every client process
// through its socket, fed from a light source while some client listens.
#include <android/log.h>
#include <CLI/CLI.hpp>

#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "CommandLine.h"
#include "Daemon.h"
#include "Descriptors.h"
#include "PassedSockets.h"
#include "wire/Wire.h"

namespace {

using alscli::Parsed;

// Turns the command line into daemon options, readies the sockets and the light source, and runs
// an alsd::Daemon until SIGTERM or SIGINT arrives. parseOptions fills the options but keeps user
// and group names as text, which resolve then looks up through parseId. main opens the sockets and
// the source first, calls dropTo only with --user, and lets the daemon serve after that. Failures
// come back to main as a status with a text beside it, and main turns them into the exit status.
constexpr const char kName[] = "als-sensord";

// A number, or a name looked up in the user or group database.
bool parseId(const std::string& text, bool isGroup, unsigned* id) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(text.c_str(), &end, 10);
    // The empty test matters: on "" strtoul leaves end at the terminator and n at 0, which would
    // pass for root. 4294967295 is kept out because as a uid_t or gid_t it is -1, which calls such
    // as chown take as "no change"; it is looked up as a name instead.
    if (!text.empty() && *end == '\0' && n < 0xFFFFFFFFul) {
        *id = static_cast<unsigned>(n);
        // A plain number wins over a name: "27" is id 27 even where an account is called 27, and
        // the id need not exist in the database.
        return true;
    }
    if (isGroup) {
        // A name that is not found leaves *id as it was, so callers use it only after true.
        const struct group* g = getgrnam(text.c_str());
        if (g != nullptr) *id = g->gr_gid;
        return g != nullptr;
    }
    const passwd* p = getpwnam(text.c_str());
    if (p != nullptr) *id = p->pw_uid;
    return p != nullptr;
}

// The user and group options as typed. resolve handles all of them but user, for which main needs
// the whole passwd entry and not just an id.
struct Names {
    std::string group, controlGroup, user;
    std::vector<std::string> allowUids, allowGids, controlAllowUids;
};

// Turns the names into ids: "" or the first one that names nobody.
std::string resolve(const Names& names, alsd::AccessPolicy* access) {
    unsigned id = 0;
    if (!names.group.empty()) {
        if (!parseId(names.group, true, &id)) return "--group: no group " + names.group;
        access->group = id;
    }
    if (!names.controlGroup.empty()) {
        if (!parseId(names.controlGroup, true, &id))
            return "--control-group: no group " + names.controlGroup;
        // The id alone cannot say whether the option was given, since 0 is a group parseId
        // accepts.
        access->controlGroupSet = true;
        access->controlGroup = id;
    }
    // Each row pairs a list of names with the id list it fills. The rows hold pointers, so
    // push_back writes straight into *access; on a failure the ids resolved so far stay there, and
    // parseOptions gives up with kBad.
    for (const auto& [list, group, out, option] :
         {std::make_tuple(&names.allowUids, false, &access->allowUids, "--allow-uid"),
          std::make_tuple(&names.allowGids, true, &access->allowGids, "--allow-gid"),
          std::make_tuple(&names.controlAllowUids, false, &access->controlAllowUids,
                          "--control-allow-uid")}) {
        for (const std::string& name : *list) {
            if (!parseId(name, group, &id))
                return std::string(option) + ": no " + (group ? "group " : "user ") + name;
            out->push_back(id);
        }
    }
    return "";
}

// CLI11 reports through exceptions; they stay inside this function.
Parsed parseOptions(int argc, char** argv, alsd::DaemonOptions* options, Names* names,
                    std::string* text) {
    // 0 stands for "not given", which the option's range, starting at 1, keeps apart from any
    // value typed.
    size_t clientsPerUidValue = 0;
    size_t* clientsPerUid = &clientsPerUidValue;
    CLI::App app{
            "Serves the sensor service to client processes of liborel-als.so over a Unix-domain "
            "socket, and feeds it from a light source while at least one client has the light "
            "sensor enabled. A control socket beside the service socket (PATH.ctl) serves "
            "als-sensorctl.",
            kName};
    const std::string fromEnvironment = alswire::serviceSocketPath();
    // Set before parsing, so that --socket overwrites it. An empty path is replaced here, while
    // the check below refuses one typed on the command line.
    options->socket = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    app.add_option("--socket", options->socket,
                   "the service socket (default $ALS_SENSOR_SERVICE, else " +
                           std::string(alswire::kDefaultSocketPath) + ")")
            ->check([](const std::string& value) {
                // A CLI11 check returns an empty string to accept the value, and otherwise the
                // message to report.
                return value.empty() ? std::string("an empty path") : std::string();
            });
    app.add_option("--source", options->source,
                   "sim, trace:FILE, iio[:DEVICE] or const:LUX (default sim)")
            ->check([](const std::string& value) {
                std::string error;
                if (alslight::checkSourceName(value, &error) == 0) return std::string();
                // CLI11 names the option itself.
                const size_t start =
                        error.rfind("--source", 0) == 0 ? error.find_first_not_of(": ", 8) : 0;
                // Cuts the option's name off the front: in "--source: bad name" the search starts
                // at 8, past the name, and stops at 10, leaving "bad name". With nothing after the
                // name the search gives npos, and the whole text is kept, as substr(npos) would
                // throw.
                return error.substr(start == std::string::npos ? 0 : start);
            });
    app.add_option("--rate", options->rateHz, "samples per second, from 0.001 to 1000 (default 5)")
            ->check(CLI::Range(0.001, 1000.0));
    // Kept apart from options->onChange, which is worked out from this flag once parsing is over.
    bool everySample = false;
    CLI::Option* onChange =
            app.add_flag("--on-change", options->onChange,
                         "send a client a level only when its whole lux (as the library "
                         "rounds it) differs from the last one that client was sent, and the "
                         "current one whenever it enables the sensor (the default)");
    app.add_flag("--every-sample", everySample, "send every sample to every client, changed or not")
            ->excludes(onChange);
    app.add_option("--day", options->sources.simDayS,
                   "sim: the length of its day in seconds (default 60)")
            ->check(CLI::Range(0.01, 1e7));
    app.add_option("--speed", options->sources.traceSpeed,
                   "trace: replay X times as fast (default 1)")
            ->check(CLI::Range(1e-6, 1e6));
    app.add_option("--iio-root", options->sources.iioRoot,
                   "iio: where devices are looked for (default /sys/bus/iio/devices)");
    app.add_option("--group", names->group,
                   "the service socket's group, name or GID; the socket is 0660 (default the "
                   "daemon's own group)");
    app.add_option("--allow-uid", names->allowUids,
                   "also serve this user, name or UID (repeatable); the daemon's own user, "
                   "the socket's group and root are always served");
    app.add_option("--allow-gid", names->allowGids,
                   "also serve members of this group, name or GID (repeatable)");
    app.add_option("--control-group", names->controlGroup,
                   "make PATH.ctl 0660 for this group, whose members may ask for status "
                   "(default 0600: the daemon's user and root only)");
    app.add_option("--control-allow-uid", names->controlAllowUids,
                   "this user may also run set, source and hangup (repeatable)");
    app.add_option("--max-request-rate", options->access.maxRequestRate,
                   "requests per second per session, after a burst of half as many; the "
                   "rest are answered EBUSY (default 200)")
            ->check(CLI::Range(1.0, 1e6));
    // --max-clients is its name from before client processes were told apart from sessions.
    app.add_option("--max-sessions,--max-clients", options->access.maxSessions,
                   "sessions of the service socket open at once in all, each with up to 8 "
                   "connections, of which the last 32nd only root and the daemon's user may "
                   "take (default 4096; lowered, with a line saying so, to what the limit on "
                   "open descriptors holds)")
            ->check(CLI::Range(1, 100000));
    // The handle is kept so that --max-clients-per-uid can exclude this option: both set the same
    // limit, and given together one would silently win.
    CLI::Option* perUid =
            app.add_option("--max-sessions-per-uid", options->access.maxSessionsPerUid,
                           "sessions of the service socket that one uid may hold at once, "
                           "root and the daemon's user too (default 1024, 512 library client "
                           "processes, and at most half of --max-sessions where that is fewer, "
                           "for uids other than root and the daemon's user, whom "
                           "--max-sessions alone bounds then)")
                    ->check(CLI::Range(1, 100000));
    app.add_option("--max-clients-per-uid", *clientsPerUid,
                   "the same as --max-sessions-per-uid of twice N: N library client processes, "
                   "which hold two sessions each")
            ->check(CLI::Range(1, 50000))
            ->excludes(perUid);
    app.add_option("--max-sessions-per-client", options->access.maxSessionsPerClient,
                   "sessions one client process may hold at once, told apart by its pid "
                   "(default 8; the library holds two)")
            ->check(CLI::Range(1, 100000));
    app.add_option("--user", names->user,
                   "started as root: make the sockets (and open a trace:FILE source), then "
                   "drop to this user, its group and its groups for good before anything "
                   "else; it must be able to read the IIO device's files, which are read at "
                   "every sample");
    app.add_flag("-v,--debug", options->debug,
                 "a line for every client connected and gone, every enable and disable, "
                 "every request and every level published, and every repeated line");
    app.footer(
            "Takes its two sockets from a service manager when it passes them (socket "
            "activation: LISTEN_FDS), else makes them.\nStops cleanly on SIGTERM or SIGINT: "
            "every connection is closed and the sockets it made removed.\nExit status: 0 after "
            "a stop, 1 when it cannot serve, 2 for a bad option.");
    const Parsed parsed = alscli::parseCommandLine(app, argc, argv, text);
    // Any result but kRun leaves before a name is looked up or a derived value is set.
    if (parsed != Parsed::kRun) return parsed;
    // With neither flag given this yields true, the default. --on-change yields the same, and is
    // there to state the default and to clash with --every-sample.
    options->onChange = !everySample;
    // 512 clients become 1024 sessions, and the largest value allowed, 50000, becomes 100000, the
    // upper bound of --max-sessions-per-uid itself.
    if (clientsPerUidValue > 0) options->access.maxSessionsPerUid = 2 * clientsPerUidValue;
    // Derived only now, when the rate is final: 200 requests per second give a burst of 100.
    options->access.requestBurst = options->access.maxRequestRate / 2;
    const std::string bad = resolve(*names, &options->access);
    if (!bad.empty()) {
        *text = bad;
        return Parsed::kBad;
    }
    return Parsed::kRun;
}

// Whether the process holds no capability at all, effective or permitted.
bool holdsNoCapability() {
    // Pid 0 asks about the calling thread. Version 3 splits the 64-bit capability sets over two
    // 32-bit structures, so both elements of data have to be looked at.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // A failed query counts as still holding capabilities, so dropTo refuses to go on.
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& d : data) {
        if (d.effective != 0 || d.permitted != 0) return false;
    }
    return true;
}

// Drops root for good: 0, or -1 with *error.
int dropTo(const passwd& user, std::string* error) {
    // The order is fixed: setuid comes last, because once root is gone the process may no longer
    // change its groups. Called as root, setgid and setuid change the real, effective and saved
    // ids together.
    if (initgroups(user.pw_name, user.pw_gid) != 0 || setgid(user.pw_gid) != 0 ||
        setuid(user.pw_uid) != 0) {
        *error = std::string("cannot drop to user ") + user.pw_name + ": " + std::strerror(errno);
        return -1;
    }
    // With the saved ids changed as well, and no capability left, nothing brings root back:
    // checked, not assumed.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    const bool idsDropped = getresuid(&ruid, &euid, &suid) == 0 &&
                            getresgid(&rgid, &egid, &sgid) == 0 && ruid == user.pw_uid &&
                            euid == user.pw_uid && suid == user.pw_uid && rgid == user.pw_gid &&
                            egid == user.pw_gid && sgid == user.pw_gid;
    const gid_t rootGroup = 0;
    // Each call here is meant to fail, and one success is enough to refuse. The group attempts are
    // skipped for a user whose own group is 0, who may rightly set it. Naming root as --user ends
    // here too, since setuid(0) then succeeds.
    const bool regained = setuid(0) == 0 || seteuid(0) == 0 ||
                          (user.pw_gid != 0 && (setgid(0) == 0 || setegid(0) == 0)) ||
                          setgroups(1, &rootGroup) == 0;
    if (!idsDropped || regained || !holdsNoCapability()) {
        *error = std::string("still able to regain root after dropping to ") + user.pw_name;
        return -1;
    }
    return 0;
}

std::mutex sLogLock;

// Also handed to the daemon as its log function, so the lock keeps a line and its flush together
// when several threads write.
void logLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(sLogLock);
    std::fprintf(stderr, "%s: %s\n", kName, line.c_str());
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before any thread starts, so that only the wait below receives them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // A client that goes away while a reply is on its way must not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    alsd::DaemonOptions options;
    std::string text;
    Names names;
    // A negative status means carry on; anything else ends the process here, before a socket is
    // touched.
    const int exitStatus =
            alscli::exitStatusFor(parseOptions(argc, argv, &options, &names, &text), kName, text);
    if (exitStatus >= 0) return exitStatus;
    __android_log_set_minimum_priority(options.debug ? ANDROID_LOG_VERBOSE : ANDROID_LOG_WARN);

    passwd user{};
    std::string userName;
    if (!names.user.empty()) {
        // Looked up before the root check, so an unknown name exits with 2, as a bad option does,
        // whoever starts the daemon.
        const passwd* p = getpwnam(names.user.c_str());
        if (p == nullptr) {
            logLine("--user: no user " + names.user);
            return 2;
        }
        if (geteuid() != 0) {
            logLine("--user needs the daemon started as root");
            return 1;
        }
        // getpwnam returns storage that a later lookup may overwrite, so the entry is copied and
        // its name pointed at a string main owns. The copy's other pointers still lead into that
        // storage: use only pw_name, pw_uid and pw_gid from it.
        userName = p->pw_name;
        user = *p;
        user.pw_name = userName.data();
        // The sockets belong to the user it becomes, who serves and removes them.
        options.access.ownUid = user.pw_uid;
        options.access.socketOwner = user.pw_uid;
        // Without this the socket's group would follow the group the daemon starts with as root,
        // not that of the user it becomes. A --group given by name or number is already resolved
        // and stays.
        if (names.group.empty()) options.access.group = user.pw_gid;
    }
    std::string error, note;
    // Must run before the Daemon is built from options, so that the limits it lowers are the ones
    // the daemon gets.
    if (alsd::fitDescriptors(&options.access, &note, &error) != 0) {
        logLine(error);
        return 1;
    }
    // The sockets first: passed by a service manager, or made here. Started as root, this and
    // opening a trace named on the command line are all it does as root: no thread runs and
    // no connection is taken until it has dropped to --user for good.
    android::base::unique_fd service, control;
    // Negative is an error, 0 means no sockets were passed and the daemon makes its own, and above
    // 0 they are in service and control.
    const int passed = alsd::takePassedSockets(options.socket, &service, &control, &error);
    if (passed < 0) {
        logLine(error);
        return 1;
    }
    alsd::Daemon daemon(options, logLine);
    const int listening = passed > 0 ? daemon.adopt(std::move(service), std::move(control), &error)
                                     : daemon.listen(&error);
    // The source is opened only if listening worked, so error holds the text of the step that
    // failed.
    if (listening != 0 || daemon.openSource(&error) != 0) {
        logLine(error);
        daemon.stop();
        return 1;
    }
    // userName is filled only under --user; without it the daemon keeps the ids it was started
    // with.
    if (!userName.empty()) {
        if (dropTo(user, &error) != 0) {
            logLine(error);
            daemon.stop();
            return 1;
        }
        logLine("running as " + userName + " (uid " + std::to_string(user.pw_uid) + ")");
    }
    if (daemon.serve(&error) != 0) {
        logLine(error);
        daemon.stop();
        return 1;
    }
    // Said once it serves: a start refused for its sockets says so in one line.
    if (!note.empty()) logLine(note);
    char rate[32];
    // %g writes 5 as "5" where std::to_string would write "5.000000", and its six significant
    // digits fit easily in 32 bytes.
    std::snprintf(rate, sizeof(rate), "%g", options.rateHz);
    logLine("serving " + options.socket + (passed > 0 ? " (sockets passed)" : "") + "; source " +
            daemon.sampler().sourceDescription() + ", " + rate + " samples/s" +
            (options.onChange ? " (on change)" : " (every sample)"));

    int signalNumber = 0;
    // sigwait returns an error number instead of setting errno; signalNumber is meaningful only
    // after it returns 0, so a failed wait is repeated.
    while (sigwait(&stops, &signalNumber) != 0) {
    }
    daemon.stop();
    // Only two signals are in the set, so one that is not SIGINT is SIGTERM.
    logLine(std::string("stopped on ") + (signalNumber == SIGINT ? "SIGINT" : "SIGTERM"));
    return 0;
}
