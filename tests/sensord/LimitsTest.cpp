// The daemon's bounds on its own clock: the log limiter's bursts and counts, the request
// budget's rate and flood rules, and the session limit fitted to the descriptors there are.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
// the fixed descriptors: two listening sockets, the wake-up and spare descriptors, 8 control
// sessions and 64 of the process's own.
TEST(DescriptorsTest, SessionsAreFittedToTheDescriptorsAtTheValueAllowedAndOnePast) {
    alsd::AccessPolicy access;
    EXPECT_EQ(2048u, access.maxSessions);
    EXPECT_EQ(2048u * 9 + 76, alsd::descriptorsNeeded(access));
    struct Case {
        rlim_t limit;
        size_t sessions;
    };
    const Case cases[] = {
            {76, 0},
            {84, 0},
            {85, 1},
            {1024, 105},
            {18507, 2047},
            {18508, 2048},
            {RLIM_INFINITY, 2048},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.sessions, alsd::sessionsWithin(access, c.limit)) << c.limit;
    }
}

// fitDescriptors works on this process's own limit: run in a child, which may lower it.
TEST(DescriptorsTest, TheSoftLimitIsRaisedToTheHardOneAndTheLimitsFitOrTheStartFails) {
    struct Case {
        const char* name;
        rlim_t soft, hard;
        size_t sessions;  // what is served; 0: the start fails
        bool noted;
    };
    const Case cases[] = {
            {"soft below hard, hard enough", 1024, 18508, 2048, false},
            {"hard one short", 1024, 18507, 2047, true},
            {"hard 1024", 1024, 1024, 105, true},
            {"not even one session", 84, 84, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t pid = fork();
        if (pid == 0) {
            rlimit limit{c.soft, c.hard};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(100);
            alsd::AccessPolicy access;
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
}

}  // namespace
}  // namespace sensordtest
