// The controller's clock is the light's own: a trace's recorded time, which a replay at --speed X
// runs through X times as fast as the wall clock. Its windows, debounces and ramps are seconds of
// that clock, so a replay acts as the live run did; the program turns them into the wall
// clock's only to know how long to wait.
#pragma once

namespace alsbl {

class SourceClock {
public:
    // `speed`: seconds of the light per wall second (> 0; 1 for live light).
    explicit SourceClock(double speed = 1.0) : mSpeed(speed > 0 ? speed : 1.0) {}

    // The light's time at `wallS` seconds of the wall clock since the start.
    double sourceS(double wallS) const { return wallS * mSpeed; }
    // The wall clock's time at which the light's time is `sourceS` (for a wait until a due
    // time the controller gave).
    double wallS(double sourceS) const { return sourceS / mSpeed; }
    // When sample `index` is due on the wall clock, taken at `rateHz` per second of the light,
    // so that a replay sees the same levels at the same times of the light as the live run.
    double sampleWallS(unsigned long long index, double rateHz) const {
        return static_cast<double>(index) / (rateHz * mSpeed);
    }
    double speed() const { return mSpeed; }

private:
    double mSpeed;
};

}  // namespace alsbl
