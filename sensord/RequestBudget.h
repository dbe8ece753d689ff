// One session's request budget: a token bucket, and the rules that close a session which goes
// on asking past it.
#pragma once

#include <chrono>
#include <cstdint>

namespace alsd {

// Used by one thread; the times come from the caller, so that tests run on a clock of their own.
class RequestBudget {
public:
    using Clock = std::chrono::steady_clock;
    // The flood rule's window: kWindowSlots slots of kSlot each (5 s). A session refused for the
    // rate in kFloodSlots of them (more than half) is closed.
    static constexpr Clock::duration kSlot = std::chrono::milliseconds(500);
    static constexpr int kWindowSlots = 10;
    static constexpr int kFloodSlots = 6;
    // Refusals in a row, of any request, after which the session is closed: a client that
    // keeps sending regardless is not listening to the answers.
    static constexpr uint64_t kMaxRefusedInRow = 1000;

    enum class Verdict {
        kServe,   // within the budget
        kRefuse,  // over the rate: answered EBUSY (an acknowledgement: dropped)
        kClose,   // over the rate for too long: the session is closed
    };

    // `burst` requests at once, `ratePerS` a second after that; full at `now`.
    RequestBudget(double ratePerS, double burst, Clock::time_point now);

    // Takes one request's token at `now`. `answered` is false for a request that is never
    // answered (an acknowledgement): its client cannot see it refused and slow down, so it
    // counts only toward the refusals in a row.
    Verdict take(Clock::time_point now, bool answered = true);

    uint64_t refused() const { return mRefused; }  // requests refused for the rate in all
    // Slots of the current window in which an answered request was refused.
    int floodSlots() const;

private:
    void advanceTo(Clock::time_point now);

    const double mRatePerS;
    const double mBurst;
    const Clock::time_point mStart;
    double mTokens;
    Clock::time_point mRefilled;
    uint64_t mRefusedInRow = 0;
    uint64_t mRefused = 0;
    int64_t mSlot = 0;        // the slot `now` fell in at the last take, counted from mStart
    uint32_t mOverSlots = 0;  // bit i: an answered request was refused i slots before mSlot
};

}  // namespace alsd
