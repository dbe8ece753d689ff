/*
 * Steps a controller through simulated time by going to whichever comes first, the next light
 * sample or the controller's own due time, so nothing waits on a real clock. A value returned by a
 * poll is recorded, becomes the held brightness and is confirmed back before the next step. Time,
 * held value and sample index persist between calls, so a scenario is built from successive runs
 * with user writes or screen switches in between. Free functions group recorded writes into ramps
 * and derive expected levels from the default curve.
 */
#include "ControllerHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace alsbltest {

std::vector<RampSeen> rampsOf(const std::vector<Write>& writes, double gapS) {
    std::vector<RampSeen> ramps;
    int direction = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        // The gap counts from the previous write, not the ramp's start: with 0.1, writes at 1.00,
        // 1.05 and 1.30 s make two ramps.
        if (ramps.empty() || w.timeS - ramps.back().endS > gapS) {
            ramps.push_back({w.timeS, w.timeS, w.value, w.value, true});
            direction = 0;
            continue;
        }
        RampSeen& ramp = ramps.back();
        const int step = w.value > ramp.last ? 1 : w.value < ramp.last ? -1 : 0;
        // Equal values neither set nor break the direction: 10, 20, 20, 30 stays monotonic, 10,
        // 20, 20, 15 does not.
        if (direction != 0 && step != 0 && step != direction) ramp.monotonic = false;
        if (step != 0) direction = step;
        ramp.endS = w.timeS;
        ramp.last = w.value;
    }
    return ramps;
}

double noise(uint64_t seed, uint64_t index, double spread) {
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + index + 1;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    // The top 53 bits fill a double's mantissa exactly, so unit lies in [0, 1).
    const double unit = static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
    return 1.0 + spread * (2.0 * unit - 1.0);
}

void Harness::takeEvents() {
    const std::vector<alsbl::ControllerEvent> events = mController.takeEvents();
    if (events.empty()) return;
    mEvents.insert(mEvents.end(), events.begin(), events.end());
    mUnshownEvents += (mUnshownEvents.empty() ? "" : ";") + alsbl::eventNames(events);
}

void Harness::row(double timeS, double lux) {
    // Events are drained even when no row is kept; their names wait for the next kept row.
    takeEvents();
    if (!mKeepRows) return;
    mRows.push_back({timeS, lux, mController.shortLux(), mController.longLux(),
                     mController.bandLowLux(), mController.bandHighLux(), mController.target(),
                     mHeld, mUnshownEvents});
    mUnshownEvents.clear();
}

void Harness::pollAt(double timeS) {
    mNowS = timeS;
    const std::optional<int> value = mController.poll(timeS);
    if (!value) {
        takeEvents();
        return;
    }
    mWrites.push_back({timeS, *value});
    mHeld = *value;
    // Confirmed before the row is taken, so the row shows the controller's state after the write.
    mController.confirmWrite(*value);
    row(timeS, mLastLux);
}

void Harness::run(double untilS, double rateHz, const std::function<double(double)>& lux) {
    // Far more steps than any scenario takes: a controller that asks for the same time again
    // and again fails here rather than hanging.
    for (int guard = 0; guard < 10'000'000; ++guard) {
        // The index carries over between runs, so the rate must stay the same: after run(30, 10)
        // the next sample is 301, at 30.1 s.
        const double sampleS = static_cast<double>(mNextSample) / rateHz;
        const double dueS = mController.nextDueS();
        const double nextS = std::min(sampleS, dueS);
        if (nextS > untilS + 1e-12) {
            mNowS = untilS;
            return;
        }
        if (dueS <= sampleS) {
            ASSERT_GT(dueS, mNowS - 1e-9) << "due time in the past";
            pollAt(std::max(dueS, mNowS));
            if (mController.nextDueS() <= dueS) {
                ASSERT_LT(guard, 9'999'999) << "the controller asks for the same time for ever";
            }
            // On a tie the sample is still due, so the loop goes on to add it and polls again at
            // that time.
            if (dueS < sampleS) continue;
        }
        mNowS = sampleS;
        mLastLux = lux(sampleS);
        mController.addLux(sampleS, mLastLux);
        ++mNextSample;
        row(sampleS, mLastLux);
        pollAt(sampleS);
    }
    FAIL() << "the run never ended";
}

void Harness::replay(double untilS, double rateHz, const std::function<double(double)>& lux,
                     const alsbl::SourceClock& clock) {
    double wallNowS = clock.wallS(mNowS);
    const auto pollAtWall = [&](double wallS) {
        wallNowS = wallS;
        pollAt(clock.sourceS(wallS));
    };
    for (int guard = 0; guard < 10'000'000; ++guard) {
        const double sampleWallS = clock.sampleWallS(mNextSample, rateHz);
        const double dueWallS = clock.wallS(mController.nextDueS());
        if (std::min(sampleWallS, dueWallS) > clock.wallS(untilS) + 1e-12) {
            mNowS = untilS;
            return;
        }
        // A due time and a level that are the same time of the light, apart only in the last
        // bits of their conversions, come in the order run() gives them: the poll first.
        const double tieS = clock.wallS(1e-9);
        if (dueWallS <= sampleWallS + tieS) {
            // Never earlier than the last wall time, so an overdue poll does not turn the clock
            // back.
            pollAtWall(std::max(dueWallS, wallNowS));
            if (dueWallS < sampleWallS - tieS) continue;
        }
        wallNowS = sampleWallS;
        mNowS = clock.sourceS(sampleWallS);
        mLastLux = lux(mNowS);
        mController.addLux(mNowS, mLastLux);
        ++mNextSample;
        row(mNowS, mLastLux);
        pollAtWall(sampleWallS);
    }
    FAIL() << "the replay never ended";
}

void Harness::userWrites(int value) {
    // Changes the held value without recording a write, so writes() holds the controller's own
    // only.
    mHeld = value;
    mController.observeBrightness(mNowS, value);
    row(mNowS, mLastLux);
}

void Harness::screenOff() {
    mController.pause(mNowS);
    row(mNowS, mLastLux);
}

void Harness::screenOn() {
    mController.resume(mNowS);
    // Read after the resume, so a value set while the screen was off reaches the controller here.
    mController.observeBrightness(mNowS, mHeld);
    row(mNowS, mLastLux);
}

std::vector<Write> Harness::writesBetween(double fromS, double toS) const {
    std::vector<Write> out;
    for (const Write& w : mWrites) {
        // Both ends are included: a write at exactly 10.5 s falls in 10 to 10.5 and in 10.5 to
        // 100.
        if (w.timeS >= fromS && w.timeS <= toS) out.push_back(w);
    }
    return out;
}

std::vector<alsbl::EventKind> Harness::eventKinds() const {
    std::vector<alsbl::EventKind> kinds;
    for (const alsbl::ControllerEvent& event : mEvents) kinds.push_back(event.kind);
    return kinds;
}

alsbl::ControllerSettings defaults() {
    alsbl::ControllerSettings settings;
    std::string error;
    // EXPECT, because a gtest ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(0, alsbl::BrightnessCurve::parse(alsbl::kDefaultCurve, &settings.curve, &error));
    return settings;
}

int rawFor(double lux, int max) {
    return alsbl::percentToRaw(defaults().curve.percentAt(lux), max);
}

}  // namespace alsbltest
