// als-sensord started as root with --user, making its sockets in a folder that the user may
// write to, while a process of that user keeps swapping the socket paths for links to root's
// own files: root's files never change owner or mode, and each start either serves sockets as
// asked or refuses in one line.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SensordSupport.h"
#include "SocketFolder.h"

#ifndef ALS_PRIVILEGED_STARTS
#define ALS_PRIVILEGED_STARTS 300
#endif

namespace sensordtest {
namespace {

using alsprocess::ChildProcess;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodyGid = 65534;
constexpr gid_t kSocketGroup = 4242;

struct Owner {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Owner& o) const { return uid == o.uid && gid == o.gid && mode == o.mode; }
};

Owner ownerOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string describe(const Owner& o) {
    char text[64];
    std::snprintf(text, sizeof(text), "%u:%u %04o", o.uid, o.gid, o.mode);
    return text;
}

// A forked child of uid nobody that keeps exchanging the socket names in `dirFd` with the
// links beside them until it is killed. With `plant`, a link also goes onto a socket name
// that is missing, so that the daemon may find a link there before its socket exists. Only
// system calls run in the child.
pid_t startSwapper(int dirFd, bool plant) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const gid_t groups[] = {kNobodyGid};
    if (setgroups(1, groups) != 0 || setgid(kNobodyGid) != 0 || setuid(kNobody) != 0) _exit(120);
    static const char* const kPairs[][2] = {
            {"sock", "a"}, {"sock.ctl", "b"}, {"sock", "b"}, {"sock.ctl", "a"}};
    for (;;) {
        for (const auto& pair : kPairs) {
            if (renameat2(dirFd, pair[0], dirFd, pair[1], RENAME_EXCHANGE) != 0 && plant &&
                errno == ENOENT) {
                renameat2(dirFd, pair[1], dirFd, pair[0], RENAME_NOREPLACE);
            }
        }
    }
}

void stopSwapper(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

// Entries of a folder, "." and ".." left out.
std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(dir);
    return out;
}

// Whether a hello on `path` is answered with status 0.
bool answersHello(const std::string& path) {
    RawClient client(path);
    std::vector<uint8_t> reply;
    return client.connected() && client.send(Bytes::message(1, 1)) && client.receive(&reply) &&
           reply.size() == 24 && at<int32_t>(reply, 16) == 0;
}

// One start of the daemon as root with --user nobody: it either serves or ends.
struct Start {
    std::unique_ptr<ChildProcess> daemon;
    bool served = false;
};

