/*
 * take() refills the bucket for the time passed, moves the slot window up to now, then spends a
 * token or records a refusal. A long run of refusals, or refusals spread over enough slots, ends
 * in kClose.
 */
#include "RequestBudget.h"

#include <algorithm>
#include <bitset>

namespace alsd {

RequestBudget::RequestBudget(double ratePerS, double burst, Clock::time_point now)
    : mRatePerS(ratePerS), mBurst(burst), mStart(now), mTokens(burst), mRefilled(now) {}

void RequestBudget::advanceTo(Clock::time_point now) {
    const int64_t slot = now <= mStart ? 0 : (now - mStart) / kSlot;
    if (slot <= mSlot) return;
    const int64_t passed = slot - mSlot;
    // Shifting 32 bits by 32 or more is undefined, and by then every bit has left the window
    // anyway.
    mOverSlots = passed >= 32 ? 0 : mOverSlots << passed;
    mSlot = slot;
}

int RequestBudget::floodSlots() const {
    constexpr uint32_t kWindow = (1u << kWindowSlots) - 1;
    return static_cast<int>(std::bitset<32>(mOverSlots & kWindow).count());
}

RequestBudget::Verdict RequestBudget::take(Clock::time_point now, bool answered) {
    const double seconds = std::chrono::duration<double>(now - mRefilled).count();
    if (seconds > 0) {
        mTokens = std::min(mBurst, mTokens + seconds * mRatePerS);
        mRefilled = now;
    }
    advanceTo(now);
    if (mTokens >= 1) {
        mTokens -= 1;
        mRefusedInRow = 0;
        return Verdict::kServe;
    }
    ++mRefused;
    ++mRefusedInRow;
    // Repeated refusals within one slot set the same bit, so a short burst counts once.
    if (answered) mOverSlots |= 1;
    if (mRefusedInRow > kMaxRefusedInRow || floodSlots() >= kFloodSlots) return Verdict::kClose;
    return Verdict::kRefuse;
}

}  // namespace alsd
