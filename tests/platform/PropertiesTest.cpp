#include <gtest/gtest.h>

#include <string>

#include "platform/properties.h"

namespace {

TEST(Properties, AnAbsentPropertyReadsAsEmptyOrItsDefault) {
    char value[PROPERTY_VALUE_MAX] = "junk";
    EXPECT_EQ(0, property_get("test.als.never.set", value, nullptr));
    EXPECT_STREQ("", value);
    EXPECT_EQ(3, property_get("test.als.never.set", value, "abc"));
    EXPECT_STREQ("abc", value);
}

TEST(Properties, ASetValueIsReadBackWithItsLength) {
    ASSERT_EQ(0, property_set("test.als.value", " 7"));
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(2, property_get("test.als.value", value, "default"));
    EXPECT_STREQ(" 7", value);
}

TEST(Properties, ALongValueIsCutToTheBuffer) {
    const std::string longValue(200, 'x');
    ASSERT_EQ(0, property_set("test.als.long", longValue.c_str()));
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(PROPERTY_VALUE_MAX - 1, property_get("test.als.long", value, nullptr));
    EXPECT_EQ(std::string(PROPERTY_VALUE_MAX - 1, 'x'), value);
}

}  // namespace
