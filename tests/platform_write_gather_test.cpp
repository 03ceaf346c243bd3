// Small writes gathered into 8 KiB ones: the file comes out the same as
// written call by call, positions count the bytes held, and a failed write
// is told by the call that made it go out and every later one.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/write_gather.h"
#include "tests/support/fault_io.h"
#include "tests/support/test_files.h"

namespace {

// Lines of 640 bytes, a seek back to fill a gap, a tell, and a read of what
// was written: what the library does while it writes a block.
std::string write_like_the_library(const std::string& path, std::string& tells) {
    const int fd = platform_file_ops.create(path.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(platform_file_ops.seek(fd, 30, SEEK_SET), 30);
    for (int line = 0; line < 40; ++line) {
        const std::string bytes(640, char('a' + line % 26));
        EXPECT_EQ(platform_file_ops.write(fd, bytes.data(), bytes.size()), 640);
        if (line % 9 == 0) tells += std::to_string(platform_file_ops.seek(fd, 0, SEEK_CUR)) + " ";
    }
    const std::string big(20000, 'B');
    EXPECT_EQ(platform_file_ops.write(fd, big.data(), big.size()), long(big.size()));
    EXPECT_EQ(platform_file_ops.seek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(platform_file_ops.write(fd, "head", 4), 4);
    EXPECT_EQ(platform_file_ops.seek(fd, 30, SEEK_SET), 30);
    char back[3] = {};
    EXPECT_EQ(platform_file_ops.read(fd, back, 3), 3);
    tells += std::string(back, 3);
    EXPECT_EQ(platform_file_ops.close(fd), 0);
    return read_text(path);
}

TEST(WriteGathering, TheFileIsTheSameInFewerWrites) {
    ScratchDir dir;
    std::string plain_tells, gathered_tells;
    const std::string plain = write_like_the_library(dir / "plain", plain_tells);
    FaultIo counting({});
    std::string gathered;
    {
        const WriteGathering gathering;
        gathered = write_like_the_library(dir / "gathered", gathered_tells);
    }
    EXPECT_TRUE(gathered == plain);
    EXPECT_EQ(gathered_tells, plain_tells);
    // 40 lines in 8 KiB writes (12 a write), the large write on its own,
    // the four bytes at the start.
    EXPECT_EQ(counting.writes(), 6);
}

TEST(WriteGathering, AFailedWriteIsToldAndStays) {
    ScratchDir dir;
    FaultIo faults({.write_at = 1, .write_errno = EIO});
    const WriteGathering gathering;
    const int fd = platform_file_ops.create((dir / "out").c_str());
    ASSERT_GE(fd, 0);
    const std::string line(640, 'x');
    int failed_at = -1;
    for (int i = 0; i < 20 && failed_at < 0; ++i)
        if (platform_file_ops.write(fd, line.data(), line.size()) < 0) failed_at = i;
    EXPECT_EQ(failed_at, 12);  // the write that sent the first twelve out
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(platform_file_ops.write(fd, "x", 1), -1);
    EXPECT_EQ(platform_file_ops.seek(fd, 0, SEEK_SET), -1);
    errno = 0;
    EXPECT_EQ(platform_file_ops.close(fd), -1);
    EXPECT_EQ(errno, EIO);
}

}  // namespace
