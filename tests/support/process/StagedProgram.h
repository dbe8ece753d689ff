// A build-tree program that a process of another uid can run wherever the build tree lies.
//
// A checkout often lies in a home folder (0700 as adduser makes them), which another uid
// cannot enter, and the build tree's programs find the project's libraries through a run path
// that points into it. A stage is a fresh folder under $TMPDIR (else /tmp) that every uid may
// enter and read, 0755 on every level, with a copy of the program and, beside it, of the
// project's shared libraries: liborel-als.so, the platform layer (libals_platform.so.N) and the
// host sensor service (libals_host_service.so.N). The copy runs with the stage first on
// LD_LIBRARY_PATH, which the loader honours as the programs are not setuid; a program that
// loads liborel-als.so from beside itself (lib/library_loader/) finds it there. The
// platform's own libraries stay in their system folder, which every uid may read. A folder of
// the inherited LD_LIBRARY_PATH (or of QEMU_SET_ENV's, under emulation: the arm64 7z.so lies in
// the build tree) that other uids cannot pass through is replaced, in its place, by a copy of
// its shared libraries in the stage. A sanitizer's suppressions file that this process's
// ASAN/LSAN/TSAN/UBSAN/MSAN_OPTIONS name is copied into the stage too, and the copy's options name
// the copy: a sanitized program that cannot read the file it is given dies (ThreadSanitizer at the
// start, leak checking once it has a leak to match). The stage goes with the object.
//
//   const Identity nobody{65534, 65534, {65534}};
//   StagedProgram client(ALS_READ_CLIENT_PATH);
//   ASSERT_TRUE(client.ready()) << client.error();
//   ChildProcess child;
//   ASSERT_TRUE(client.start(&child, {"--report"}, nobody));
//   const RunResult r = StagedProgram(ALS_SENSORCTL_PATH).run({"status"}, nobody, 30);
//
// Link als_test_processes (tests/support/process/CMakeLists.txt) for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace alsprocess {

class StagedProgram {
public:
    // Stages `program` (a path); error() says why when it cannot.
    explicit StagedProgram(const std::string& program);
    ~StagedProgram();
    StagedProgram(const StagedProgram&) = delete;
    StagedProgram& operator=(const StagedProgram&) = delete;

    bool ready() const { return mError.empty(); }
    const std::string& error() const { return mError; }
    // The staged copy, and the folder it and the libraries lie in.
    const std::string& path() const { return mPath; }
    const std::string& folder() const { return mFolder; }
    // The variables the copy runs with (NAME=VALUE): the stage first on LD_LIBRARY_PATH (and
    // QEMU_SET_ENV's), and sanitizer options that name the stage's suppressions files.
    std::vector<std::string> environment() const;

    // Starts the copy in `child` with `args` as `as`; false when it is not ready or does not
    // start.
    bool start(ChildProcess* child, const std::vector<std::string>& args, const Identity& as) const;
    // Runs the copy to its end as `as` (killed after `timeoutS`); when it is not ready, the
    // result's status is -1 and its err says why.
    RunResult run(const std::vector<std::string>& args, const Identity& as,
                  double timeoutS = 20) const;

private:
    // Copies the suppressions files that sanitizer options name into the stage; false (with
    // mError) when one cannot be copied.
    bool stageSuppressions();
    // The stage first on LD_LIBRARY_PATH, and on QEMU_SET_ENV's, each folder there that other
    // uids cannot pass through replaced in its place by a copy of its shared libraries.
    bool stageLibraryPath();
    std::optional<std::string> stagedPath(const std::string& path);
    bool stageLibraries(const std::string& folder, const std::string& copy);

    std::string mRoot;    // what the destructor removes
    std::string mFolder;  // mRoot/bin
    std::string mPath;
    std::string mError;
    std::vector<std::string> mEnvironment;              // NAME=VALUE, naming the stage's copies
    std::map<std::string, std::string> mStagedFolders;  // a closed folder, and its copy
};

}  // namespace alsprocess
