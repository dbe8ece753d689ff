// Bounds the daemon's log when one cause repeats: the first line of a burst of one kind goes
// out, the lines of that kind after it are held back and counted, and one line says how many.
// Kinds are followed per peer uid, so that no uid can fill the table and hide another's lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace alsd {

// Used by one thread at a time; the times come from the caller, so that tests run on a clock
// of their own.
//
// What one uid can make the log hold: its kinds are at most kindsPerPeer, and the lines of
// any kind beyond share one more ("other lines of uid N"); each kind gives at most one line a
// hold (the first of a burst, or the count of a hold's lines), and a kind's holds never
// overlap. So a uid's lines are at most kindsPerPeer + 1 per hold and per kind past the first
// hold: with the defaults, 9 lines every 5 s, of at most kMaxLineBytes each.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultHold = std::chrono::seconds(5);
    static constexpr size_t kDefaultKindsPerPeer = 8;
    // Uids followed at once: the lines of uids beyond share one kind (kOtherPeers), so the
    // memory stays bounded whatever peers do, and hiding one uid's lines takes this many uids.
    static constexpr size_t kDefaultPeers = 64;
    // The lines that no one peer causes (running out of descriptors, say) are followed as
    // those of this uid.
    static constexpr uid_t kNoPeer = static_cast<uid_t>(-1);
    // A line's bytes at most, and a kind's, as their callers cut them (FrontEnd::peerLog): a
    // count line is its kind and at most 64 bytes more.
    static constexpr size_t kMaxLineBytes = 240;
    static constexpr size_t kMaxKindBytes = 160;

    // After a line of a kind goes out, others of that kind are held for `hold`. At most
    // `kindsPerPeer` kinds are followed for each uid, and `peers` uids.
    explicit LogLimiter(Clock::duration hold = kDefaultHold,
                        size_t kindsPerPeer = kDefaultKindsPerPeer, size_t peers = kDefaultPeers);

    // Whether a line of `kind` caused by a peer of `uid` goes out at `now`; false when it is
    // held back (and counted). The kind is text that names the cause, as the count line
    // repeats it. *due, when given, says whether this line is the first one its hold keeps
    // back, which makes a count line due (nextDue() changed).
    bool admit(uid_t uid, const std::string& kind, Clock::time_point now, bool* due = nullptr);
    // The same for a line that no one peer caused.
    bool admit(const std::string& kind, Clock::time_point now) { return admit(kNoPeer, kind, now); }
    // The count lines of the kinds whose hold has ended with lines held back. Each of those
    // kinds is held again from `now`, as its burst may go on; a hold that ended with nothing
    // held back ends the burst, and the next line of the kind goes out.
    std::vector<std::string> due(Clock::time_point now);
    // When due() next has a line to give; Clock::time_point::max() when nothing is held back,
    // so that a daemon with nothing to say needs no wake-up.
    Clock::time_point nextDue() const;
    // The count lines of every kind with lines held back, at once (at a stop).
    std::vector<std::string> flush(Clock::time_point now);

    // The kind that a uid's kinds beyond kindsPerPeer share; for kNoPeer, kOtherKinds.
    static std::string otherKindsOf(uid_t uid);
    static const char kOtherKinds[];
    // The kind that the lines of uids beyond `peers` share.
    static const char kOtherPeers[];

private:
    struct Hold {
        Clock::time_point since;
        Clock::time_point until;
        uint64_t held = 0;
    };
    // Every uid beyond `peers` shares this one, which no peer has (uid_t(-2) is not a uid the
    // kernel hands out, and kNoPeer is -1).
    static constexpr uid_t kOtherPeersUid = static_cast<uid_t>(-2);
    using Key = std::pair<uid_t, std::string>;

    static std::string countLine(const std::string& kind, const Hold& hold, Clock::time_point now);
    // Ends the holds that are over with nothing held back.
    void forgetEnded(Clock::time_point now);
    void erase(std::map<Key, Hold>::iterator it);
    // The key a new burst of (uid, kind) is counted under: its own, or a shared one when its
    // uid has all its kinds, or there are uids enough.
    Key placeOf(uid_t uid, const std::string& kind, Clock::time_point now);

    const Clock::duration mHold;
    const size_t mKindsPerPeer;
    const size_t mPeers;
    std::map<Key, Hold> mHolds;
    std::map<uid_t, size_t> mKindsOf;  // holds per uid in mHolds, its shared kind counted
};

}  // namespace alsd
