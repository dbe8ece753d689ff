/*
 * Builds an ordered list of paths and tries each until one opens and has the entry point. The
 * places beside the program come from /proc/self/exe, so they do not depend on the working
 * directory. Reasons for failed candidates gather in one string, which becomes the error only if
 * none works.
 */
#include "LibraryLoader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace alsload {

namespace {

std::string programDirectory() {
    char path[PATH_MAX];
    // readlink adds no terminating null, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    const std::string exe(path, static_cast<size_t>(n));
    const size_t slash = exe.rfind('/');
    // /opt/x/bin/prog gives /opt/x/bin; /prog gives an empty string, and the places beside the
    // program are then left out.
    return slash == std::string::npos ? "" : exe.substr(0, slash);
}

}  // namespace

std::vector<std::string> libraryCandidates(const std::string& explicitPath) {
    if (!explicitPath.empty()) return {explicitPath};
    std::vector<std::string> candidates;
    const std::string dir = programDirectory();
    if (!dir.empty()) {
        candidates.push_back(dir + "/" ALS_CLIENT_BIN_TO_LIB "/" ALS_CLIENT_LIBRARY_NAME);
        candidates.push_back(dir + "/" ALS_CLIENT_LIBRARY_NAME);
    }
#ifdef ALS_CLIENT_BUILD_LIBRARY
    candidates.push_back(ALS_CLIENT_BUILD_LIBRARY);
#endif
    return candidates;
}

int loadLibrary(const std::vector<std::string>& candidates, GetSensorFunction* getSensor,
                std::string* loadedPath, std::string* error) {
    std::string tried;
    for (const std::string& path : candidates) {
        // Only paths: a bare name would send the loader through the system's search.
        if (access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : "; ") + path + ": no such file";
            continue;
        }
        // RTLD_NOW makes an unresolved function fail this candidate here, not at a later call.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = dlerror();
            tried += (tried.empty() ? "" : "; ") + std::string(why != nullptr ? why : path);
            continue;
        }
        void* symbol = dlsym(handle, "getSensor");
        if (symbol == nullptr) {
            tried += (tried.empty() ? "" : "; ") + path + ": no getSensor";
            // Only a rejected candidate is closed; a successful handle stays open, which keeps the
            // returned function pointer valid.
            dlclose(handle);
            continue;
        }
        *getSensor = reinterpret_cast<GetSensorFunction>(symbol);
        *loadedPath = path;
        return 0;
    }
    *error = "cannot load liborel-als (" + tried + "); give --library PATH";
    return -1;
}

}  // namespace alsload
