// Runs jobs one after another on a thread of its own, so that slow work asked for through the
// control socket (reading and parsing a trace) never holds the front end's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace alsd {

// Thread-safe: every member may be called from any thread but the job thread itself.
class JobThread {
public:
    // At most `maxJobs` jobs wait or run at once.
    explicit JobThread(size_t maxJobs);
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;

    // Queues `job` under `key` (its asker's: one waiting job each) behind the others, or before
    // every job not `first` when it is; the thread starts with the first job. 0; -1 when `key`
    // has a job waiting already or maxJobs wait or run, and after stop(): then the job is
    // dropped at once (destroyed, so what it holds is released).
    int post(int key, bool first, std::function<void()> job);
    // Drops the job of `key` that has not started (destroyed at once, with what it holds):
    // true when there was one.
    bool drop(int key);
    // Drops the jobs not started, waits for the one running, and ends the thread.
    void stop();

private:
    struct Job {
        int key;
        std::function<void()> run;
    };
    void run();

    const size_t mMaxJobs;
    std::mutex mLock;
    std::condition_variable mCond;
    std::deque<Job> mJobs;   // guarded by mLock: those first, then the others, in order
    size_t mFirstJobs = 0;   // guarded by mLock: how many of mJobs are first
    bool mRunning = false;   // guarded by mLock: a job has been taken and not finished
    bool mStopping = false;  // guarded by mLock
    std::thread mThread;     // started under mLock, joined by stop()
};

}  // namespace alsd
