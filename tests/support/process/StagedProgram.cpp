/*
 * Copies a program, the project's libraries and the suppressions files it is given into a fresh
 * folder that other users can enter, and runs the copy there. The constructor does the copying in
 * steps and returns at the first failure with mError set, which ready(), start() and run() go by.
 * Along the way it gathers in mEnvironment the variables that point at the copies, and these go to
 * ChildProcess as overrides of the inherited ones. mRoot is set as soon as the folder exists, so
 * the destructor removes a half-made stage too.
 */
#include "StagedProgram.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

namespace alsprocess {

namespace {

namespace fs = std::filesystem;

// The project's shared libraries as the build tree has them, under the names the loader
// looks for (their sonames).
std::vector<std::string> projectLibraries() {
    std::vector<std::string> paths;
    std::istringstream list(ALS_STAGED_LIBRARIES);
    for (std::string path; std::getline(list, path, ':');) {
        // An empty entry, as from a doubled colon, names no file and would make the copying fail.
        if (!path.empty()) paths.push_back(path);
    }
    return paths;
}

// The first folder from `path` up to the root that other uids may not pass through, or ""
// when there is none.
std::string closedToOthers(const fs::path& path) {
    for (fs::path p = path;; p = p.parent_path()) {
        struct stat st {};
        // Looks at the execute bit for others, which on a folder is the right to pass through:
        // 0711 will do, 0750 will not. With /home/u at 0700, the path /home/u/build at 0755 climbs
        // one level and gives /home/u. A folder that stat() fails on counts as closed.
        if (stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return p.string();
        if (p == p.parent_path()) return "";
    }
}

// Whether `c` ends an option in a sanitizer's option string, as the sanitizers parse them.
bool endsOption(char c) {
    return c == ' ' || c == ',' || c == ':' || c == '\t' || c == '\n' || c == '\r';
}

// `options` (a sanitizer's option string) with the value of each suppressions= option given by
// `restage`, or nothing when `restage` gives nothing. A value may be quoted with ' or ".
std::optional<std::string> withSuppressions(
        const std::string& options,
        const std::function<std::optional<std::string>(const std::string&)>& restage) {
    // Walks the string option by option, copying separators and other options as they stand. With
    // a `restage` that gives /s/1, "a=1:suppressions=/x" becomes "a=1:suppressions=/s/1".
    std::string result;
    size_t i = 0;
    while (i < options.size()) {
        if (endsOption(options[i])) {
            result += options[i++];
            continue;
        }
        size_t end = i;
        while (end < options.size() && options[end] != '=' && !endsOption(options[end])) ++end;
        if (end == options.size() || options[end] != '=') {
            result.append(options, i, end - i);
            i = end;
            continue;
        }
        const std::string name = options.substr(i, end - i);
        const size_t begin = end + 1;
        std::string value;
        // In quotes a separator belongs to the value, so the value runs to the matching quote, or
        // to the end of the string if there is none.
        if (begin < options.size() && (options[begin] == '\'' || options[begin] == '"')) {
            const size_t close = options.find(options[begin], begin + 1);
            const size_t valueEnd = close == std::string::npos ? options.size() : close;
            value = options.substr(begin + 1, valueEnd - begin - 1);
            end = close == std::string::npos ? options.size() : close + 1;
        } else {
            end = begin;
            while (end < options.size() && !endsOption(options[end])) ++end;
            value = options.substr(begin, end - begin);
        }
        if (name == "suppressions" && !value.empty()) {
            const std::optional<std::string> staged = restage(value);
            if (!staged) return std::nullopt;
            // The new path may hold a separator, such as a space from TMPDIR, and would be cut
            // there when parsed unless it is quoted.
            const bool plain = std::none_of(staged->begin(), staged->end(), endsOption);
            result += name + "=" + (plain ? *staged : "\"" + *staged + "\"");
        } else {
            result.append(options, i, end - i);
        }
        i = end;
    }
    return result;
}

}  // namespace

StagedProgram::StagedProgram(const std::string& program) {
    const char* base = getenv("TMPDIR");
    std::error_code error;
    // Made absolute because closedToOthers() climbs by parent folders to the root, and the paths
    // put in the environment must hold whatever folder the program runs in.
    std::string pattern =
            fs::absolute(base != nullptr && *base != '\0' ? base : "/tmp", error).string() +
            "/als-stage-XXXXXX";
    if (error) {
        mError = "cannot find the folder for a stage: " + error.message();
        return;
    }
    if (mkdtemp(pattern.data()) == nullptr) {
        mError = "cannot make a stage in " + pattern + ": " + std::strerror(errno);
        return;
    }
    mRoot = pattern;
    // One level down: a program that looks for the library where an install puts it
    // (../lib/...) looks inside the stage, never in a folder of /tmp that anyone may make.
    mFolder = mRoot + "/bin";
    // mkdtemp makes 0700, and a umask may narrow what mkdir makes.
    if (chmod(mRoot.c_str(), 0755) != 0 || mkdir(mFolder.c_str(), 0755) != 0 ||
        chmod(mFolder.c_str(), 0755) != 0) {
        mError = "cannot open the stage " + mFolder + " to other users: " + std::strerror(errno);
        return;
    }
    // Opening the stage itself is not enough: a closed folder above it, such as a 0700 home that
    // TMPDIR lies in, would still keep others out.
    const std::string closed = closedToOthers(mFolder);
    if (!closed.empty()) {
        mError = "other users cannot pass through " + closed +
                 ", where the stage lies; give TMPDIR a folder they can enter";
        return;
    }
    std::vector<std::string> files{program};
    const std::vector<std::string> libraries = projectLibraries();
    files.insert(files.end(), libraries.begin(), libraries.end());
    for (const std::string& file : files) {
        // copy_file() follows links, so a library named by its soname link arrives as a real file
        // under that name.
        const fs::path copy = fs::path(mFolder) / fs::path(file).filename();
        if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error)) {
            mError = "cannot stage " + file + ": " + error.message();
            return;
        }
        fs::permissions(copy, fs::perms(0755), error);
        if (error) {
            mError = "cannot open " + copy.string() + " to other users: " + error.message();
            return;
        }
    }
    // The || stops at the first failure and so keeps its message. mPath is set once all is in
    // place, so path() is empty when the stage is not ready.
    if (!stageSuppressions() || !stageLibraryPath()) return;
    mPath = (fs::path(mFolder) / fs::path(program).filename()).string();
}

