// Bounds the daemon's log when one cause repeats: the first line of a burst of one kind goes
// out, the lines of that kind after it are held back and counted, and one line says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace alsd {

// Used by one thread; the times come from the caller, so that tests run on a clock of their own.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kDefaultHold = std::chrono::seconds(5);
    static constexpr size_t kDefaultKinds = 64;

    // After a line of a kind goes out, others of that kind are held for `hold`. At most
    // `maxKinds` kinds are followed at once; lines of kinds beyond share one kind, so the
    // memory stays bounded whatever peers do.
    explicit LogLimiter(Clock::duration hold = kDefaultHold, size_t maxKinds = kDefaultKinds);

    // Whether a line of `kind` goes out at `now`; false when it is held back (and counted).
    // The kind is text that names the cause, as the count line repeats it.
    bool admit(const std::string& kind, Clock::time_point now);
    // The count lines of the kinds whose hold has ended with lines held back. Each of those
    // kinds is held again from `now`, as its burst may go on; a hold that ended with nothing
    // held back ends the burst, and the next line of the kind goes out.
    std::vector<std::string> due(Clock::time_point now);
    // When due() next has a line to give; Clock::time_point::max() when nothing is held back,
    // so that a daemon with nothing to say needs no wake-up.
    Clock::time_point nextDue() const;
    // The count lines of every kind with lines held back, at once (at a stop).
    std::vector<std::string> flush(Clock::time_point now);

    // The kind that kinds beyond maxKinds share.
    static const char kOtherKinds[];

private:
    struct Hold {
        Clock::time_point since;
        Clock::time_point until;
        uint64_t held = 0;
    };
    static std::string countLine(const std::string& kind, const Hold& hold, Clock::time_point now);
    void forgetEnded(Clock::time_point now);

    const Clock::duration mHold;
    const size_t mMaxKinds;
    std::map<std::string, Hold> mHolds;
};

}  // namespace alsd