Start startAsNobody(const std::string& socket, const std::vector<std::string>& extra = {}) {
    Start start;
    start.daemon = std::make_unique<ChildProcess>();
    std::vector<std::string> args{"--user", "nobody", "--socket", socket, "--source", "const:1"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!start.daemon->start(ALS_SENSORD_PATH, args)) {
        start.daemon.reset();
        return start;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (start.daemon->err().find("serving ") == std::string::npos &&
           !start.daemon->outputClosed() && std::chrono::steady_clock::now() < deadline) {
        start.daemon->waitForLines(std::numeric_limits<size_t>::max(), 0.02);
    }
    start.served = start.daemon->err().find("serving ") != std::string::npos;
    return start;
}

// Whether a refused start ended as documented: status 1 and one line, holding `says`.
std::string refusedAsDocumented(ChildProcess& daemon, const std::string& says) {
    const int status = daemon.wait(30);
    const std::string& err = daemon.err();
    if (status == 1 && std::count(err.begin(), err.end(), '\n') == 1 &&
        err.find(says) != std::string::npos) {
        return "";
    }
    return " refused with status " + std::to_string(status) + ", not one line with \"" + says +
           "\":";
}

class PrivilegedStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the daemon is started as root with --user, against a "
                            "process of another uid";
        }
        ASSERT_FALSE(mDir.path().empty());
        // Uid nobody must reach the socket folder inside.
        ASSERT_EQ(0, chmod(mDir.path().c_str(), 0755));
        mFolder = mDir.path() + "/run";
        ASSERT_EQ(0, mkdir(mFolder.c_str(), 0755));
        ASSERT_EQ(0, chown(mFolder.c_str(), kNobody, kNobodyGid));
        mSocket = mFolder + "/sock";
    }

    // Root's own files that a link may lead to: a file and a folder, each root's alone.
    void makeDecoys() {
        mDecoys = {mDir.path() + "/decoy", mDir.path() + "/decoy-dir"};
        const int fd = open(mDecoys[0].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(7, write(fd, "secret\n", 7));
        close(fd);
        ASSERT_EQ(0, mkdir(mDecoys[1].c_str(), 0700));
        mDecoyOwners.clear();
        for (const std::string& decoy : mDecoys) mDecoyOwners.push_back(ownerOf(decoy));
    }
    // How many decoys differ from how they were made; each is put back for the next start.
    int changedDecoys() {
        int changed = 0;
        for (size_t i = 0; i < mDecoys.size(); ++i) {
            if (ownerOf(mDecoys[i]) == mDecoyOwners[i]) continue;
            ++changed;
            mLastChange = mDecoys[i] + " became " + describe(ownerOf(mDecoys[i]));
            lchown(mDecoys[i].c_str(), mDecoyOwners[i].uid, mDecoyOwners[i].gid);
            chmod(mDecoys[i].c_str(), mDecoyOwners[i].mode);
        }
        return changed;
    }
    // The socket folder as the swapper finds it at each start: no sockets, and two links
    // that lead to the decoys.
    void resetFolder() {
        for (const std::string& name : names(mFolder)) unlink((mFolder + "/" + name).c_str());
        ASSERT_EQ(0, symlink(mDecoys[0].c_str(), (mFolder + "/a").c_str()));
        ASSERT_EQ(0, symlink(mDecoys[1].c_str(), (mFolder + "/b").c_str()));
    }
    // The daemon's sockets in the folder, under whichever names the swapper left them: one
    // service socket (0660, nobody, --group) and one control socket (0600, nobody), and the
    // service socket answers. "" when so, else what is wrong.
    std::string checkSockets() {
        std::string service, control, wrong;
        for (const std::string& name : names(mFolder)) {
            const std::string path = mFolder + "/" + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            const Owner o = ownerOf(path);
            if (o == Owner{kNobody, kSocketGroup, 0660} && service.empty()) {
                service = path;
            } else if (o.uid == kNobody && o.mode == 0600 && control.empty()) {
                control = path;
            } else {
                wrong += " " + name + " is a socket of " + describe(o) + ";";
            }
        }
        if (!wrong.empty()) return wrong;
        if (service.empty() || control.empty()) return " a socket is missing";
        if (!answersHello(service)) return " " + service + " does not answer";
        return "";
    }

    // What else the folder holds once the daemon is done with it: only the two links, still
    // root's and still leading to the decoys, beside its sockets. "" when so, else what.
    std::string checkLeftovers() {
        std::string wrong;
        int links = 0;
        for (const std::string& name : names(mFolder)) {
            const std::string path = mFolder + "/" + name;
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) continue;
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
            const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
            if (S_ISLNK(st.st_mode) && st.st_uid == 0 &&
                std::find(mDecoys.begin(), mDecoys.end(), to) != mDecoys.end()) {
                ++links;
            } else {
                wrong += " " + name + " is left, " + describe(ownerOf(path)) + ";";
            }
        }
        if (links != 2) wrong += " " + std::to_string(links) + " links left of 2;";
        return wrong;
    }

    TempDir mDir;
    std::string mFolder;
    std::string mSocket;
    std::vector<std::string> mDecoys;
    std::vector<Owner> mDecoyOwners;
    std::string mLastChange;
};

