/*
 * Keeps the learned points in one file under the folder that open() holds as a descriptor, which
 * load() and save() then work relative to, so open() must succeed first.
 */
#include "StateStore.h"

#include <cerrno>

#include "OwnFiles.h"

namespace alsbl {

namespace {

constexpr char kStateFile[] = "state";

}  // namespace

int StateStore::open(const std::string& folder, std::string* error) {
    mPath = folder + "/" + kStateFile;
    if (openOwnFolder(folder, true, &mFolder, error) != 0) {
        // A failed openOwnFolder leaves its output alone, so a folder from an earlier open() is
        // dropped here for isOpen() to turn false.
        mFolder.reset();
        return -1;
    }
    return 0;
}

int StateStore::load(std::vector<LearnedPoint>* points, std::string* error) const {
    std::string text, why;
    const int result = readOwnFile(mFolder.get(), kStateFile, kMaxStateBytes, &text, &why);
    if (result == -ENOENT) {
        points->clear();
        return 0;
    }
    if (result == 0 && parseLearnedState(text, points, &why) == 0) return 0;
    *error = mPath + ": " + why;
    return -1;
}

int StateStore::save(const std::vector<LearnedPoint>& points, std::string* error) const {
    std::string why;
    if (replaceOwnFile(mFolder.get(), kStateFile, formatLearnedState(points), &why) == 0) return 0;
    *error = mPath + ": " + why;
    return -1;
}

}  // namespace alsbl
