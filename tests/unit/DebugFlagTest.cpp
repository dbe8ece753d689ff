/*
 * Runs als::debugFlagFromProperty over a table of property texts and checks that the flag is on
 * when the text opens, after optional blanks and one sign, with an integer above zero. Each row
 * passes its text with strlen as the length, and a null row becomes an empty string of length 0. A
 * separate test uses a buffer with no terminator to pin down the length argument.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "DebugFlag.h"

namespace {

struct FlagCase {
    const char* value;  // null: the property is absent
    bool on;
};

void PrintTo(const FlagCase& c, std::ostream* os) {
    *os << '"' << (c.value != nullptr ? c.value : "(absent)") << "\" -> " << c.on;
}

class DebugFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(DebugFlagTest, LeadingIntegerAboveZeroTurnsLoggingOn) {
    const char* value = GetParam().value;
    const int length = value != nullptr ? static_cast<int>(std::strlen(value)) : 0;
    EXPECT_EQ(GetParam().on, als::debugFlagFromProperty(value != nullptr ? value : "", length))
            << (value != nullptr ? value : "(absent)");
}

// Digits end at the first other character, so 12abc counts as 12 and 0x10 as 0. The 26-digit rows
// exceed 64 bits and must keep the answer of their sign instead of wrapping.
INSTANTIATE_TEST_SUITE_P(
        Table, DebugFlagTest,
        ::testing::Values(FlagCase{nullptr, false}, FlagCase{"", false}, FlagCase{"0", false},
                          FlagCase{"-3", false}, FlagCase{"abc", false}, FlagCase{"1", true},
                          FlagCase{" 7", true}, FlagCase{"\t\n 2", true}, FlagCase{"+4", true},
                          FlagCase{"12abc", true}, FlagCase{"1 0", true}, FlagCase{" ", false},
                          FlagCase{"-", false}, FlagCase{"+-1", false}, FlagCase{"0x10", false},
                          FlagCase{"99999999999999999999999999", true},
                          FlagCase{"-99999999999999999999999999", false},
                          FlagCase{"00000000000000000000000001", true}));

TEST(DebugFlag, ReadsOnlyTheGivenLength) {
    // The value is not required to end where its length says; nothing past it is read.
    const char buffer[] = {'0', '5'};
    EXPECT_FALSE(als::debugFlagFromProperty(buffer, 1));
    EXPECT_TRUE(als::debugFlagFromProperty(buffer, 2));
}

}  // namespace