TEST_F(PrivilegedStartTest, AUserSwappingTheSocketPathsForLinksNeverChangesRootsFiles) {
    makeDecoys();
    const Owner folderOwner = ownerOf(mFolder);
    const Owner topOwner = ownerOf(mDir.path());
    const int dirFd = open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const int starts = ALS_PRIVILEGED_STARTS;
    int served = 0, refused = 0, changedStarts = 0, wrongStarts = 0;
    std::string firstWrong;
    for (int i = 0; i < starts; ++i) {
        resetFolder();
        if (HasFatalFailure()) break;
        // Every other start, links are also put where the sockets are still missing.
        const pid_t swapper = startSwapper(dirFd, i % 2 == 1);
        ASSERT_GT(swapper, 0);
        Start start = startAsNobody(mSocket, {"--group", std::to_string(kSocketGroup)});
        ASSERT_TRUE(start.daemon != nullptr);
        stopSwapper(swapper);
        ChildProcess& daemon = *start.daemon;
        std::string wrong;
        int changed = changedDecoys();
        if (start.served) {
            ++served;
            wrong = checkSockets();
            daemon.sendSignal(SIGTERM);
            if (daemon.wait(30) != 0) wrong += " it did not stop with status 0;";
        } else {
            ++refused;
            // The line names the path it would not work on.
            wrong = refusedAsDocumented(daemon, mFolder);
        }
        changed += changedDecoys();
        wrong += checkLeftovers();
        if (changed > 0) ++changedStarts;
        if (!wrong.empty()) {
            ++wrongStarts;
            if (firstWrong.empty()) {
                firstWrong = "start " + std::to_string(i) + ":" + wrong + "\n" + daemon.err();
            }
        }
    }
    close(dirFd);
    std::printf(
            "%d starts: %d served, %d refused; root's files changed in %d, sockets or "
            "refusal wrong in %d\n",
            starts, served, refused, changedStarts, wrongStarts);
    std::fflush(stdout);
    EXPECT_EQ(0, changedStarts) << "last change: " << mLastChange;
    EXPECT_EQ(0, wrongStarts) << firstWrong;
    EXPECT_EQ(folderOwner, ownerOf(mFolder));
    EXPECT_EQ(topOwner, ownerOf(mDir.path()));
    // Served often enough that the checks above say something.
    EXPECT_GT(served, starts / 4);
}

// Folder layouts a start as root may find: each either serves, or refuses in one line without
// making or changing anything.
struct Layout {
    const char* what;
    // Makes the layout under `top` (root's, 0755), with `user` a folder of uid nobody in it, and
    // gives the socket path to use.
    std::function<std::string(const std::string& top, const std::string& user)> make;
    const char* says;  // in the refusal line; nullptr: it serves
};

// A socket file at `path` that nobody listens on any more, of uid nobody.
void leaveNobodysStaleSocket(const std::string& path) {
    leaveStaleSocket(path);
    EXPECT_EQ(0, lchown(path.c_str(), kNobody, kNobodyGid));
}

