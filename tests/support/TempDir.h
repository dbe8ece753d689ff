// A folder of a test's own under $TMPDIR (else /tmp), made with mkdtemp and removed, with what
// is left in it, when the object goes. Header only, for the tests that need no other fixture.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace alstest {

class TempDir {
public:
    TempDir() {
        std::error_code ignored;
        std::string pattern =
                (std::filesystem::temp_directory_path(ignored) / "als-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) mPath = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& path() const { return mPath; }
    // Writes `content` to `relative` (folders made as needed) and returns the full path.
    std::string write(const std::string& relative, const std::string& content) const {
        const std::filesystem::path full = std::filesystem::path(mPath) / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full.string();
    }
    // Replaces `relative` at once, as a driver's next value appears.
    void replace(const std::string& relative, const std::string& content) const {
        const std::filesystem::path full = std::filesystem::path(mPath) / relative;
        const std::filesystem::path next = full.string() + ".next";
        std::ofstream(next, std::ios::binary) << content;
        std::filesystem::rename(next, full);
    }

private:
    std::string mPath;
};

}  // namespace alstest
