// pic2tool's outputs reach the disk's cache and take their name; they are
// flushed to the disk only with --fsync (each can be made again from its
// input), while append, which changes the user's only copy, flushes always.
// Driven in this process, so that the flushes are counted where the file
// operations make them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/fault_io.h"
#include "tests/support/test_files.h"
#include "tools/commands.h"
#include "tools/report.h"

namespace {

// in.p2 beside in.ppm: a 3 x 2 picture, made by encode.
void make_input(const ScratchDir& dir) {
    std::string ppm = "P6\n3 2\n255\n";
    for (int i = 0; i < 18; ++i) ppm += char(i * 13);
    write_file(dir / "in.ppm", ppm);
    reset_run_status();
    ASSERT_EQ(cmd_encode({dir / "in.ppm", "-o", dir / "in.p2", "--codec", "P2BM"}), 0);
}

TEST(Pic2toolFsync, OutputsAreFlushedOnlyWithTheOption) {
    ScratchDir dir;
    make_input(dir);
    struct Case {
        std::vector<std::string> args;
        int (*command)(const std::vector<std::string>&);
    };
    const std::vector<Case> cases = {
        {{dir / "in.p2", "-o", dir / "out.ppm"}, cmd_decode},
        {{dir / "in.p2", "-o", dir / "out.p2", "--codec", "P2SF"}, cmd_recode},
        {{dir / "out.ppm", "-o", dir / "again.p2"}, cmd_encode},
    };
    for (const bool asked : {false, true}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = c.args;
            if (asked) args.push_back("--fsync");
            SCOPED_TRACE(args[2] + (asked ? " --fsync" : ""));
            reset_run_status();
            FaultIo faults({});
            ASSERT_EQ(c.command(args), 0);
            // The file's and its folder's.
            EXPECT_EQ(faults.syncs(), asked ? 2 : 0);
        }
    }
}

// The append that works on a copy (much behind the terminator) replaces
// the user's file: the copy is on the disk before it takes the name.
TEST(Pic2toolFsync, AnAppendThroughACopyIsFlushedAlways) {
    ScratchDir dir;
    make_input(dir);
    write_file(dir / "in.p2", read_text(dir / "in.p2") + std::string(100000, 'b'));
    write_file(dir / "add.ppm", std::string("P6\n1 1\n255\n\x01\x02\x03", 14));
    reset_run_status();
    FaultIo faults({});
    ASSERT_EQ(cmd_append({dir / "in.p2", dir / "add.ppm", "--at", "3,0"}), 0);
    EXPECT_GE(faults.syncs(), 2);
}

}  // namespace