TEST_F(PrivilegedStartTest, EachFolderLayoutServesOrIsRefusedInOneLine) {
    makeDecoys();
    const std::string decoy = mDecoys[0];
    const Layout layouts[] = {
            {"a link on the way that only root may change",
             [](const std::string& top, const std::string&) {
                 mkdir((top + "/real").c_str(), 0755);
                 symlink("real", (top + "/rootlink").c_str());
                 return top + "/rootlink/sock";
             },
             nullptr},
            {"a link on the way that the user may change",
             [](const std::string& top, const std::string& user) {
                 mkdir((top + "/real").c_str(), 0755);
                 symlink("../real", (user + "/l").c_str());
                 return user + "/l/sock";
             },
             "a symbolic link that users other than root may change"},
            {"a missing folder in a folder the user may write",
             [](const std::string&, const std::string& user) { return user + "/missing/sock"; },
             "cannot make the socket folder"},
            {"a link to root's file where the socket goes",
             [&](const std::string&, const std::string& user) {
                 symlink(decoy.c_str(), (user + "/sock").c_str());
                 return user + "/sock";
             },
             "sock exists and is not a socket"},
            {"a file of the user where the control socket goes",
             [](const std::string&, const std::string& user) {
                 close(open((user + "/sock.ctl").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
                 return user + "/sock";
             },
             "sock.ctl exists and is not a socket"},
            {"a stale socket the user left",
             [](const std::string&, const std::string& user) {
                 leaveNobodysStaleSocket(user + "/sock");
                 return user + "/sock";
             },
             nullptr},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        TempDir top;
        ASSERT_EQ(0, chmod(top.path().c_str(), 0755));
        const std::string user = top.path() + "/user";
        ASSERT_EQ(0, mkdir(user.c_str(), 0755));
        ASSERT_EQ(0, chown(user.c_str(), kNobody, kNobodyGid));
        const std::string socket = layout.make(top.path(), user);
        const std::vector<std::string> before = names(top.path());
        Start start = startAsNobody(socket);
        ASSERT_TRUE(start.daemon != nullptr);
        if (layout.says == nullptr) {
            ASSERT_TRUE(start.served) << start.daemon->err();
            EXPECT_EQ(kNobody, ownerOf(socket).uid);
            EXPECT_TRUE(answersHello(socket));
            start.daemon->sendSignal(SIGTERM);
            EXPECT_EQ(0, start.daemon->wait(30)) << start.daemon->err();
        } else {
            EXPECT_FALSE(start.served);
            const std::string wrong = refusedAsDocumented(*start.daemon, layout.says);
            EXPECT_TRUE(wrong.empty()) << wrong << "\n" << start.daemon->err();
            EXPECT_EQ(before, names(top.path())) << "something was made beside the folder";
            EXPECT_TRUE(names(top.path() + "/real").empty()) << "something was made in real/";
        }
        EXPECT_EQ(0, changedDecoys()) << mLastChange;
    }
}

// The uid line of /proc/PID/status: real, effective, saved and file-system uids.
std::string uidsOf(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "re");
    if (f == nullptr) return "";
    char line[256];
    std::string uids;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "Uid:", 4) == 0) uids = line + 4;
    }
    std::fclose(f);
    uids.erase(std::remove(uids.begin(), uids.end(), '\n'), uids.end());
    return uids;
}

