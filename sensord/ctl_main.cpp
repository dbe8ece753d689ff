// als-sensorctl: tells a running als-sensord what to do, through its control socket.
#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "WholeLux.h"
#include "wire/Wire.h"

namespace {

using alscli::Parsed;

constexpr const char kName[] = "als-sensorctl";
// Bounds the wait for the reply only; connecting and sending come before it and are not timed by
// it.
constexpr int kTimeoutMs = 5000;

Parsed parseOptions(int argc, char** argv, std::string* socketPath, std::string* command,
                    std::string* text) {
    CLI::App app{"Controls a running als-sensord through its control socket, PATH.ctl.", kName};
    // The default is stored before the option is bound to the string, so CLI11 overwrites it only
    // when --socket is given: the option wins over the environment, which wins over the built-in
    // path.
    const std::string fromEnvironment = alswire::serviceSocketPath();
    *socketPath = fromEnvironment.empty() ? alswire::kDefaultSocketPath : fromEnvironment;
    app.add_option("--socket", *socketPath,
                   "the daemon's service socket (default $ALS_SENSOR_SERVICE, else " +
                           std::string(alswire::kDefaultSocketPath) + ")");
    // Zero subcommands are let through here so that a bare call reaches the test after parsing,
    // which answers with a message listing the commands.
    app.require_subcommand(0, 1);
    std::string lux, sourceName;
    CLI::App* set =
            app.add_subcommand("set", "every client reads LUX from now on (a constant source)");
    set->add_option("LUX", lux, "a level in lux, from 0 to below 1e9")
            ->required()
            ->check([](const std::string& value) {
                // strtod only checks the level; the text goes to the daemon as typed. "250" leaves
                // end on the terminator and passes, while "250lx" stops at the l and fails. An
                // empty string would also leave end on a terminator, hence its own test. NaN fails
                // v >= 0 and infinity fails v < 1e9.
                char* end = nullptr;
                const double v = std::strtod(value.c_str(), &end);
                return !value.empty() && *end == '\0' && v >= 0 && v < 1e9
                               ? std::string()
                               : "\"" + value +
                                         "\" is not a level; LUX is a number from 0 to below 1e9, "
                                         "as in set 250";
            });
    CLI::App* source = app.add_subcommand("source", "switch to the light source SOURCE");
    source->add_option("SOURCE", sourceName,
                       "sim, trace:FILE (opened here and passed to the daemon), iio[:DEVICE] or "
                       "const:LUX")
            ->required();
    CLI::App* hangup = app.add_subcommand(
            "hangup", "drop every event connection; clients reconnect by themselves");
    CLI::App* status = app.add_subcommand(
            "status", "clients, enabled connections, level, source, records sent and dropped");
    const Parsed parsed = alscli::parseCommandLine(app, argc, argv, text);
    if (parsed != Parsed::kRun) return parsed;
    if (command->empty() && !set->parsed() && !source->parsed() && !hangup->parsed() &&
        !status->parsed()) {
        *text = "a command is needed: set LUX, source SOURCE, hangup or status (see --help)";
        return Parsed::kBad;
    }
    // At most one subcommand can have been parsed, so at most one of these lines sets the command.
    // The daemon gets it as plain text, such as "set 250" or "source iio".
    if (set->parsed()) *command = "set " + lux;
    if (source->parsed()) *command = "source " + sourceName;
    if (hangup->parsed()) *command = "hangup";
    if (status->parsed()) *command = "status";
    return Parsed::kRun;
}

std::string groupName(gid_t gid) {
    const struct group* g = getgrgid(gid);
    return g != nullptr ? "\"" + std::string(g->gr_name) + "\"" : "of gid " + std::to_string(gid);
}

std::string userName(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p != nullptr ? std::string(p->pw_name) : "uid " + std::to_string(uid);
}

// Why a socket that is there refused this user, from its file's owner, group and mode.
std::string refusedByPermissions(const std::string& path, int error) {
    const std::string who = "uid " + std::to_string(getuid());
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "the sensor daemon's control socket " + path + " cannot be reached by " + who +
               " (" + std::strerror(error) + ")";
    }
    std::string text = "the sensor daemon is there on " + path + ", but " + who +
                       " may not use it (" + std::strerror(error) + "): ";
    const std::string owner =
            st.st_uid == 0 ? std::string("root") : "its owner " + userName(st.st_uid) + " and root";
    if ((st.st_mode & S_IWGRP) != 0) {
        text += "members of its group " + groupName(st.st_gid) + " may, and " + owner;
    } else {
        text += "only " + owner + " may (the daemon's --control-group opens it to a group)";
    }
    return text;
}