bool StagedProgram::stageSuppressions() {
    // One count for all five variables, so that two of them naming files get suppressions-1 and
    // suppressions-2 and not the same copy.
    int copies = 0;
    for (const char* name :
         {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "MSAN_OPTIONS"}) {
        const char* options = getenv(name);
        if (options == nullptr) continue;
        const auto restage = [&](const std::string& file) -> std::optional<std::string> {
            const fs::path copy = fs::path(mRoot) / ("suppressions-" + std::to_string(++copies));
            std::error_code error;
            if (!fs::copy_file(file, copy, fs::copy_options::overwrite_existing, error)) {
                mError = std::string("cannot stage the suppressions that ") + name +
                         " names: " + error.message();
                return std::nullopt;
            }
            fs::permissions(copy, fs::perms(0644), error);
            if (error) {
                mError = "cannot open " + copy.string() + " to other users: " + error.message();
                return std::nullopt;
            }
            return copy.string();
        };
        const std::optional<std::string> staged = withSuppressions(options, restage);
        if (!staged) return false;
        // A variable left unchanged needs no entry, as the child inherits it.
        if (*staged != options) mEnvironment.push_back(std::string(name) + "=" + *staged);
    }
    return true;
}

StagedProgram::~StagedProgram() {
    std::error_code ignored;
    // mRoot is empty when no folder was made. The error_code form reports a failure there instead
    // of throwing it out of the destructor.
    if (!mRoot.empty()) fs::remove_all(mRoot, ignored);
}

std::vector<std::string> StagedProgram::environment() const { return mEnvironment; }

