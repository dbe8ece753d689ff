/*
 * Checks als::luxFromLevel against a table of float levels and the whole lux each must give, one
 * test per row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "Lux.h"

namespace {

struct LuxCase {
    float level;
    int32_t lux;
};

// googletest finds this by argument-dependent lookup, so it must stay in LuxCase's namespace;
// without it a failing row would print as raw bytes.
void PrintTo(const LuxCase& c, std::ostream* os) { *os << c.level << " -> " << c.lux; }

class LuxTest : public ::testing::TestWithParam<LuxCase> {};

TEST_P(LuxTest, RoundsHalfUpSaturatesAndReadsNegativeLevelsAsZero) {
    EXPECT_EQ(GetParam().lux, als::luxFromLevel(GetParam().level)) << GetParam().level;
}

// No float equals this value: 2147483520 is the largest float below 2^31, and the next,
// 2147483648, already has to saturate.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// 0.49999997f and 16777215.0f catch rounding done by adding 0.5f in float, where the sums round to
// 1 and 16777216. NaN of either sign must give 0.
INSTANTIATE_TEST_SUITE_P(Table, LuxTest,
                         ::testing::Values(LuxCase{12.5f, 13}, LuxCase{12.49f, 12},
                                           LuxCase{0.0f, 0}, LuxCase{-0.0f, 0}, LuxCase{-0.7f, 0},
                                           LuxCase{-0.5f, 0}, LuxCase{-1.5f, 0}, LuxCase{-5.0f, 0},
                                           LuxCase{0.5f, 1}, LuxCase{0.49999997f, 0},
                                           LuxCase{40000.4f, 40000}, LuxCase{16777215.0f, 16777215},
                                           LuxCase{2147483520.0f, 2147483520},
                                           LuxCase{2147483648.0f, kMax}, LuxCase{1e10f, kMax},
                                           LuxCase{-2147483648.0f, 0}, LuxCase{-1e10f, 0},
                                           LuxCase{INFINITY, kMax}, LuxCase{-INFINITY, 0},
                                           LuxCase{NAN, 0}, LuxCase{-NAN, 0},
                                           LuxCase{std::numeric_limits<float>::denorm_min(), 0},
                                           LuxCase{-std::numeric_limits<float>::denorm_min(), 0}));

}  // namespace