// A status answer's "level X" line with the whole lux the library gives for X beside it.
std::string withWholeLux(const std::string& answer) {
    const std::string key = "level ";
    const size_t line = ("\n" + answer).find("\n" + key);
    if (line == std::string::npos) return answer;
    const size_t valueAt = line + key.size();
    const size_t end = std::min(answer.find('\n', valueAt), answer.size());
    const std::string value = answer.substr(valueAt, end - valueAt);
    char* stop = nullptr;
    const double level = std::strtod(value.c_str(), &stop);
    if (value.empty() || *stop != '\0') return answer;  // "none", or not a number
    return answer.substr(0, end) + " (" + std::to_string(alshost::wholeLux(level)) +
           " lux as the library gives it)" + answer.substr(end);
}

// Sends `command` to the control socket at `path`, with `passFd` attached when it is >= 0, and
// gives the reply: 0, or -1 with *error.
int ask(const std::string& path, const std::string& command, int passFd, std::string* reply,
        std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        *error = "the path " + path + " is too long for a socket";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int why = errno;
        *error = fd >= 0 && (why == EACCES || why == EPERM)
                         ? refusedByPermissions(path, why)
                         : "no sensor daemon answers on " + path + " (" + std::strerror(why) + ")";
        if (fd >= 0) close(fd);
        return -1;
    }
    int rc = -1;
    std::vector<uint8_t> buffer(65536);
    pollfd p{fd, POLLIN, 0};
    const int sent =
            alswire::sendDatagram(fd, std::vector<uint8_t>(command.begin(), command.end()), passFd);
    // A daemon with no place for this session answers it busy and closes it before reading a
    // byte, so the send may find it closed: its answer, if it came, is there to read.
    const bool answeredFirst = sent != 0 && poll(&p, 1, 0) == 1;
    if (sent != 0 && !answeredFirst) {
        *error = std::string("cannot send the command: ") + std::strerror(-sent);
    } else if (!answeredFirst && poll(&p, 1, kTimeoutMs) != 1) {
        *error = "the daemon did not answer within " + std::to_string(kTimeoutMs) + " ms";
    } else {
        ssize_t n = alswire::receiveDatagram(fd, buffer.data(), buffer.size(), nullptr);
        // A daemon that closes a session with the command unread (a busy answer's session)
        // makes the kernel report ECONNRESET first; its answer is still there behind it.
        if (n == -ECONNRESET)
            n = alswire::receiveDatagram(fd, buffer.data(), buffer.size(), nullptr);
        if (n <= 0) {
            *error = "the daemon closed the control session without an answer";
        } else {
            reply->assign(reinterpret_cast<const char*>(buffer.data()),
                          std::min(static_cast<size_t>(n), buffer.size()));
            rc = 0;
        }
    }
    close(fd);
    return rc;
}

// What a daemon answers is printed as text only: at most kMaxShown bytes, with every byte
// that is not printable (nor a newline or tab) shown as '?', so that a broken or hostile
// daemon cannot fill the terminal or send it escape sequences.
constexpr size_t kMaxShown = 4096;
std::string printable(const std::string& reply) {
    std::string out = reply.substr(0, kMaxShown);
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u != '\n' && u != '\t' && (u < 0x20 || u >= 0x7F)) c = '?';
    }
    if (reply.size() > kMaxShown) {
        out += "\n(" + std::to_string(reply.size() - kMaxShown) + " more bytes not shown)\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath, command, text;
    const int exitStatus = alscli::exitStatusFor(
            parseOptions(argc, argv, &socketPath, &command, &text), kName, text);
    if (exitStatus >= 0) return exitStatus;
    // A trace is opened here, with this user's rights, and handed over: the daemon opens no
    // file by name for a peer that may not read it.
    constexpr const char kTrace[] = "source trace:";
    int traceFd = -1;
    if (command.rfind(kTrace, 0) == 0) {
        const std::string file = command.substr(sizeof(kTrace) - 1);
        traceFd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (traceFd < 0) {
            std::fprintf(stderr, "%s: cannot open the trace %s: %s\n", kName, file.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::string reply, error;
    const int asked = ask(socketPath + ".ctl", command, traceFd, &reply, &error);
    if (traceFd >= 0) close(traceFd);
    if (asked != 0) {
        std::fprintf(stderr, "%s: %s\n", kName, error.c_str());
        return 1;
    }
    if (reply.rfind("ok", 0) != 0 || (reply.size() > 2 && reply[2] != '\n')) {
        std::fprintf(stderr, "%s: %s\n", kName, printable(reply).c_str());
        return 1;
    }
    // The lines after "ok" are the answer itself.
    const size_t newline = reply.find('\n');
    if (newline != std::string::npos) {
        const std::string answer = reply.substr(newline + 1);
        std::fputs(printable(command == "status" ? withWholeLux(answer) : answer).c_str(), stdout);
    }
    return 0;
}
