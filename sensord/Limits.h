// The daemon's limits on what peers may hold, and how their defaults are sized.
#pragma once

#include <chrono>
#include <cstddef>

#include "wire/Wire.h"

namespace alsd {

// A session of the service socket holds its socket and up to one channel per event
// connection: 9 descriptors at most, whatever its client does.
constexpr size_t kDescriptorsPerSession = 1 + alswire::kMaxConnectionsPerSession;

// Sessions of the service socket in all. The installed unit's LimitNOFILE=40960 holds them at
// 9 descriptors each (36864) with the fixed descriptors (Descriptors.h: 112 at the defaults)
// and some 4000 to spare; a daemon given fewer descriptors serves fewer sessions and says so.
constexpr size_t kDefaultMaxSessions = 4096;
constexpr size_t kUnitDescriptorLimit = 40960;  // the unit's LimitNOFILE=

// Sessions of one uid: 1024, so that 512 library client processes of one user are served at
// once (the library holds two sessions each). That is a quarter of the default total, so that
// three users at their share still leave as much for a fourth, as the system bus lets one user
// hold 256 of its 2048 connections. Where the total is lower, a uid's default share is half of
// it, so that a second uid always finds as many places as the first holds.
constexpr size_t kDefaultSessionsPerUid = 1024;

// Of the total, the last 32nd (128 of 4096) is kept for root and the daemon's own user: other
// uids' sessions never take those places, so that the owner's own clients are served whoever
// fills the rest.
constexpr size_t kReservedShare = 32;

// The control socket's places, per right (ControlRight): root and the daemon's user, the
// --control-allow-uid controllers and the status-only members of --control-group have 8 each,
// so that no right takes another's.
constexpr size_t kControlPlacesPerRight = 8;
constexpr size_t kControlRights = 3;
// A control session that sends nothing for this long, and waits for no answer, is closed:
// als-sensorctl sends one command and goes.
constexpr std::chrono::seconds kControlIdleTimeout{10};

// Traces passed with `source trace:FILE`: one waiting job per control session that may change
// things (its next commands wait for its answer), 16 at most. Its file is read on a thread of
// its own; a read that has not returned after kTraceReadDeadline is left to its thread, which
// keeps the descriptor until the read returns, and the session is answered at once. Each right
// that may change things (root and the daemon's user, the controllers) may have 2 such reads
// left behind; past them, its traces are answered busy until one returns.
constexpr size_t kMaxTraceJobs = 2 * kControlPlacesPerRight;
constexpr std::chrono::seconds kTraceReadDeadline{3};
constexpr size_t kLateTraceReadsPerRight = 2;

}  // namespace alsd
