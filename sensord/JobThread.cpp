/*
 * Jobs pass from post() through one locked queue to run(), which executes them in order with the
 * lock released; stop() empties the queue and joins.
 */
#include "JobThread.h"

#include <utility>

namespace alsd {

JobThread::~JobThread() { stop(); }

void JobThread::post(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mLock);
    if (mStopping) {
        lock.unlock();
        job = nullptr;  // released outside the lock
        return;
    }
    mJobs.push_back(std::move(job));
    if (!mThread.joinable()) mThread = std::thread([this] { run(); });
    mCond.notify_one();
}

void JobThread::stop() {
    std::deque<std::function<void()>> dropped;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStopping = true;
        dropped.swap(mJobs);
        // The handle is moved out so that the join happens unlocked: run() needs mLock to see
        // mStopping and return.
        thread = std::move(mThread);
    }
    mCond.notify_one();
    if (thread.joinable()) thread.join();
}

void JobThread::run() {
    std::unique_lock<std::mutex> lock(mLock);
    for (;;) {
        mCond.wait(lock, [this] { return mStopping || !mJobs.empty(); });
        if (mStopping) return;
        std::function<void()> job = std::move(mJobs.front());
        mJobs.pop_front();
        lock.unlock();
        job();
        // Destroys the captures before mLock is taken again, so their destructors may call post().
        job = nullptr;
        lock.lock();
    }
}

}  // namespace alsd
