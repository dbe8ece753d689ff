/*
 * A line either opens a hold and goes out, or is counted in the hold already open for its key. The
 * caller asks nextDue() when to call due(), which reports the counts and renews those holds, while
 * holds that ended with nothing counted are erased. The per-uid totals in mKindsOf must follow
 * each insertion and removal in mHolds, since the limits are judged from them.
 */
#include "LogLimiter.h"

#include <cmath>
#include <cstdio>

namespace alsd {

const char LogLimiter::kOtherKinds[] = "other repeated lines";
const char LogLimiter::kOtherPeers[] = "repeated lines of other uids";

LogLimiter::LogLimiter(Clock::duration hold, size_t kindsPerPeer, size_t peers)
    : mHold(hold),
      mKindsPerPeer(kindsPerPeer < 1 ? 1 : kindsPerPeer),
      mPeers(peers < 1 ? 1 : peers) {}

std::string LogLimiter::otherKindsOf(uid_t uid) {
    return uid == kNoPeer ? kOtherKinds : "other repeated lines of uid " + std::to_string(uid);
}

void LogLimiter::erase(std::map<Key, Hold>::iterator it) {
    const auto kinds = mKindsOf.find(it->first.first);
    // A uid leaves mKindsOf with its last hold, which frees its place among the followed peers.
    if (kinds != mKindsOf.end() && --kinds->second == 0) mKindsOf.erase(kinds);
    mHolds.erase(it);
}

void LogLimiter::forgetEnded(Clock::time_point now) {
    for (auto it = mHolds.begin(); it != mHolds.end();) {
        // Taken before the erase, which invalidates `it`.
        const auto next = std::next(it);
        if (now >= it->second.until && it->second.held == 0) erase(it);
        it = next;
    }
}

LogLimiter::Key LogLimiter::placeOf(uid_t uid, const std::string& kind, Clock::time_point now) {
    const auto full = [&] {
        // kNoPeer always has its place beside the uids': it stands for no one peer.
        const auto kinds = mKindsOf.find(uid);
        if (kinds == mKindsOf.end()) {
            const size_t peers =
                    mKindsOf.size() - mKindsOf.count(kOtherPeersUid) - mKindsOf.count(kNoPeer);
            return uid != kNoPeer && peers >= mPeers ? 2 : 0;
        }
        // Its own kinds, its shared one left out.
        const size_t own = kinds->second - mHolds.count({uid, otherKindsOf(uid)});
        return own >= mKindsPerPeer ? 1 : 0;
    };
    int why = full();
    // Ended holds are swept only when a limit is met, and the limit is then judged again, as the
    // sweep may have made room.
    if (why != 0) {
        forgetEnded(now);
        why = full();
    }
    if (why == 1) return {uid, otherKindsOf(uid)};
    if (why == 2) return {kOtherPeersUid, kOtherPeers};
    return {uid, kind};
}

bool LogLimiter::admit(uid_t uid, const std::string& kind, Clock::time_point now, bool* due) {
    if (due != nullptr) *due = false;
    Key key{uid, kind};
    auto it = mHolds.find(key);
    // A hold past its end that still has lines counted is kept: this line joins its count until
    // due() reports it.
    if (it != mHolds.end() && now >= it->second.until && it->second.held == 0) {
        erase(it);  // that burst is over
        it = mHolds.end();
    }
    if (it == mHolds.end()) {
        key = placeOf(uid, kind, now);
        it = mHolds.find(key);
        // The shared key may have an ended hold of its own, which the check above did not see
        // because it looked up the line's own kind.
        if (it != mHolds.end() && now >= it->second.until && it->second.held == 0) {
            erase(it);
            it = mHolds.end();
        }
    }
    if (it == mHolds.end()) {
        mHolds.emplace(key, Hold{now, now + mHold, 0});
        ++mKindsOf[key.first];
        return true;
    }
    if (++it->second.held == 1 && due != nullptr) *due = true;
    return false;
}

std::string LogLimiter::countLine(const std::string& kind, const Hold& hold,
                                  Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - hold.since).count();
    char over[32];
    // Rounded up, so a hold reported after 5.2 s reads "over 6 s".
    std::snprintf(over, sizeof(over), "%.0f", std::ceil(seconds));
    return kind + ": " + std::to_string(hold.held) +
           (hold.held == 1 ? " more line" : " more lines") + " like it held back over " + over +
           " s";
}

std::vector<std::string> LogLimiter::due(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto& [key, hold] : mHolds) {
        if (now < hold.until || hold.held == 0) continue;
        lines.push_back(countLine(key.second, hold, now));
        // The count line opens the new hold: with a 5 s hold, a count given at 5 s holds the kind
        // until 10 s, and if nothing more comes by then the burst ends.
        hold = Hold{now, now + mHold, 0};
    }
    forgetEnded(now);
    return lines;
}

LogLimiter::Clock::time_point LogLimiter::nextDue() const {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [key, hold] : mHolds) {
        if (hold.held > 0 && hold.until < next) next = hold.until;
    }
    return next;
}

std::vector<std::string> LogLimiter::flush(Clock::time_point now) {
    std::vector<std::string> lines;
    for (const auto& [key, hold] : mHolds) {
        if (hold.held > 0) lines.push_back(countLine(key.second, hold, now));
    }
    // Both maps are emptied together to keep the totals true; the next line of any kind then goes
    // out at once.
    mHolds.clear();
    mKindsOf.clear();
    return lines;
}

}  // namespace alsd
