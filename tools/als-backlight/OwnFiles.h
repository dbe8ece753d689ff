// The files that are the user's own: the learned state and the configuration file. They are
// reached one folder at a time from "/", never through a link, and only through folders and
// files that no other user can change, so that a run as root never reads settings, or writes its
// state, where someone else chose.
#pragma once

#include <android-base/unique_fd.h>

#include <cstddef>
#include <string>

namespace alsbl {

// Opens the folder `path` (absolute) step by step from "/": each step a folder (never a link) of
// root's or of this process's user, that nobody else may write to unless its sticky bit keeps
// them from renaming what is not theirs (as /tmp's does). With `create`, folders that are not
// there are made, 0700. 0 with *folder set, or -1 (-ENOENT for a folder that is not there) with
// a one-line *error naming the folder at fault. Blocks only as a file system does.
int openOwnFolder(const std::string& path, bool create, android::base::unique_fd* folder,
                  std::string* error);

// Reads the file `name` of `folder`: a regular file of root's or this user's that nobody else
// may write to, of at most `maxBytes`. 0 with *text set; -ENOENT when there is no such file; or
// -1 with a one-line *error that never holds what the file holds.
int readOwnFile(int folder, const std::string& name, size_t maxBytes, std::string* text,
                std::string* error);

// Replaces `name` in `folder` with `text` in one step: written to a new file beside it (0600),
// flushed, and renamed over it, so that a reader sees the old file or the new one whole. 0, or -1
// with a one-line *error.
int replaceOwnFile(int folder, const std::string& name, const std::string& text,
                   std::string* error);

// Splits an absolute `path` into its folder and its last name; false when it has none.
bool splitPath(const std::string& path, std::string* folder, std::string* name);

}  // namespace alsbl
