// trace:FILE from a descriptor that someone else opened: read from the file's start without
// moving the descriptor's offset, left open, and refused when it is no regular file one may
// read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "LightSource.h"
#include "TempDir.h"

namespace alslight {
namespace {

// Exercises makeTraceSourceFrom on descriptors the test opened itself. The fixture writes a
// two-row trace into a temporary folder before each test, and the tests reopen that path with
// whatever access they need. One test moves the offset to the end first and then checks the parsed
// rows, the offset and the descriptor. The other walks a table of unsuitable descriptors and
// expects -1, an exact message and no source.
class TraceFromDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(mFolder.path().empty());
        mDir = mFolder.path();
        mFile = mDir + "/t.csv";
        const int fd = open(mFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string text = "0,10\n100,20\n";
        ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
        close(fd);
    }
    const alstest::TempDir mFolder;
    std::string mDir, mFile;
};

TEST_F(TraceFromDescriptor, ReadsFromTheStartAndLeavesTheDescriptorAsItWas) {
    const int fd = open(mFile.c_str(), O_RDONLY | O_CLOEXEC);
    // The trace is 12 bytes, 5 for the first row and 7 for the second, so a read from the current
    // offset would find nothing.
    ASSERT_GE(fd, 0);
    // The sender may have read it all already.
    ASSERT_EQ(12, lseek(fd, 0, SEEK_END));
    std::unique_ptr<LightSource> source;
    std::string error;
    ASSERT_EQ(0, makeTraceSourceFrom(fd, "shown.csv", SourceSettings(), &source, &error)) << error;
    EXPECT_EQ("trace shown.csv: 2 rows over 0.100 s, speed 1", source->describe());
    double lux = 0;
    std::string fault;
    // 0.1 s is the second row's time of 100 ms, hence the level 20.
    EXPECT_EQ(LightSource::kLevel, source->sample(0, 0.1, &lux, &fault));
    EXPECT_EQ(20, lux);
    EXPECT_EQ(12, lseek(fd, 0, SEEK_CUR));
    // F_GETFD gives -1 on a closed descriptor, which stays nonzero after the mask; an open one
    // leaves 0.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) & ~FD_CLOEXEC) << "still open";
    close(fd);
}

TEST_F(TraceFromDescriptor, RefusesWhatIsNoRegularFileItMayRead) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    struct Case {
        const char* what;
        int fd;
        const char* error;
    };
    const Case cases[] = {
            {"a pipe", pipeFds[0], "trace x: not a regular file"},
            {"a folder", open(mDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
             "trace x: not a regular file"},
            {"a file open for writing only", open(mFile.c_str(), O_WRONLY | O_CLOEXEC),
             "trace x: cannot read: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        std::unique_ptr<LightSource> source;
        std::string error;
        // The label passed in, x, is what the messages carry after "trace".
        EXPECT_EQ(-1, makeTraceSourceFrom(c.fd, "x", SourceSettings(), &source, &error));
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(nullptr, source);
        close(c.fd);
    }
    // The loop has already closed the read end.
    close(pipeFds[1]);
}

}  // namespace
}  // namespace alslight
