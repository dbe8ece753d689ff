// The daemon's bounds on its own clock: the log limiter's bursts and counts, the request
// budget's rate and flood rules, and the session limit fitted to the descriptors there are.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "LogLimiter.h"
#include "RequestBudget.h"

namespace sensordtest {
namespace {

using alsd::LogLimiter;
using alsd::RequestBudget;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(LogLimiterTest, TheFirstLineOfABurstGoesOutAndOneLineCountsTheRest) {
    LogLimiter limiter(seconds(5));
    const Clock::time_point t0{};
    EXPECT_TRUE(limiter.admit("refused (uid 7)", t0));
    for (int i = 1; i <= 1000; ++i)
        EXPECT_FALSE(limiter.admit("refused (uid 7)", t0 + milliseconds(i)));
    // Another cause, or another peer, is a burst of its own.
    EXPECT_TRUE(limiter.admit("refused (uid 8)", t0 + milliseconds(2)));
    EXPECT_TRUE(limiter.due(t0 + seconds(4)).empty());
    EXPECT_EQ(t0 + seconds(5), limiter.nextDue());

    const std::vector<std::string> lines = limiter.due(t0 + seconds(5));
    ASSERT_EQ(1u, lines.size()) << "uid 8 had nothing held back";
    EXPECT_EQ("refused (uid 7): 1000 more lines like it held back over 5 s", lines[0]);
    // The burst may go on: held again, and counted again.
    EXPECT_FALSE(limiter.admit("refused (uid 7)", t0 + seconds(6)));
    EXPECT_EQ(t0 + seconds(10), limiter.nextDue());
    const std::vector<std::string> again = limiter.due(t0 + seconds(10));
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ("refused (uid 7): 1 more line like it held back over 5 s", again[0]);
    // A hold that ends with nothing held back ends the burst: nothing is due, and the next
    // line goes out at once.
    EXPECT_TRUE(limiter.due(t0 + seconds(15)).empty());
    EXPECT_EQ(Clock::time_point::max(), limiter.nextDue());
    EXPECT_TRUE(limiter.admit("refused (uid 7)", t0 + seconds(16)));
}

TEST(LogLimiterTest, KindsBeyondTheBoundShareOneAndAStopFlushesTheCounts) {
    LogLimiter limiter(seconds(5), 4);
    const Clock::time_point t0{};
    // The bound itself (4 kinds) and one past it.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.admit("kind " + std::to_string(i), t0));
    EXPECT_TRUE(limiter.admit("kind 4", t0)) << "the shared kind's first line goes out";
    for (int i = 5; i < 100; ++i) EXPECT_FALSE(limiter.admit("kind " + std::to_string(i), t0));
    EXPECT_FALSE(limiter.admit("kind 0", t0));
    const std::vector<std::string> lines = limiter.flush(t0 + seconds(1));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("kind 0: 1 more line like it held back over 1 s", lines[0]);
    EXPECT_EQ(std::string(LogLimiter::kOtherKinds) + ": 95 more lines like it held back over 1 s",
              lines[1]);
    EXPECT_TRUE(limiter.admit("kind 0", t0 + seconds(1))) << "a flush ends every burst";
}

// Kinds are followed per uid: one uid's kinds beyond its 8 share one kind of that uid, so two
// uids that make a hundred kinds each cannot hide a third uid's lines, nor each other's.
TEST(LogLimiterTest, AUidsKindsBeyondItsBoundShareOneOfItsOwnAndHideNoOtherUid) {
    LogLimiter limiter(seconds(5));
    const Clock::time_point t0{};
    const auto kind = [](uid_t uid, int i) {
        return "refused cause " + std::to_string(i) + " (uid " + std::to_string(uid) + ")";
    };
    for (uid_t uid : {7000u, 7001u}) {
        // The bound itself (8 kinds) and one past it, whose line goes out as its shared
        // kind's first.
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.admit(uid, kind(uid, i), t0)) << i;
        for (int i = 9; i < 100; ++i) EXPECT_FALSE(limiter.admit(uid, kind(uid, i), t0)) << i;
    }
    EXPECT_TRUE(limiter.admit(7002, kind(7002, 0), t0 + milliseconds(1)))
            << "a third uid's line is hidden by the first two";
    EXPECT_FALSE(limiter.admit(7002, kind(7002, 0), t0 + milliseconds(2)));
    std::vector<std::string> lines = limiter.flush(t0 + seconds(1));
    std::sort(lines.begin(), lines.end());
    const std::vector<std::string> expected{
            "other repeated lines of uid 7000: 91 more lines like it held back over 1 s",
            "other repeated lines of uid 7001: 91 more lines like it held back over 1 s",
            kind(7002, 0) + ": 1 more line like it held back over 1 s",
    };
    EXPECT_EQ(expected, lines);
}

// Uids are followed up to a bound, 64, and the lines of uids past it share one kind: hiding a
// uid's lines takes 64 others.
TEST(LogLimiterTest, UidsPastTheBoundShareOneKind) {
    LogLimiter limiter(seconds(5));
    const Clock::time_point t0{};
    for (uid_t uid = 8000; uid < 8064; ++uid) {
        EXPECT_TRUE(limiter.admit(uid, "refused (uid " + std::to_string(uid) + ")", t0)) << uid;
    }
    EXPECT_TRUE(limiter.admit(8064, "refused (uid 8064)", t0)) << "the shared kind's first line";
    EXPECT_FALSE(limiter.admit(8065, "refused (uid 8065)", t0));
    // Lines no one peer causes keep their own place.
    EXPECT_TRUE(limiter.admit("out of descriptors", t0));
    const std::vector<std::string> lines = limiter.flush(t0 + seconds(2));
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(std::string(LogLimiter::kOtherPeers) + ": 1 more line like it held back over 2 s",
              lines[0]);
    // Once their holds are over with nothing held back, the uids' places free.
    LogLimiter later(seconds(5));
    for (uid_t uid = 8000; uid < 8064; ++uid) later.admit(uid, "refused", t0);
    EXPECT_TRUE(later.admit(8100, "refused", t0 + seconds(5)));
    EXPECT_TRUE(later.flush(t0 + seconds(5)).empty());
}

// What one uid can make the log hold: each of its 8 kinds and its shared one gives at most one
// line a hold, so 9 lines every 5 s, whatever it sends; and a count is due at the hold's end
// when the first line of a hold is held back.
TEST(LogLimiterTest, AUidFloodingEveryKindItCanGetsNineLinesEveryFiveSeconds) {
    LogLimiter limiter(seconds(5));
    const Clock::time_point t0{};
    size_t out = 0, dueSaid = 0;
    for (int ms = 0; ms < 20000; ms += 10) {
        const Clock::time_point now = t0 + milliseconds(ms);
        for (int k = 0; k < 30; ++k) {
            bool due = false;
            out += limiter.admit(7000, "cause " + std::to_string(k) + " (uid 7000)", now, &due) ? 1
                                                                                                : 0;
            dueSaid += due ? 1 : 0;
        }
        out += limiter.due(now).size();
    }
    out += limiter.flush(t0 + seconds(20)).size();
    // Four holds in 20 s, and the lines still held at the end.
    EXPECT_LE(out, 9u * 5);
    EXPECT_GE(out, 9u * 4);
    EXPECT_GE(dueSaid, 9u);
    EXPECT_LE(dueSaid, 9u * 4);
}

TEST(RequestBudgetTest, ABurstThenTheRateAndRefusalsBeyond) {
    const Clock::time_point t0{};
    RequestBudget budget(10, 5, t0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(RequestBudget::Verdict::kServe, budget.take(t0));
    EXPECT_EQ(RequestBudget::Verdict::kRefuse, budget.take(t0));
    // 10 a second: one token every 100 ms.
    EXPECT_EQ(RequestBudget::Verdict::kServe, budget.take(t0 + milliseconds(100)));
    EXPECT_EQ(RequestBudget::Verdict::kRefuse, budget.take(t0 + milliseconds(150)));
    EXPECT_EQ(2u, budget.refused());
    // Refilled to the burst and no further.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(RequestBudget::Verdict::kServe, budget.take(t0 + seconds(60)));
    }
    EXPECT_EQ(RequestBudget::Verdict::kRefuse, budget.take(t0 + seconds(60)));
}

// A client that sends at twice the rate gets half of its requests through, so it is never
// 1000 in a row over it; spending most of a window over the rate is what closes it.
TEST(RequestBudgetTest, ASessionOverTheRateInMostOfAWindowIsClosedAndOneOverItInFewIsNot) {
    struct Case {
        const char* name;
        int overSlots;  // slots of the window in which it sends at twice the rate
        bool closed;
    };
    const Case cases[] = {
            {"over the rate in 5 of 10 slots", 5, false},
            {"over the rate in 6 of 10 slots", 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point t0{};
        RequestBudget budget(100, 1, t0);
        bool closed = false;
        // 10 ms apart is the rate; 5 ms apart is twice it. Slots of 500 ms: the flooding ones
        // come first, then it keeps to the rate for the rest of the window.
        Clock::time_point now = t0;
        for (int slot = 0; slot < RequestBudget::kWindowSlots && !closed; ++slot) {
            const auto step = slot < c.overSlots ? milliseconds(5) : milliseconds(10);
            const Clock::time_point end = t0 + RequestBudget::kSlot * (slot + 1);
            for (; now < end && !closed; now += step) {
                closed = budget.take(now) == RequestBudget::Verdict::kClose;
            }
        }
        EXPECT_EQ(c.closed, closed) << budget.floodSlots() << " flood slots";
    }
}

TEST(RequestBudgetTest, RefusalsInARowCloseAndAnUnansweredOneCountsOnlyThere) {
    const Clock::time_point t0{};
    RequestBudget budget(1, 1, t0);
    EXPECT_EQ(RequestBudget::Verdict::kServe, budget.take(t0));
    // Unanswered (acknowledgements), all at one instant: no flood slot, only the count in a
    // row, which allows kMaxRefusedInRow and closes one past it.
    for (uint64_t i = 0; i < RequestBudget::kMaxRefusedInRow; ++i) {
        ASSERT_EQ(RequestBudget::Verdict::kRefuse, budget.take(t0, false)) << i;
    }
    EXPECT_EQ(0, budget.floodSlots());
    EXPECT_EQ(RequestBudget::Verdict::kClose, budget.take(t0, false));
}

// The figures below follow from each session holding its socket and up to 8 channels, and
// the fixed descriptors: two listening sockets, the wake-up and spare descriptors, 24 control
// sessions (8 of each right), 20 trace files (16 waiting jobs and 4 reads left behind) and 64
// of the process's own.
TEST(DescriptorsTest, SessionsAreFittedToTheDescriptorsAtTheValueAllowedAndOnePast) {
    alsd::AccessPolicy access;
    EXPECT_EQ(4096u, access.maxSessions);
    EXPECT_EQ(4096u * 9 + 112, alsd::descriptorsNeeded(access));
    struct Case {
        rlim_t limit;
        size_t sessions;
    };
    const Case cases[] = {
            {112, 0},      {120, 0},      {121, 1},      {1024, 101},
            {20000, 2209}, {36975, 4095}, {36976, 4096}, {RLIM_INFINITY, 4096},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sessions, alsd::sessionsWithin(access, c.limit)) << c.limit;
    }
}

// A uid's share and the places kept for root and the daemon's user follow the total: 1024 and
// a 32nd by default, the share never more than half where the total is lower; a share given is
// taken as given.
TEST(DescriptorsTest, TheSharesOfTheSessionsFollowTheirTotal) {
    struct Case {
        size_t sessions;
        size_t perUidGiven;  // 0: the default
        size_t perUid;
        size_t reserved;
    };
    const Case cases[] = {
            {4096, 0, 1024, 128},    {2209, 0, 1024, 69}, {2049, 0, 1024, 64}, {2047, 0, 1023, 63},
            {101, 0, 50, 3},         {64, 0, 32, 2},      {63, 0, 31, 1},      {32, 0, 16, 1},
            {31, 0, 15, 0},          {4, 0, 2, 0},        {1, 0, 1, 0},        {4, 4, 4, 0},
            {4096, 2000, 2000, 128},
    };
    for (const Case& c : cases) {
        alsd::AccessPolicy access;
        access.maxSessions = c.sessions;
        access.maxSessionsPerUid = c.perUidGiven;
        EXPECT_EQ(c.perUid, alsd::sessionsPerUid(access)) << c.sessions << ", " << c.perUidGiven;
        EXPECT_EQ(c.reserved, alsd::reservedSessions(access)) << c.sessions;
    }
}

// fitDescriptors works on this process's own limit: run in a child, which may lower it. The
// default total needs more descriptors than a hard limit this process may raise, so the cases
// at the value and one past it take a total of 2048 (18544 descriptors).
TEST(DescriptorsTest, TheSoftLimitIsRaisedToTheHardOneAndTheLimitsFitOrTheStartFails) {
    struct Case {
        const char* name;
        size_t asked;  // --max-sessions; 0: the default
        rlim_t soft, hard;
        size_t sessions;  // what is served; 0: the start fails
        bool noted;
    };
    const Case cases[] = {
            {"soft below hard, hard enough", 2048, 1024, 18544, 2048, false},
            {"hard one short", 2048, 1024, 18543, 2047, true},
            {"the defaults under 1024", 0, 1024, 1024, 101, true},
            {"not even one session", 0, 120, 120, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        if (pid == 0) {
            rlimit limit{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(100);
            alsd::AccessPolicy access;
            if (c.asked > 0) access.maxSessions = c.asked;
            std::string note, error;
            const int rc = alsd::fitDescriptors(&access, &note, &error);
            if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != c.hard) _exit(101);
            if (c.sessions == 0)
                _exit(rc == -1 && error.find("LimitNOFILE=") != std::string::npos ? 0 : 102);
            if (rc != 0 || access.maxSessions != c.sessions) _exit(103);
            if (note.empty() == c.noted) _exit(104);
            if (c.noted &&
                note.find("serving at most " + std::to_string(c.sessions)) == std::string::npos) {
                _exit(105);
            }
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status));
    }
}

// The installed unit gives the daemon the descriptors that its default limits need, so that
// it serves them all rather than fewer with a line at each start.
TEST(DescriptorsTest, TheUnitsDescriptorLimitHoldsTheDefaults) {
    std::ifstream unit(ALS_UNIT_TEMPLATE);
    ASSERT_TRUE(unit.good()) << ALS_UNIT_TEMPLATE;
    long limit = -1;
    for (std::string line; std::getline(unit, line);) {
        if (line.rfind("LimitNOFILE=", 0) == 0) limit = std::stol(line.substr(12));
    }
    ASSERT_GT(limit, 0) << "no LimitNOFILE= in the unit";
    const alsd::AccessPolicy defaults;
    EXPECT_GE(static_cast<size_t>(limit), alsd::descriptorsNeeded(defaults));
    EXPECT_GE(alsd::sessionsWithin(defaults, static_cast<rlim_t>(limit)), defaults.maxSessions);
    EXPECT_EQ(alsd::kUnitDescriptorLimit, static_cast<size_t>(limit))
            << "the defaults are sized from the unit's limit";
}

}  // namespace
}  // namespace sensordtest
