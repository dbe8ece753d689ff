// The honest client of the daemon's process tests: a library client process whose every line is
// timed on a thread of its own, so that a test can say how long it went without a reading
// while something else happened.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ChildProcess.h"

namespace sensordtest {

// start() and stop() from one thread; the counts from any.
class HonestClient {
public:
    HonestClient() = default;
    ~HonestClient() { stop(); }
    HonestClient(const HonestClient&) = delete;
    HonestClient& operator=(const HonestClient&) = delete;

    // Starts `program` (it prints a line per reading) and the thread that times its lines.
    bool start(const std::string& program);
    // Ends the thread, then the program.
    void stop();
    size_t lines();
    // Starts a new measure of the longest gap, from now.
    void resetGap();
    // The longest gap between two lines since the last reset, a gap still open included.
    double longestGapS();

private:
    using Clock = std::chrono::steady_clock;

    std::unique_ptr<alsprocess::ChildProcess> mChild;  // the pump's alone while it runs
    std::thread mPump;
    std::atomic<bool> mPumping{false};
    std::mutex mLock;
    size_t mLines = 0;            // guarded by mLock
    Clock::time_point mLastLine;  // guarded by mLock
    double mLongestGapS = 0;      // guarded by mLock
};

}  // namespace sensordtest
