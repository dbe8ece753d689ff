// The stage that lets a process of another uid run a build-tree program: open to every uid,
// gone with its object, and what runs from it loads the project's libraries from the stage
// alone, so that a build tree no other uid can enter does not matter.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "MonitorTestSupport.h"
#include "StagedProgram.h"

namespace alsmontest {
namespace {

using alsprocess::StagedProgram;

constexpr uid_t kNobody = 65534;
const Identity kNobodyIdentity{kNobody, kNobody, {kNobody}};
const char* const kProjectLibraries[] = {"liborel-als.so", "libals_platform.so.1",
                                         "libals_host_service.so.1"};

// The process that serves `path`, as the kernel names a session's peer; -1 when nobody does.
pid_t servingPid(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof(a.sun_path)) return -1;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ucred cred{};
    socklen_t length = sizeof(cred);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0;
    if (fd >= 0) close(fd);
    return ok ? cred.pid : -1;
}

// The files that process `pid` has mapped whose names are one of `names`.
std::vector<std::string> mappedFiles(pid_t pid, const std::vector<std::string>& names) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string file = line.substr(slash);
        for (const std::string& name : names) {
            if (file.size() > name.size() &&
                file.compare(file.size() - name.size(), std::string::npos, name) == 0 &&
                file[file.size() - name.size() - 1] == '/' &&
                std::find(found.begin(), found.end(), file) == found.end()) {
                found.push_back(file);
            }
        }
    }
    return found;
}

// Whether the uid of process `pid` is `uid`, real and effective.
bool runsAs(pid_t pid, uid_t uid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Uid:", 0) == 0) {
            const std::string id = std::to_string(uid);
            return line.rfind("Uid:\t" + id + "\t" + id + "\t", 0) == 0;
        }
    }
    return false;
}

TEST(StagedProgramTest, AStageIsOpenToEveryUidAndGoesWithItsObject) {
    std::string root;
    {
        const StagedProgram staged(ALS_SENSORD_PATH);
        ASSERT_TRUE(staged.ready()) << staged.error();
        EXPECT_EQ(staged.folder() + "/als-sensord", staged.path());
        root = staged.folder().substr(0, staged.folder().rfind('/'));
        for (const std::string& folder : {root, staged.folder()}) {
            struct stat st {};
            ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
            EXPECT_EQ(0755u, st.st_mode & 07777) << folder;
            EXPECT_EQ(geteuid(), st.st_uid) << folder;
        }
        std::vector<std::string> files{"als-sensord"};
        files.insert(files.end(), std::begin(kProjectLibraries), std::end(kProjectLibraries));
        for (const std::string& name : files) {
            struct stat st {};
            const std::string file = staged.folder() + "/" + name;
            ASSERT_EQ(0, lstat(file.c_str(), &st)) << file;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << file << " is not a copy";
            EXPECT_EQ(0755u, st.st_mode & 07777) << file;
        }
    }
    EXPECT_NE(0, access(root.c_str(), F_OK)) << root << " outlived its stage";
}

