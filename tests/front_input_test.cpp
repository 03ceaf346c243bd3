// glimcon reads each picture whole before any export starts: a read error,
// or a file that shrinks or grows between being measured and being read,
// gives a message naming the file and what failed, no output (an older file
// of that name stays as it was, the board is not touched) and status 1, and
// the run stops there. Reads that deliver a few bytes at a time are no fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "front/glimcon.h"
#include "platform/fileio.h"
#include "sim/simboard.h"
#include "tests/support/fault_io.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

constexpr size_t kSmall = 49506;  // 111 x 223

std::string picture(unsigned seed) {
    std::string s(kSmall, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

// What happens to the input at the first read of the run.
enum class Change { none, shrink, grow, fail_after_part, trickle, fail };

std::string g_input;  // the file the change is made to
Change g_change = Change::none;
bool g_changed = false;

long changing_read(int fd, void* buf, size_t count) {
    if (!g_changed) {
        g_changed = true;
        if (g_change == Change::shrink) truncate(g_input.c_str(), 1000);
        if (g_change == Change::grow) {
            const int out = open(g_input.c_str(), O_WRONLY | O_APPEND);
            EXPECT_EQ(write(out, "more", 4), 4);
            close(out);
        }
        if (g_change == Change::fail_after_part) {
            // Part of what was asked, then the error that ended the reading.
            const long n = platform_posix_file_ops.read(fd, buf, count / 2);
            errno = EIO;
            return n;
        }
    }
    return platform_posix_file_ops.read(fd, buf, count);
}

class ChangedInput {
  public:
    ChangedInput(const std::string& path, Change change) : saved_(platform_file_ops) {
        g_input = path;
        g_change = change;
        g_changed = false;
        platform_file_ops.read = changing_read;
    }
    ~ChangedInput() { platform_file_ops = saved_; }
    ChangedInput(const ChangedInput&) = delete;
    ChangedInput& operator=(const ChangedInput&) = delete;

  private:
    PlatformFileOps saved_;
};

struct RunOutcome {
    int status;
    std::string out, err;
};

RunOutcome run_in_process(std::vector<std::string> args) {
    args.insert(args.begin(), "glimcon");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The key wait reads standard input: at its end the wait is over at once.
    const ScopedStdin null_in("/dev/null");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RunOutcome r;
    r.status = glimcon_main(int(args.size()), argv.data());
    std::fflush(stdout);
    r.out = ::testing::internal::GetCapturedStdout();
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

class GlimconInput : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LC_ALL", "C", 1);
        unsetenv("GLIMCON_PORT_TRACE");
        unsetenv("GLIMCON_BOARD");
        unsetenv("PIC2_USER");
        sim_install(SimConfig{});
    }
    void TearDown() override { sim_remove(); }
};

TEST_F(GlimconInput, ReadFailuresGiveNoOutput) {
    struct Case {
        Change change;
        std::string why;  // after "cannot read file `...': "
    };
    const Case cases[] = {
        {Change::fail, "Input/output error"},
        {Change::fail_after_part, "Input/output error"},
        {Change::shrink, "it ended after 1000 of its 49506 bytes (it changed while being read)"},
        {Change::grow, "it grew past its 49506 bytes while being read"},
    };
    for (const char* mode : {"-2", "-p", "-d"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + ": " + c.why);
            ScratchDir dir;
            const std::string in = dir / "pic.bin", next = dir / "next.bin";
            write_file(in, picture(1));
            write_file(next, picture(2));
            const std::string old_output = mode[1] == '2' ? dir / "pic.p2" : dir / "pic.ppm";
            write_file(old_output, "an older picture");
            RunOutcome r;
            if (c.change == Change::fail) {
                FaultIo faults({.read_at = 1, .read_errno = EIO});
                r = run_in_process({mode, "-o" + dir.path() + "/", in, next});
            } else {
                ChangedInput changed(in, c.change);
                r = run_in_process({mode, "-o" + dir.path() + "/", in, next});
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "cannot read file `" + in + "': " + c.why + "\n");
            EXPECT_EQ(r.out, "");  // not even the size line: no export began
            EXPECT_TRUE(read_text(old_output) == "an older picture");
            // Nothing else was written, the next file included: the run stopped.
            EXPECT_EQ(list_dir(dir.path()).size(), 3u);
            const SimBoard& board = sim_machine()->boards[0];
            EXPECT_EQ(board.commands_run, 0u);
            EXPECT_EQ(board.display, 0);
        }
    }
}

// Reads that end part way through what was asked, with no error, are
// continued: the picture comes out as from whole reads.
TEST_F(GlimconInput, PiecemealReadsGiveTheSamePicture) {
    for (const char* mode : {"-2", "-p"}) {
        SCOPED_TRACE(mode);
        ScratchDir dir;
        const std::string in = dir / "pic.bin";
        write_file(in, picture(3));
        setenv("SOURCE_DATE_EPOCH", "1000000000", 1);
        const std::string out = dir / (mode[1] == '2' ? "pic.p2" : "pic.ppm");
        ASSERT_EQ(run_in_process({mode, "-o" + dir.path() + "/", in}).status, 0);
        const std::string whole = read_text(out);
        std::remove(out.c_str());
        RunOutcome r;
        long reads = 0;
        {
            TrickleReads trickle;
            r = run_in_process({mode, "-o" + dir.path() + "/", in});
            reads = trickle.reads();
        }
        unsetenv("SOURCE_DATE_EPOCH");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_GT(reads, 10000);
        EXPECT_EQ(read_text(out), whole);
    }
}

}  // namespace
