// A file system whose reads never return, as a hung FUSE or network file system's: one
// regular file, served over /dev/fuse by a thread of the test, whose every read is held
// unanswered until release(). Needs root (it mounts).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sensordtest {

class HangingFile {
public:
    // Mounts the file system on `folder` (an empty folder); ready() says whether it could.
    explicit HangingFile(const std::string& folder);
    // Answers every held read with EIO and unmounts.
    ~HangingFile();
    HangingFile(const HangingFile&) = delete;
    HangingFile& operator=(const HangingFile&) = delete;

    bool ready() const { return mReady; }
    const std::string& error() const { return mError; }
    // The file: a regular file of 64 bytes, mode 0644.
    std::string path() const { return mFolder + "/trace.csv"; }
    // Reads asked for and held so far.
    int heldReads();
    // Answers every held read, and every later one, with EIO.
    void release();

private:
    void serve();
    void answer(uint64_t unique, int error, const void* payload = nullptr, size_t size = 0);

    const std::string mFolder;
    int mFd = -1;
    bool mReady = false;
    std::string mError;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::vector<uint64_t> mHeld;  // guarded by mLock: reads not answered
    bool mReleased = false;       // guarded by mLock
    std::thread mThread;
};

}  // namespace sensordtest
