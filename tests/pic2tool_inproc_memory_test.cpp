// Out of memory in pic2tool is a message naming the file, "not enough
// memory", and status 1, for one file as for a batch: never an abort. The
// output that was being written is removed, an older file of its name stays.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "tests/support/pic2_bytes.h"
#include "tests/support/pic2tool_support.h"
#include "tools/args.h"
#include "tools/batch.h"
#include "tools/report.h"

namespace {

using namespace pic2tool_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;  // the sanitizer's shadow memory needs more than any limit
#else
constexpr bool kSanitized = false;
#endif

// 8192 x 8192 pixels of one colour in 166 bytes: a P2SF block whose
// decoding takes 256 MiB for the canvas or the block's pixels.
Bytes flat_file() {
    using namespace pic2_bytes;
    return header(15, 8192, 8192, 124) +
           block("P2SF", 8192, 8192, 0, 0, {0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x00, 0x10, 0x00}) +
           terminator();
}

TEST(Pic2toolMemory, EachConvertingCommandSaysSoUnderALimit) {
    if (kSanitized) GTEST_SKIP() << "an address space limit stops the sanitizer itself";
    ScratchDir dir;
    write_file(dir / "flat.p2", flat_file());
    // The same picture as a PNG of 65 KB, made without a limit.
    const RunResult made = tool({"decode", dir / "flat.p2", "-o", dir / "flat.png"});
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {{"decode", "flat.p2", "-o", "out.png"}, "flat.p2", "out.png"},
        {{"decode", "flat.p2", "--format", "ppm", "-o", "out.ppm"}, "flat.p2", "out.ppm"},
        {{"recode", "flat.p2", "-o", "out.p2", "--codec", "P2SS"}, "flat.p2", "out.p2"},
        {{"encode", "flat.png", "-o", "out.p2"}, "flat.png", "out.p2"},
        {{"decode", "-O", "batch", "flat.p2"}, "flat.p2", "batch/flat.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.output);
        mkdir((dir / "batch").c_str(), 0777);
        write_file(dir / c.output, "older");
        RunOptions opt;
        opt.cwd = dir.path();
        opt.memory_limit = 150 << 20;
        const RunResult r = tool(c.args, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "pic2tool: " + c.input + ": not enough memory\n");
        EXPECT_EQ(read_text(dir / c.output), "older");
        for (const std::string& folder : {dir.path(), dir / "batch"})
            for (const std::string& name : list_dir(folder))
                EXPECT_NE(name[0], '.') << "left behind: " << folder << "/" << name;
    }
}

// The single-file path as the commands take it, with the failure injected:
// the same line a batch's file gives, and no abort.
TEST(Pic2toolMemory, ASingleFileFailureIsReportedLikeABatchOne) {
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "batch" : "single file");
        ScratchDir dir;
        reset_run_status();
        Args args = batch ? Args{{"in.p2"}, {{"output-dir", dir / "out"}}}
                          : Args{{"in.p2"}, {{"output", dir / "out.png"}}};
        bool called = false;
        ::testing::internal::CaptureStderr();
        const int status = convert_files("decode", args, ".png", {"no input", "no output"},
                                         [&](const std::string&, const std::string&) -> bool {
                                             called = true;
                                             throw std::bad_alloc();
                                         });
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(err, "pic2tool: in.p2: not enough memory\n");
        // The batch ran it in a process of its own: only the single file here.
        EXPECT_EQ(called, !batch);
        reset_run_status();
    }
}

}  // namespace
