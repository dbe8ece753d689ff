// Runs jobs one after another on a thread of its own, so that slow work asked for through the
// control socket (reading and parsing a trace) never holds the front end's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace alsd {

// Thread-safe: every member may be called from any thread but the job thread itself.
class JobThread {
public:
    JobThread() = default;
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Queues `job` behind the others; the thread starts with the first. After stop(), the job
    // is dropped at once (destroyed, so what it holds is released).
    void post(std::function<void()> job);
    // Drops the jobs not started, waits for the one running, and ends the thread.
    void stop();

private:
    void run();

    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<std::function<void()>> mJobs;  // guarded by mLock
    bool mStopping = false;                   // guarded by mLock
    std::thread mThread;                      // started under mLock, joined by stop()
};

}  // namespace alsd
