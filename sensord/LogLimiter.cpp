/*
 * Each kind maps to a hold, which admit() opens when a line goes out and counts later lines
 * against. due() turns the counts of ended holds into lines and reopens those holds, while
 * nextDue() tells the caller when to come back for them. An ended hold with nothing counted is
 * dead, and admit() or forgetEnded() erases it.
 */
#include "LogLimiter.h"

#include <cmath>
#include <cstdio>

namespace alsd {

const char LogLimiter::kOtherKinds[] = "other repeated lines";

LogLimiter::LogLimiter(Clock::duration hold, size_t maxKinds)
    : mHold(hold), mMaxKinds(maxKinds < 1 ? 1 : maxKinds) {}

void LogLimiter::forgetEnded(Clock::time_point now) {
    for (auto it = mHolds.begin(); it != mHolds.end();) {
        // An ended hold with a count stays, as that count has not been reported yet.
        it = now >= it->second.until && it->second.held == 0 ? mHolds.erase(it) : std::next(it);
    }
}

bool LogLimiter::admit(const std::string& kind, Clock::time_point now) {
    auto it = mHolds.find(kind);
    if (it != mHolds.end() && now >= it->second.until && it->second.held == 0) {
        mHolds.erase(it);  // that burst is over
        it = mHolds.end();
    }
    if (it == mHolds.end()) {
        // Ended bursts give up their places before a new kind is sent to the shared one.
        if (mHolds.size() >= mMaxKinds) forgetEnded(now);
        const bool room = mHolds.size() < mMaxKinds;
        if (!room) {
            // Every place is taken by a burst: the new kind joins the shared one, which keeps
            // a place of its own beyond the others.
            it = mHolds.find(kOtherKinds);
            if (it != mHolds.end()) {
                ++it->second.held;
                return false;
            }
        }
        // With mMaxKinds 2 and two kinds held, a third opens the shared hold and goes out; a
        // fourth is only counted there. The map thus never exceeds mMaxKinds + 1 entries.
        mHolds[room ? kind : kOtherKinds] = Hold{now, now + mHold, 0};
        return true;
    }
    ++it->second.held;
    return false;
}

std::string LogLimiter::countLine(const std::string& kind, const Hold& hold,
                                  Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - hold.since).count();
    char over[32];
    // Rounded up: 5.2 s reads as 6.
    std::snprintf(over, sizeof(over), "%.0f", std::ceil(seconds));
    return kind + ": " + std::to_string(hold.held) +
           (hold.held == 1 ? " more line" : " more lines") + " like it held back over " + over +
           " s";
}

std::vector<std::string> LogLimiter::due(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto& [kind, hold] : mHolds) {
        if (now < hold.until || hold.held == 0) continue;
        lines.push_back(countLine(kind, hold, now));
        // Restarting `since` as well makes the next count line cover only the new hold.
        hold = Hold{now, now + mHold, 0};
    }
    forgetEnded(now);
    return lines;
}

LogLimiter::Clock::time_point LogLimiter::nextDue() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [kind, hold] : mHolds) {
        if (hold.held > 0 && hold.until < next) next = hold.until;
    }
    return next;
}

std::vector<std::string> LogLimiter::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    for (const auto& [kind, hold] : mHolds) {
        if (hold.held > 0) lines.push_back(countLine(kind, hold, now));
    }
    mHolds.clear();
    return lines;
}

}  // namespace alsd
