// One fault of the backlight (a write refused, the device gone) as the user sees it: one line
// when it starts, quiet retries at a low rate, one line when it ends.
#pragma once

namespace alsbl {

// How often a refused write, or a device that went away, is tried again.
constexpr double kRetryEveryS = 2.0;

class FaultGate {
public:
    explicit FaultGate(double retryEveryS = kRetryEveryS) : mRetryEveryS(retryEveryS) {}

    bool failing() const { return mFailing; }
    // Whether an attempt may be made at `timeS`: always while nothing fails, else once every
    // retry period.
    bool mayTry(double timeS) const;
    // An attempt failed at `timeS`. True when this starts the fault: the one time to say so.
    bool failed(double timeS);
    // An attempt went through. True when it ends a fault: the one time to say so.
    bool succeeded();

private:
    double mRetryEveryS;
    bool mFailing = false;
    double mLastTryS = 0;
};

}  // namespace alsbl
