// The learned points across runs: the state file ("state") in the state folder, read at the
// start and replaced whole after each change (Learning.h has its format).
#pragma once

#include <android-base/unique_fd.h>

#include <string>
#include <vector>

#include "Learning.h"

namespace alsbl {

// Control thread only; blocks only as the file system does.
class StateStore {
public:
    // Opens `folder`, making what is missing of it (0700), as OwnFiles.h opens a folder of the
    // user's own: 0, or -1 with a one-line *error.
    int open(const std::string& folder, std::string* error);
    bool isOpen() const { return mFolder.get() >= 0; }

    // The points kept: 0 with *points set (none when there is no file yet), or -1 with a
    // one-line *error.
    int load(std::vector<LearnedPoint>* points, std::string* error) const;
    // Replaces the file with `points`: 0, or -1 with a one-line *error.
    int save(const std::vector<LearnedPoint>& points, std::string* error) const;

    // FOLDER/state, for lines.
    const std::string& path() const { return mPath; }

private:
    android::base::unique_fd mFolder;
    std::string mPath;
};

}  // namespace alsbl
