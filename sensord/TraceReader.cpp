#include "TraceReader.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Limits.h"
#include "Sources.h"

namespace alsd {

namespace {

// One read, from its start on its thread to its end.
struct Read {
    int key = 0;
    bool owner = false;
    bool done = false;         // the read has returned
    bool interrupted = false;  // its wait was ended
    bool leftBehind = false;   // its wait ended before it returned: counted as late
    int rc = -1;
    std::string text;
    std::string error;
};

}  // namespace

struct TraceReader::Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Read>> waiting;  // guarded by lock: reads whose wait goes on
    size_t late[2] = {0, 0};                     // guarded by lock: [owner]
};

TraceReader::TraceReader() : mShared(std::make_shared<Shared>()) {}

TraceReader::~TraceReader() = default;

TraceReader::Outcome TraceReader::read(int key, bool owner, android::base::unique_fd fd,
                                       const std::string& path, const std::string& name,
                                       std::string* text, std::string* error) {
    auto read = std::make_shared<Read>();
    read->key = key;
    read->owner = owner;
    {
        std::lock_guard<std::mutex> lock(mShared->lock);
        mShared->waiting.push_back(read);
    }
    std::thread([shared = mShared, read, fd = std::move(fd), path, name]() mutable {
        pthread_setname_np(pthread_self(), "als-trace-read");
        std::string bytes, why;
        int rc = -1;
        if (fd.get() < 0) {
            // Non-blocking, so that a FIFO in its place cannot hold the open.
            fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (fd.get() < 0) why = "trace " + name + ": cannot open: " + std::strerror(errno);
        }
        if (fd.get() >= 0) rc = readTrace(fd.get(), name, &bytes, &why);
        // Closed as soon as the read returns, whether anyone still waits for it or not.
        fd.reset();
        std::lock_guard<std::mutex> lock(shared->lock);
        read->done = true;
        read->rc = rc;
        read->text = std::move(bytes);
        read->error = std::move(why);
        if (read->leftBehind) {
            --shared->late[read->owner ? 1 : 0];
            read->text.clear();
        }
        shared->changed.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(mShared->lock);
    mShared->changed.wait_for(lock, kTraceReadDeadline,
                              [&] { return read->done || read->interrupted; });
    auto& waiting = mShared->waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), read), waiting.end());
    if (read->done) {
        if (read->rc != 0) {
            *error = std::move(read->error);
            return Outcome::kFailed;
        }
        *text = std::move(read->text);
        return Outcome::kRead;
    }
    read->leftBehind = true;
    ++mShared->late[owner ? 1 : 0];
    return read->interrupted ? Outcome::kInterrupted : Outcome::kLate;
}

void TraceReader::interrupt(int key) {
    std::lock_guard<std::mutex> lock(mShared->lock);
    for (const auto& read : mShared->waiting) {
        if (read->key == key) read->interrupted = true;
    }
    mShared->changed.notify_all();
}

void TraceReader::interruptAll() {
    std::lock_guard<std::mutex> lock(mShared->lock);
    for (const auto& read : mShared->waiting) read->interrupted = true;
    mShared->changed.notify_all();
}

size_t TraceReader::late(bool owner) const {
    std::lock_guard<std::mutex> lock(mShared->lock);
    return mShared->late[owner ? 1 : 0];
}

}  // namespace alsd