// A stage in a folder another uid cannot pass through would be no stage at all: said at once,
// naming the folder, instead of a loader's error in the child.
TEST(StagedProgramTest, AStageWhereOtherUidsCannotPassIsRefusedNamingTheFolder) {
    const TempDir dir;
    const std::string closed = dir.path() + "/home";
    const std::string tmp = closed + "/tmp";
    ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0755));
    ASSERT_EQ(0, chmod(tmp.c_str(), 0755));
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTmp = saved != nullptr ? saved : "";
    setenv("TMPDIR", tmp.c_str(), 1);
    {
        const StagedProgram staged(ALS_SENSORD_PATH);
        EXPECT_FALSE(staged.ready());
        EXPECT_NE(std::string::npos, staged.error().find("cannot pass through " + closed + ","))
                << staged.error();
        const RunResult r = staged.run({"--help"}, kNobodyIdentity);
        EXPECT_EQ(-1, r.status);
        EXPECT_EQ(staged.error(), r.err);
    }
    if (saved != nullptr) {
        setenv("TMPDIR", savedTmp.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(0, rmdir(tmp.c_str())) << "the refused stage was left behind";
}

// Run as nobody from the stage, the programs load the project's libraries from it, linked
// (als-sensord) or loaded at run time from beside the program (als-monitor), and none from
// the build tree.
TEST(StagedProgramTest, AStagedProgramRunsAsAnotherUidOnTheStagesLibraries) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another uid";
    const TempDir dir;
    // The daemon makes and removes its sockets there as nobody.
    ASSERT_EQ(0, chown(dir.path().c_str(), kNobody, kNobody));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string socket = dir.path() + "/sensorservice";

    const StagedProgram daemon(ALS_SENSORD_PATH);
    ASSERT_TRUE(daemon.ready()) << daemon.error();
    ChildProcess child;
    ASSERT_TRUE(
            daemon.start(&child, {"--socket", socket, "--source", "const:42"}, kNobodyIdentity));
    pid_t pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((pid = servingPid(socket)) < 0 && std::chrono::steady_clock::now() < deadline) {
        // Collects its stderr meanwhile.
        child.waitForLines(1, 0.05);
    }
    ASSERT_GT(pid, 0) << "the staged daemon never served:\n" << child.err();
    EXPECT_TRUE(runsAs(pid, kNobody));
    const std::vector<std::string> mapped =
            mappedFiles(pid, {std::begin(kProjectLibraries), std::end(kProjectLibraries)});
    EXPECT_FALSE(mapped.empty());
    for (const std::string& file : mapped) {
        EXPECT_EQ(0u, file.rfind(daemon.folder() + "/", 0)) << file << " is not the stage's";
    }
    child.sendSignal(SIGTERM);
    EXPECT_EQ(0, child.wait(30)) << child.err();

    const StagedProgram monitor(ALS_MONITOR_PATH);
    ASSERT_TRUE(monitor.ready()) << monitor.error();
    const RunResult r = monitor.run({"--count", "1", "--rate", "50"}, kNobodyIdentity, 30);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(1u, r.lines.size()) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("library " + monitor.folder() + "/liborel-als.so"))
            << r.err;
}

// Sets an environment variable for a scope (unsets it for nothing), and gives back what it was.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : mName(name) {
        const char* was = std::getenv(name);
        if (was != nullptr) mWas = was;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (mWas) {
            setenv(mName, mWas->c_str(), 1);
        } else {
            unsetenv(mName);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* mName;
    std::optional<std::string> mWas;
};

// The value that `environment` gives `name` (NAME=VALUE entries), or "" when it gives none.
std::string valueOf(const std::vector<std::string>& environment, const std::string& name) {
    for (const std::string& entry : environment) {
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
    }
    return "";
}

// A sanitized program dies when it cannot read the suppressions file its options name, and a
// checkout's own (scripts/sanitizers/) may lie where the other uid cannot enter: the stage
// carries a copy that uid can read, and the options it runs with name the copy, the other
// options as they were.
TEST(StagedProgramTest, SanitizerSuppressionsTravelWithTheStage) {
    const TempDir dir;
    const std::string closed = dir.path() + "/home";
    ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    const std::string file = closed + "/tsan.supp";
    const std::string rules = "race:libutils.so\n";
    std::ofstream(file) << rules;
    // A sanitized run of this test has options of its own: none of them here.
    const ScopedVariable noAsan("ASAN_OPTIONS", std::nullopt), noLsan("LSAN_OPTIONS", std::nullopt),
            noTsan("TSAN_OPTIONS", std::nullopt), noUbsan("UBSAN_OPTIONS", std::nullopt),
            noMsan("MSAN_OPTIONS", std::nullopt);

    struct Case {
        const char* variable;
        std::string options;   // as this process has them
        std::string expected;  // as the staged program gets them; STAGED for the copy
    };
    const Case cases[] = {
            {"TSAN_OPTIONS", "halt_on_error=1 second_deadlock_stack=1 suppressions=" + file,
             "halt_on_error=1 second_deadlock_stack=1 suppressions=STAGED"},
            {"LSAN_OPTIONS", "suppressions='" + file + "':verbosity=0",
             "suppressions=STAGED:verbosity=0"},
            {"UBSAN_OPTIONS", "print_stacktrace=1,suppressions=\"" + file + "\"",
             "print_stacktrace=1,suppressions=STAGED"},
            {"ASAN_OPTIONS", "detect_leaks=1 halt_on_error=1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const ScopedVariable set(c.variable, c.options);
        const StagedProgram staged("/bin/cat");
        ASSERT_TRUE(staged.ready()) << staged.error();
        const std::string root = staged.folder().substr(0, staged.folder().rfind('/'));
        const std::string copy = root + "/suppressions-1";
        const std::string value = valueOf(staged.environment(), c.variable);
        if (c.expected.empty()) {
            EXPECT_EQ("", value) << "options without suppressions are inherited as they are";
            EXPECT_NE(0, access(copy.c_str(), F_OK));
            continue;
        }
        std::string expected = c.expected;
        expected.replace(expected.find("STAGED"), 6, copy);
        EXPECT_EQ(expected, value);
        struct stat st {};
        ASSERT_EQ(0, stat(copy.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
        std::ifstream in(copy);
        EXPECT_EQ(rules, std::string(std::istreambuf_iterator<char>(in), {}));
        if (geteuid() != 0) continue;
        // What the stage is for: the other uid reads the copy, and could not read the file.
        const RunResult r = staged.run({copy}, kNobodyIdentity);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(rules, r.out);
        EXPECT_NE(0, staged.run({file}, kNobodyIdentity).status);
    }

    // A file that cannot be copied makes no stage, naming the variable, instead of a child
    // that dies at its start.
    const ScopedVariable missing("LSAN_OPTIONS", "suppressions=" + closed + "/none.supp");
    const StagedProgram staged("/bin/cat");
    EXPECT_FALSE(staged.ready());
    EXPECT_NE(std::string::npos, staged.error().find("suppressions that LSAN_OPTIONS names"))
            << staged.error();
}

// Where a shared object that `library` needs was loaded from, found by loading `library`
// here; "" when it was not. Loaded for good: the libraries it brings in may be this process's
// only users of them, and Debian's libbase allocates at load what it frees never, relying on
// staying loaded; unloaded, that would be a leak to LeakSanitizer.
std::string loadedFrom(const std::string& library, const std::string& needed) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) return "";
    std::pair<std::string, std::string> search{"/" + needed, ""};
    dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                auto* s = static_cast<std::pair<std::string, std::string>*>(data);
                const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
                if (name.size() > s->first.size() &&
                    name.compare(name.size() - s->first.size(), std::string::npos, s->first) == 0) {
                    s->second = name;
                }
                return 0;
            },
            &search);
    dlclose(handle);
    return search.second;
}

