/*
 * Callers change one queue under mLock, and the worker loop takes jobs from its front, unlocking
 * while each one runs. Urgent jobs stand ahead of the others and mFirstJobs marks the boundary, so
 * a change to the front part must move that count too. Stopping is final: once mStopping is set,
 * nothing is queued and no thread starts.
 */
#include "JobThread.h"

#include <algorithm>
#include <utility>

namespace alsd {

JobThread::JobThread(size_t maxJobs) : mMaxJobs(maxJobs) {}

JobThread::~JobThread() { stop(); }

int JobThread::post(int key, bool first, std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mLock);
    // A job running has answered, or is about to: its asker may ask again meanwhile.
    const bool taken =
            std::any_of(mJobs.begin(), mJobs.end(), [key](const Job& j) { return j.key == key; });
    // The running job has left mJobs but still takes a place: with a limit of 16, one running and
    // 15 waiting refuse the next.
    if (mStopping || taken || mJobs.size() + (mRunning ? 1 : 0) >= mMaxJobs) {
        lock.unlock();
        job = nullptr;  // released outside the lock
        return -1;
    }
    if (first) {
        // Inserting at the boundary keeps first jobs in posting order: with A first and B not, a
        // new first C gives A, C, B.
        mJobs.insert(mJobs.begin() + static_cast<std::ptrdiff_t>(mFirstJobs),
                     Job{key, std::move(job)});
        ++mFirstJobs;
    } else {
        mJobs.push_back(Job{key, std::move(job)});
    }
    if (!mThread.joinable()) mThread = std::thread([this] { run(); });
    mCond.notify_one();
    return 0;
}

bool JobThread::drop(int key) {
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(mLock);
        const auto it = std::find_if(mJobs.begin(), mJobs.end(),
                                     [key](const Job& j) { return j.key == key; });
        if (it == mJobs.end()) return false;
        if (static_cast<size_t>(it - mJobs.begin()) < mFirstJobs) --mFirstJobs;
        dropped = std::move(it->run);
        mJobs.erase(it);
    }
    // Released outside the lock: what it holds may take a while to close.
    dropped = nullptr;
    return true;
}

void JobThread::stop() {
    std::deque<Job> dropped;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        dropped.swap(mJobs);
        mFirstJobs = 0;
        // Moved out under the lock so that one caller alone joins it; the join comes after
        // unlocking, as run() needs mLock to see mStopping.
        thread = std::move(mThread);
    }
    mCond.notify_one();
    dropped.clear();
    if (thread.joinable()) thread.join();
}

void JobThread::run() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mCond.wait(lock, [this] { return mStopping || !mJobs.empty(); });
        if (mStopping) return;
        Job job = std::move(mJobs.front());
        mJobs.pop_front();
        if (mFirstJobs > 0) --mFirstJobs;
        mRunning = true;
        lock.unlock();
        job.run();
        // Released before relocking, so that closing what the job holds blocks no caller, while
        // its place still counts as taken.
        job.run = nullptr;
        lock.lock();
        mRunning = false;
    }
}

}  // namespace alsd
