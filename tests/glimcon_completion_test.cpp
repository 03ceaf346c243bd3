// glimcon's bash completion: what it offers on a command line, and that it
// knows every option the manual lists.
#include <sstream>

#include "tests/support/completion.h"
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

std::set<std::string> complete(const std::string& line, const std::string& cwd) {
    return bash_completions(source_dir() + "/tools/completion/glimcon.bash", "glimcon", line, cwd);
}

TEST(GlimconCompletion, OffersWhatFitsWhereTheCursorIs) {
    ScratchDir dir;
    mkdir((dir / "out").c_str(), 0777);
    mkdir((dir / "other").c_str(), 0777);
    for (const char* f : {"CG01.BIN", "cg02.bin", "notes.txt", "pic.p2"}) write_file(dir / f, "");
    using Set = std::set<std::string>;
    struct Case {
        std::string line;
        Set expected;
    };
    const std::vector<Case> cases = {
        {"glimcon -", {"-2", "-p", "-P", "-d", "-D", "-c", "-C", "-o"}},
        {"glimcon -p", {"-p"}},
        // The output folder is joined to -o, with its '/'.
        {"glimcon -o", {"-oout/", "-oother/"}},
        {"glimcon -oou", {"-oout/"}},
        {"glimcon -2 -oout/ ", {"CG01.BIN", "cg02.bin", "out", "other"}},
        {"glimcon C", {"CG01.BIN"}},
        // When no raw picture fits, any file does.
        {"glimcon no", {"notes.txt"}},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.line, dir.path()), c.expected) << c.line;
}

// Every option of the manual's OPTIONS section is offered.
TEST(GlimconCompletion, KnowsEveryOptionOfTheManual) {
    ScratchDir dir;
    const std::set<std::string> offered = complete("glimcon -", dir.path());
    std::istringstream man(read_text(source_dir() + "/man/glimcon.1"));
    bool in_options = false, tag_line = false;
    size_t listed = 0;
    for (std::string line; std::getline(man, line);) {
        if (line.rfind(".SH", 0) == 0) in_options = line == ".SH OPTIONS";
        if (in_options && tag_line) {
            for (size_t at = line.find("\\-"); at != std::string::npos && at + 2 < line.size();
                 at = line.find("\\-", at + 2)) {
                const std::string option{'-', line[at + 2]};
                ++listed;
                EXPECT_TRUE(offered.count(option)) << option << " is in the manual, not completed";
            }
        }
        tag_line = line == ".TP";
    }
    EXPECT_GE(listed, 8u);
}

}  // namespace