std::optional<std::string> StagedProgram::stagedPath(const std::string& path) {
    std::string result;
    // An empty first entry leaves `result` empty, so `first`, not the length of `result`, says
    // whether a colon is due: ":/usr/lib" keeps its colon.
    bool first = true;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':'); first = false) {
        // A folder that is not there is left as it is: the loader passes over it.
        std::error_code error;
        if (fs::is_directory(folder, error) && !closedToOthers(folder).empty()) {
            // A folder is copied once in the object's life: one named both in LD_LIBRARY_PATH and
            // in QEMU_SET_ENV is found here the second time.
            auto known = mStagedFolders.find(folder);
            if (known == mStagedFolders.end()) {
                const std::string copy = mRoot + "/lib-" + std::to_string(mStagedFolders.size());
                if (!stageLibraries(folder, copy)) return std::nullopt;
                known = mStagedFolders.emplace(folder, copy).first;
            }
            folder = known->second;
        }
        result += (first ? "" : ":") + folder;
    }
    // An empty entry (the current folder, to the loader) stays where it was.
    if (!path.empty() && path.back() == ':') result += ':';
    return result;
}

bool StagedProgram::stageLibraries(const std::string& folder, const std::string& copy) {
    std::error_code error;
    if (fs::create_directory(copy, error)) fs::permissions(copy, fs::perms(0755), error);
    if (error) {
        mError = "cannot make " + copy + ": " + error.message();
        return false;
    }
    fs::directory_iterator entries(folder, error);
    if (error) {
        mError = "cannot stage the libraries of " + folder + ": " + error.message();
        return false;
    }
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        // Takes names in which ".so" comes last or has a dot after it: 7z.so and libx.so.1 pass,
        // libx.sorted does not.
        const size_t so = name.find(".so");
        if (so == std::string::npos || (so + 3 != name.size() && name[so + 3] != '.') ||
            !entry.is_regular_file(error)) {
            continue;
        }
        const fs::path to = fs::path(copy) / name;
        // The mode is set only after a copy that worked, so `error` holds the failure of whichever
        // step went wrong.
        if (fs::copy_file(entry.path(), to, error)) fs::permissions(to, fs::perms(0755), error);
        if (error) {
            mError = "cannot stage " + entry.path().string() + ": " + error.message();
            return false;
        }
    }
    return true;
}

bool StagedProgram::stageLibraryPath() {
    const char* inherited = getenv("LD_LIBRARY_PATH");
    std::optional<std::string> path =
            stagedPath(inherited != nullptr && *inherited != '\0' ? inherited : "");
    if (!path) return false;
    // The colon is added only with something after it, since an empty entry would put the current
    // folder on the loader's path.
    mEnvironment.push_back("LD_LIBRARY_PATH=" + mFolder + (path->empty() ? "" : ":" + *path));
    // Under user-mode qemu (an emulated build's tests), the emulator sets the guest's variables
    // from QEMU_SET_ENV over the inherited ones: the stage goes first there too.
    const char* qemuSet = getenv("QEMU_SET_ENV");
    if (qemuSet == nullptr || *qemuSet == '\0') return true;
    std::string set;
    bool staged = false;
    std::istringstream entries(qemuSet);
    for (std::string entry; std::getline(entries, entry, ',');) {
        // With mFolder /s/bin, "A=1,LD_LIBRARY_PATH=/usr/lib" becomes
        // "A=1,LD_LIBRARY_PATH=/s/bin:/usr/lib". The "=" in `name` keeps longer variable names
        // from matching.
        const std::string name = "LD_LIBRARY_PATH=";
        if (entry.rfind(name, 0) == 0) {
            path = stagedPath(entry.substr(name.size()));
            if (!path) return false;
            entry = name + mFolder + (path->empty() ? "" : ":" + *path);
            staged = true;
        }
        set += (set.empty() ? "" : ",") + entry;
    }
    if (!staged) set += ",LD_LIBRARY_PATH=" + mFolder;
    mEnvironment.push_back("QEMU_SET_ENV=" + set);
    return true;
}

// Returns without waiting for the exec, so this object must outlive the child's start and the
// loading of its libraries, or the files are gone.
bool StagedProgram::start(ChildProcess* child, const std::vector<std::string>& args,
                          const Identity& as) const {
    return ready() && child->start(mPath, args, environment(), as);
}

RunResult StagedProgram::run(const std::vector<std::string>& args, const Identity& as,
                             double timeoutS) const {
    if (!ready()) {
        RunResult result;
        result.err = mError;
        return result;
    }
    // runProgram() returns once the program has ended, so here, unlike with start(), a temporary
    // StagedProgram will do.
    return runProgram(mPath, args, timeoutS, environment(), as);
}

}  // namespace alsprocess
