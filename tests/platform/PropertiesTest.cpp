/*
 * Checks reading and setting properties, first with values set in the process, then with a file
 * that ALS_PROPERTIES names. The file tests rewrite one temporary file and read it back through
 * property_get, so a changed file or path must show at the very next read. Since a value set in
 * the process hides the file's line, the tests share one process safely only while their keys stay
 * apart: file.als.a must never be passed to property_set.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/properties.h"

namespace {

// The buffer starts with junk to show that it is overwritten even when there is neither a value
// nor a default. The result is the length of what was written, so 3 for "abc".
TEST(Properties, AnAbsentPropertyReadsAsEmptyOrItsDefault) {
    char value[PROPERTY_VALUE_MAX] = "junk";
    EXPECT_EQ(0, property_get("test.als.never.set", value, nullptr));
    EXPECT_STREQ("", value);
    EXPECT_EQ(3, property_get("test.als.never.set", value, "abc"));
    EXPECT_STREQ("abc", value);
}

// The leading blank counts and is kept, unlike blanks around a value in the file.
TEST(Properties, ASetValueIsReadBackWithItsLength) {
    ASSERT_EQ(0, property_set("test.als.value", " 7"));
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(2, property_get("test.als.value", value, "default"));
    EXPECT_STREQ(" 7", value);
}

// Setting 200 characters succeeds, but reading gives at most PROPERTY_VALUE_MAX - 1 of them, which
// leaves room for the terminating null.
TEST(Properties, ALongValueIsCutToTheBuffer) {
    const std::string longValue(200, 'x');
    ASSERT_EQ(0, property_set("test.als.long", longValue.c_str()));
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(PROPERTY_VALUE_MAX - 1, property_get("test.als.long", value, nullptr));
    EXPECT_EQ(std::string(PROPERTY_VALUE_MAX - 1, 'x'), value);
}

}  // namespace

// ---- the properties file ----

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

// A properties file of the test's own in a fresh folder, named by ALS_PROPERTIES.
class PropertiesFileTest : public ::testing::Test {
protected:
    // Only names the file; it does not exist until a test calls write().
    void SetUp() override {
        char dir[] = "/tmp/als-properties-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        mDir = dir;
        mPath = mDir + "/properties";
        const char* old = getenv("ALS_PROPERTIES");
        mHadOld = old != nullptr;
        // Copied, because the setenv below may invalidate the pointer from getenv.
        if (mHadOld) mOld = old;
        setenv("ALS_PROPERTIES", mPath.c_str(), 1);
    }
    void TearDown() override {
        unlink(mPath.c_str());
        rmdir(mDir.c_str());
        if (mHadOld) {
            setenv("ALS_PROPERTIES", mOld.c_str(), 1);
        } else {
            unsetenv("ALS_PROPERTIES");
        }
    }
    // The temporary stream truncates the old text and is flushed and closed at the end of the
    // statement, so a following get() sees the whole new text.
    void write(const std::string& text) { std::ofstream(mPath) << text; }
    // The marker default tells a key that was not found from one whose value is empty.
    static std::string get(const char* key) {
        char value[PROPERTY_VALUE_MAX];
        property_get(key, value, "<default>");
        return value;
    }

    std::string mDir, mPath, mOld;
    bool mHadOld = false;
};

struct FileCase {
    const char* what;
    const char* text;
    const char* key;
    const char* expected;
};

// A line splits at its first '=', so "file.als.a=x=y#z" gives "x=y#z". Blanks are trimmed at the
// ends but kept inside, as in "12 34".
const FileCase kFileCases[] = {
        {"a plain line", "file.als.a=1\n", "file.als.a", "1"},
        {"blanks around key and value", "  file.als.a \t=\t 12 34  \n", "file.als.a", "12 34"},
        {"among comments and blank lines", "# file.als.a=9\n\n   \nfile.als.a=2\n# end\n",
         "file.als.a", "2"},
        {"an indented comment is a comment", "   # file.als.a=3\n", "file.als.a", "<default>"},
        {"a value with '=' and '#' in it", "file.als.a=x=y#z\n", "file.als.a", "x=y#z"},
        {"the last line wins", "file.als.a=1\nfile.als.a=2\n", "file.als.a", "2"},
        {"an empty value", "file.als.a=\n", "file.als.a", ""},
        {"no final newline, CRLF ends", "file.als.b=1\r\nfile.als.a=5", "file.als.a", "5"},
        {"a line without '='", "file.als.a\n", "file.als.a", "<default>"},
        {"a key that only starts alike", "file.als.ab=1\nfile.als=2\n", "file.als.a", "<default>"},
};

TEST_F(PropertiesFileTest, LinesAreReadAsKeyAndValue) {
    for (const FileCase& c : kFileCases) {
        write(c.text);
        EXPECT_EQ(c.expected, get(c.key)) << c.what;
    }
}

TEST_F(PropertiesFileTest, WhatTheProcessSetWinsOverTheFile) {
    write("file.als.set=from-file\n");
    // Shows that the file's value was visible before the set; otherwise the last check would not
    // prove which one wins.
    ASSERT_EQ("from-file", get("file.als.set"));
    ASSERT_EQ(0, property_set("file.als.set", "in-process"));
    EXPECT_EQ("in-process", get("file.als.set"));
}

TEST_F(PropertiesFileTest, NoFileOrNoPathGivesNoValues) {
    EXPECT_EQ("<default>", get("file.als.a"));  // not written
    write("file.als.a=1\n");
    // The file still holds the key here, so only the empty path can explain the default. TearDown
    // restores the variable.
    setenv("ALS_PROPERTIES", "", 1);
    EXPECT_EQ("<default>", get("file.als.a"));
}

}  // namespace
