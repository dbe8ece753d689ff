#include "HonestClient.h"

#include <algorithm>

namespace sensordtest {

bool HonestClient::start(const std::string& program) {
    mChild = std::make_unique<alsprocess::ChildProcess>();
    if (!mChild->start(program, {})) return false;
    resetGap();
    mPumping.store(true);
    mPump = std::thread([this] {
        size_t seen = 0;
        while (mPumping.load()) {
            if (!mChild->waitForLines(seen + 1, 0.05)) continue;
            const size_t now = mChild->outLines().size();
            std::lock_guard<std::mutex> lock(mLock);
            const auto t = Clock::now();
            mLongestGapS =
                    std::max(mLongestGapS, std::chrono::duration<double>(t - mLastLine).count());
            mLastLine = t;
            mLines += now - seen;
            seen = now;
        }
    });
    return true;
}

void HonestClient::stop() {
    if (mPump.joinable()) {
        mPumping.store(false);
        mPump.join();
    }
    mChild.reset();
}

size_t HonestClient::lines() {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
}

void HonestClient::resetGap() {
    std::lock_guard<std::mutex> lock(mLock);
    mLastLine = Clock::now();
    mLongestGapS = 0;
}

double HonestClient::longestGapS() {
    std::lock_guard<std::mutex> lock(mLock);
    return std::max(mLongestGapS, std::chrono::duration<double>(Clock::now() - mLastLine).count());
}

}  // namespace sensordtest
