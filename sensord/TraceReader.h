// Reads a trace file's bytes on a thread of its own for each file, so that a file system whose
// reads never return holds that thread and the file's descriptor, and never the daemon's job
// thread: the job is answered once the deadline passes, and the read is left to its thread.
#pragma once

#include <android-base/unique_fd.h>

#include <cstddef>
#include <memory>
#include <string>

namespace alsd {

// Thread-safe: every member may be called from any thread.
class TraceReader {
public:
    enum class Outcome {
        kRead,         // *text holds the file's bytes
        kFailed,       // *error says why, in one line
        kLate,         // not returned within kTraceReadDeadline: left to its thread
        kInterrupted,  // interrupt() ended the wait: left to its thread
    };

    TraceReader();
    // A read still under way stays with its thread, which holds nothing of this object.
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Reads the file behind `fd` (from its start, as makeTraceSourceFrom does), or with `fd`
    // -1 the file `path` opened by its name with the daemon's own rights, on a thread of its
    // own, and waits for it up to kTraceReadDeadline or until interrupt(key). A read left
    // behind (kLate, kInterrupted) closes its descriptor once it returns, and counts in
    // late(owner) until then. `name` names the file in *error. Blocks up to the deadline.
    Outcome read(int key, bool owner, android::base::unique_fd fd, const std::string& path,
                 const std::string& name, std::string* text, std::string* error);
    // Ends the wait of the read of `key` (that asker has gone), or of every read.
    void interrupt(int key);
    void interruptAll();
    // Reads left to their threads that have not returned yet, of root's and the daemon's
    // user's right (`owner`) or of the controllers'.
    size_t late(bool owner) const;

private:
    struct Shared;  // held by every read's thread too, so that it outlives this object
    const std::shared_ptr<Shared> mShared;
};

}  // namespace alsd
