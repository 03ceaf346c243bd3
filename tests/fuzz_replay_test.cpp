// Replays the fuzz harnesses' seed corpora and every saved fuzzer finding
// (fuzz/regressions/HARNESS/*) through the harnesses' own code, so a fixed
// fault that comes back fails the suite.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/harnesses.h"
#include "fuzz/tool_harness.h"
#include "gtest/gtest.h"

namespace {

using Harness = const char* (*)(const uint8_t*, size_t);

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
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
        const std::vector<uint8_t> bytes = fuzz::slurp(f);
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
    char templ[] = "/tmp/glimcon-replay-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    const std::string out = dir + "/out.png";
    const std::vector<std::string> inputs = inputs_of("tool_fuzzer");
    ASSERT_FALSE(inputs.empty()) << "no seeds for tool_fuzzer";
    for (const std::string& f : inputs) {
        const std::string cmd =
            "'" + tool + "' decode '" + f + "' -o '" + out + "' >/dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << f << ": the tool died";
        EXPECT_LE(WEXITSTATUS(status), 1) << f;
        const std::vector<std::string> left = files_in(dir);
        EXPECT_TRUE(left.empty() || (left.size() == 1 && left[0] == out))
            << f << ": files left behind";
        if (WEXITSTATUS(status) == 0) {
            EXPECT_TRUE(fuzz::png_is_whole(fuzz::slurp(out))) << f;
        }
        std::remove(out.c_str());
    }
    rmdir(dir.c_str());
}

}  // namespace