// A folder of the library path that the other uid cannot enter would hide what it holds from
// the staged program (under emulation the arm64 7z.so lies in the build tree): the stage holds
// a copy of its shared libraries, put in its place on LD_LIBRARY_PATH and on QEMU_SET_ENV's,
// one copy for a folder named in both, and every other folder stays where it was.
TEST(StagedProgramTest, AClosedFolderOfTheLibraryPathIsStagedInItsPlace) {
    const StagedProgram probe(ALS_SENSORD_PATH);
    ASSERT_TRUE(probe.ready()) << probe.error();
    const std::string liblog = loadedFrom(probe.folder() + "/libals_platform.so.1", "liblog.so.0");
    ASSERT_FALSE(liblog.empty()) << "the platform layer loads no liblog.so.0";

    const TempDir dir;
    const std::string closed = dir.path() + "/home";
    const std::string lib = closed + "/lib";
    const std::string open = dir.path() + "/open";
    ASSERT_EQ(0, mkdir(closed.c_str(), 0700));
    ASSERT_EQ(0, chmod(closed.c_str(), 0700));
    for (const std::string& folder : {lib, open}) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    }
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    {
        std::ifstream from(liblog, std::ios::binary);
        std::ofstream(lib + "/liblog.so.0", std::ios::binary) << from.rdbuf();
    }
    std::ofstream(lib + "/notes.txt") << "no library\n";

    struct Case {
        const char* name;
        std::optional<std::string> libraryPath, qemuSet;  // as this process has them
        std::string expectedPath, expectedQemuSet;  // STAGE: the stage; COPY: the folder's copy
    };
    const Case cases[] = {
            {"on LD_LIBRARY_PATH", open + ":" + lib + ":/nonexistent", std::nullopt,
             "STAGE:" + open + ":COPY:/nonexistent", ""},
            {"on QEMU_SET_ENV's", std::nullopt, "A=1,LD_LIBRARY_PATH=" + lib + ":" + open + ",B=2",
             "STAGE", "A=1,LD_LIBRARY_PATH=STAGE:COPY:" + open + ",B=2"},
            {"on both", lib, "LD_LIBRARY_PATH=" + lib, "STAGE:COPY", "LD_LIBRARY_PATH=STAGE:COPY"},
            {"nowhere", open, "A=1", "STAGE:" + open, "A=1,LD_LIBRARY_PATH=STAGE"},
    };
    const auto filled = [](std::string text, const std::string& stage, const std::string& copy) {
        for (const auto& [mark, value] : {std::pair{"STAGE", stage}, std::pair{"COPY", copy}}) {
            for (size_t at; (at = text.find(mark)) != std::string::npos;) {
                text.replace(at, std::strlen(mark), value);
            }
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedVariable path("LD_LIBRARY_PATH", c.libraryPath);
        const ScopedVariable qemu("QEMU_SET_ENV", c.qemuSet);
        const StagedProgram staged(ALS_SENSORD_PATH);
        ASSERT_TRUE(staged.ready()) << staged.error();
        const std::string root = staged.folder().substr(0, staged.folder().rfind('/'));
        const std::string copy = root + "/lib-0";
        const std::vector<std::string> environment = staged.environment();
        EXPECT_EQ(filled(c.expectedPath, staged.folder(), copy),
                  valueOf(environment, "LD_LIBRARY_PATH"));
        EXPECT_EQ(filled(c.expectedQemuSet, staged.folder(), copy),
                  valueOf(environment, "QEMU_SET_ENV"));
        if ((c.expectedPath + c.expectedQemuSet).find("COPY") == std::string::npos) {
            EXPECT_NE(0, access(copy.c_str(), F_OK)) << "an open folder was copied";
            continue;
        }
        EXPECT_NE(0, access((root + "/lib-1").c_str(), F_OK)) << "one folder, one copy";
        struct stat st {};
        ASSERT_EQ(0, stat((copy + "/liblog.so.0").c_str(), &st));
        EXPECT_EQ(0755u, st.st_mode & 07777);
        EXPECT_NE(0, access((copy + "/notes.txt").c_str(), F_OK)) << "only shared libraries";
    }

    // What the copy is for: run as nobody, the daemon loads liblog.so.0 from the copy, the first
    // on the path that it can reach.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another uid";
    // Under emulation the guest's loader reads QEMU_SET_ENV's, which holds the arm64 7z.so.
    std::optional<std::string> emulated;
    if (const char* set = std::getenv("QEMU_SET_ENV"); set != nullptr && *set != '\0') {
        emulated = set;
        const std::string name = "LD_LIBRARY_PATH=";
        const size_t at = emulated->find(name);
        if (at == std::string::npos) {
            *emulated += "," + name + lib;
        } else {
            emulated->insert(at + name.size(), lib + ":");
        }
    }
    const ScopedVariable path("LD_LIBRARY_PATH", lib);
    const ScopedVariable qemu("QEMU_SET_ENV", emulated);
    const StagedProgram daemon(ALS_SENSORD_PATH);
    ASSERT_TRUE(daemon.ready()) << daemon.error();
    const std::string root = daemon.folder().substr(0, daemon.folder().rfind('/'));
    const std::string socketFolder = open;
    ASSERT_EQ(0, chown(socketFolder.c_str(), kNobody, kNobody));
    const std::string socket = socketFolder + "/sensorservice";
    ChildProcess child;
    ASSERT_TRUE(
            daemon.start(&child, {"--socket", socket, "--source", "const:42"}, kNobodyIdentity));
    pid_t pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((pid = servingPid(socket)) < 0 && std::chrono::steady_clock::now() < deadline) {
        child.waitForLines(1, 0.05);
    }
    ASSERT_GT(pid, 0) << "the staged daemon never served:\n" << child.err();
    const std::vector<std::string> mapped = mappedFiles(pid, {"liblog.so.0"});
    ASSERT_EQ(1u, mapped.size());
    EXPECT_EQ(0u, mapped[0].rfind(root + "/lib-", 0)) << mapped[0] << " is not the stage's copy";
    child.sendSignal(SIGTERM);
    EXPECT_EQ(0, child.wait(30)) << child.err();
}

// A child that cannot take the identity asked for never runs the program with this process's
// ids: it says so and exits 126. (More groups than the kernel takes fail even for root.)
TEST(StagedProgramTest, AChildThatCannotTakeItsIdentityRunsNothing) {
    const Identity impossible{kNobody, kNobody, std::vector<gid_t>(70000, kNobody)};
    const RunResult r = runProgram("/bin/echo", {"ran"}, 30, {}, impossible);
    EXPECT_EQ(126, r.status);
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("cannot run as uid 65534, gid 65534")) << r.err;
}

}  // namespace
}  // namespace alsmontest