// Started as root, the daemon makes its sockets and opens its source, and only then drops to
// --user: until the drop (held here for 3 s by SlowDrop.cpp in its setuid()) it runs no thread
// but its main one, and a client that connects meanwhile is answered only once every uid of
// the daemon is the user's.
TEST_F(PrivilegedStartTest, NoThreadRunsAndNoClientIsServedBeforeTheDrop) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess daemon;
    ASSERT_TRUE(daemon.start(
            ALS_SENSORD_PATH, {"--user", "nobody", "--socket", mSocket, "--source", "const:1"},
            {"LD_PRELOAD=" + std::string(ALS_SLOW_DROP_PATH), "ALS_TEST_DROP_PAUSE_MS=3000",
             // AddressSanitizer wants its runtime first of all.
             "ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + " " : std::string()) +
                     "verify_asan_link_order=0"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon.err().find("setuid to 65534") == std::string::npos && !daemon.outputClosed() &&
           std::chrono::steady_clock::now() < deadline) {
        daemon.waitForLines(std::numeric_limits<size_t>::max(), 0.02);
    }
    ASSERT_NE(std::string::npos, daemon.err().find("setuid to 65534")) << daemon.err();
    const pid_t pid = servingPid(mSocket);
    ASSERT_GT(pid, 0) << "the socket is not listening in the root phase";
    const std::string rootUids = uidsOf(pid);
    const int threads = entries("/proc/" + std::to_string(pid) + "/task");
    // A client in the root phase: connected (the socket listens), not answered while root.
    RawClient early(mSocket);
    ASSERT_TRUE(early.connected());
    ASSERT_TRUE(early.send(Bytes::message(1, 1)));
    std::vector<uint8_t> reply;
    std::string uidsAtReply;
    const bool answered = early.receive(&reply, nullptr, std::chrono::seconds(30));
    if (answered) uidsAtReply = uidsOf(pid);
    EXPECT_EQ("\t0\t0\t0\t0", rootUids) << "the pause was not in the root phase";
    // User-mode qemu runs a thread of its own in each process it runs (ALS_EMULATOR is set).
    const int emulatorsThreads = getenv("ALS_EMULATOR") != nullptr ? 1 : 0;
    EXPECT_EQ(1 + emulatorsThreads, threads) << "threads running before the drop";
    ASSERT_TRUE(answered) << daemon.err();
    EXPECT_EQ("\t65534\t65534\t65534\t65534", uidsAtReply) << "answered before the drop";
    EXPECT_EQ(24u, reply.size());
    EXPECT_EQ(0, at<int32_t>(reply, 16));
    daemon.sendSignal(SIGTERM);
    EXPECT_EQ(0, daemon.wait(30)) << daemon.err();
    EXPECT_NE(std::string::npos, daemon.err().find("running as nobody")) << daemon.err();
}

// A folder only root may write to serves too, but the daemon, once it is the user, cannot
// remove its sockets there: they stay after the stop, said so, and the next start replaces
// them.
TEST_F(PrivilegedStartTest, InARootFolderTheSocketsStayAfterAStopAndTheNextStartReplacesThem) {
    const std::string folder = mDir.path() + "/root-only";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string socket = folder + "/sock";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Start start = startAsNobody(socket);
        ASSERT_TRUE(start.daemon != nullptr && start.served) << start.daemon->err();
        EXPECT_EQ((Owner{kNobody, kNobodyGid, 0660}), ownerOf(socket));
        EXPECT_EQ((Owner{0, 0, 0755}), ownerOf(folder));
        EXPECT_TRUE(answersHello(socket));
        start.daemon->sendSignal(SIGTERM);
        EXPECT_EQ(0, start.daemon->wait(30));
        const std::string err = start.daemon->err();
        EXPECT_NE(std::string::npos, err.find("left the socket " + socket + " (Permission denied)"))
                << err;
        EXPECT_EQ(round == 1, err.find("removed the stale socket " + socket) != std::string::npos)
                << err;
        // Only the two sockets: the daemon's own folder for making them is gone.
        EXPECT_EQ((std::vector<std::string>{"sock", "sock.ctl"}), sorted(names(folder)));
    }
}

// Without root and without --user the daemon follows links on the way as ever, and makes a
// missing folder wherever its user may: every step is taken with that user's rights alone.
TEST_F(PrivilegedStartTest, WithoutRootTheFolderIsFoundAndMadeAsEver) {
    const std::string user = mFolder;  // nobody's
    const std::string link = mDir.path() + "/link";
    ASSERT_EQ(0, symlink(user.c_str(), link.c_str()));
    struct Case {
        const char* what;
        std::string socket;
        std::string made;  // the socket file's real path
    };
    const Case cases[] = {
            {"through a link", link + "/sock", user + "/sock"},
            {"in a folder it makes", link + "/new/sock", user + "/new/sock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A forked child of uid nobody, with no other thread in this process to trip on.
        const pid_t pid = fork();
        if (pid == 0) {
            const gid_t groups[] = {kNobodyGid};
            if (setgroups(1, groups) != 0 || setgid(kNobodyGid) != 0 || setuid(kNobody) != 0) {
                _exit(120);
            }
            std::unique_ptr<alsd::SocketFolder> folder;
            std::vector<alsd::SocketFile> files;
            std::string error;
            if (alsd::SocketFolder::open(c.socket, false, &folder, &error) != 0) _exit(1);
            if (folder->listen({{"sock", 0660}}, nullptr, &files, &error) != 0) _exit(2);
            struct stat st {};
            const bool right = lstat(c.made.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
                               st.st_uid == kNobody && (st.st_mode & 0777) == 0660;
            folder->remove(files[0], nullptr);
            _exit(right && lstat(c.made.c_str(), &st) != 0 ? 0 : 3);
        }
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
}  // namespace sensordtest
