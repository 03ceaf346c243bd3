// Replays the fuzz harnesses' seed corpora and every saved fuzzer finding
// (fuzz/regressions/HARNESS/*) through the harnesses' own code, so a fixed
// fault that comes back fails the suite.
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"
#include "fuzz/tool_harness.h"
#include "gtest/gtest.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

using Harness = const char* (*)(const uint8_t*, size_t);

// The files in a folder, hidden ones left out, in name order.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(dir))
        if (name[0] != '.') out.push_back(dir + "/" + name);
    return out;
}

// The seeds of a harness and the findings saved for it.
std::vector<std::string> inputs_of(const std::string& harness) {
    const std::string root = std::string(GLIMCON_SOURCE_DIR) + "/fuzz/";
    std::vector<std::string> inputs = files_in(root + "corpus/" + harness);
    if (inputs.empty()) return inputs;
    for (const std::string& f : files_in(root + "regressions/" + harness)) inputs.push_back(f);
    return inputs;
}

void replay(const std::string& harness, Harness run) {
    const std::vector<std::string> inputs = inputs_of(harness);
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << harness;
    for (const std::string& f : inputs) {
        const std::vector<uint8_t> bytes = read_file(f);
        const char* fault = run(bytes.data(), bytes.size());
        EXPECT_EQ(fault, nullptr) << f << ": " << fault;
    }
}

TEST(FuzzReplay, ReaderWalksEverySeedAndFinding) {
    replay("read_fuzzer", fuzz::read_pic2);
}

TEST(FuzzReplay, CodecsRoundTripEverySeedAndFinding) {
    replay("codec_fuzzer", fuzz::codec_round_trip);
}

TEST(FuzzReplay, ConverterHandlesEverySeedAndFinding) {
    replay("glimcon_fuzzer", fuzz::glimcon_file);
}

// pic2tool is its own program here: each input goes through the built tool.
TEST(FuzzReplay, ToolDecodesEverySeedAndFindingCleanly) {
    const std::string tool = std::string(GLIMCON_BINARY_DIR) + "/tools/pic2tool";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
    ScratchDir dir;
    const std::string out = dir / "out.png";
    const std::vector<std::string> inputs = inputs_of("tool_fuzzer");
    ASSERT_FALSE(inputs.empty()) << "no seeds for tool_fuzzer";
    for (const std::string& f : inputs) {
        const RunResult r = run_program(tool, {"decode", f, "-o", out});
        ASSERT_EQ(r.signal, 0) << f << ": the tool died";
        EXPECT_LE(r.status, 1) << f;
        const std::set<std::string> left = list_dir(dir.path());
        EXPECT_TRUE(left.empty() || left == std::set<std::string>{"out.png"})
            << f << ": files left behind";
        if (r.status == 0) {
            EXPECT_TRUE(fuzz::png_is_whole(read_file(out))) << f;
        }
        std::remove(out.c_str());
    }
}

}  // namespace
