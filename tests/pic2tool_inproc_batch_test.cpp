// A batch's outputs compared by where they land before anything is written:
// names that lead to one file through a link, and names that differ only in
// case in a folder that does not tell case apart (FAT, CIFS), are a clash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/pic2tool_support.h"
#include "tools/batch.h"

namespace {

using namespace pic2tool_test;

TEST(BatchTargets, CaseFoldingMakesOneNameOfEverySpelling) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"CG01.BIN", "cg01.bin", true},
        {"Cg01.Bin", "cG01.bIN", true},
        {"ÄÖÜ.png", "äöü.png", true},      // beyond ASCII
        {"ΣΟΦΊΑ.png", "σοφία.png", true},  // Greek, with an accent
        {"ΌΣΟΣ", "όσος", true},            // final sigma and the other one
        {"ＡＢ.png", "ａｂ.png", true},    // full-width letters
        {"CG01.png", "CG02.png", false},
        {"a\xFF"
         "B",
         "a\xFF"
         "b",
         true},  // a byte that is no UTF-8 stays
        {"a\xFF", "a\xFE", false},
        {"cafe", "café", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(case_folded(c.a) == case_folded(c.b), c.same);
    }
}

// The probe's decision: only the file made, found under the other spelling,
// says that the folder ignores case.
TEST(BatchTargets, TheProbeTrustsOnlyTheFileItMade) {
    ScratchDir dir;
    write_file(dir / "Probe", "x");
    EXPECT_FALSE(names_meet(dir.path(), "Probe", "pROBE"));  // nothing under the other name
    write_file(dir / "pROBE", "another file");
    EXPECT_FALSE(names_meet(dir.path(), "Probe", "pROBE"));
    unlink((dir / "pROBE").c_str());
    // Both spellings reaching one file, as a folder that ignores case does it.
    ASSERT_EQ(symlink("Probe", (dir / "pROBE").c_str()), 0);
    EXPECT_TRUE(names_meet(dir.path(), "Probe", "pROBE"));
    EXPECT_FALSE(names_meet(dir.path(), "missing", "MISSING"));
}

// This machine's temporary folder tells case apart; a folder still to be
// made is judged by the one it will be made in. The probe leaves nothing.
TEST(BatchTargets, ProbingAFolder) {
    ScratchDir dir;
    EXPECT_FALSE(folder_ignores_case(dir.path()));
    EXPECT_FALSE(folder_ignores_case(dir / "new/deep/"));
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

struct PlanCase {
    const char* what;
    std::vector<std::string> inputs;
    std::vector<std::pair<std::string, std::string>> links;  // name, target (symbolic)
    std::vector<std::pair<std::string, std::string>> hard;   // name, existing file
    bool ignores_case;
    std::string error;  // empty: the plan goes through
    int asked = 0;      // times the folder is asked about case: only when names meet
};

TEST(BatchTargets, OutputsThatLandOnOneFileAreAClash) {
    const std::string one_file =
        " (a link, or a name that differs only in case where case is not told apart): it would "
        "be written from both ";
    const PlanCase cases[] = {
        {"a link to another output",
         {"A.p2", "B.p2"},
         {{"out/A.png", "B.png"}},
         {},
         false,
         "out/B.png: is one file with out/A.png" + one_file + "A.p2 and B.p2"},
        {"a link to another output that exists",
         {"A.p2", "B.p2"},
         {{"out/A.png", "B.png"}},
         {{"out/B.png", "out/old"}},
         false,
         "out/B.png: is one file with out/A.png" + one_file + "A.p2 and B.p2"},
        {"a link through another folder",
         {"A.p2", "B.p2"},
         {{"out/A.png", "../out/./B.png"}},
         {},
         false,
         "out/B.png: is one file with out/A.png" + one_file + "A.p2 and B.p2"},
        {"a hard link",
         {"A.p2", "B.p2"},
         {},
         {{"out/A.png", "out/old"}, {"out/B.png", "out/old"}},
         false,
         "out/B.png: is one file with out/A.png" + one_file + "A.p2 and B.p2"},
        {"names in two cases where case counts",
         {"a/CG01.BIN", "b/cg01.BIN"},
         {},
         {},
         false,
         "",
         1},
        {"names in two cases where it does not",
         {"a/CG01.BIN", "b/cg01.BIN"},
         {},
         {},
         true,
         "out/cg01.png: is one file with out/CG01.png" + one_file + "a/CG01.BIN and b/cg01.BIN",
         1},
        {"a link elsewhere", {"A.p2", "B.p2"}, {{"out/A.png", "../A.png"}}, {}, true, ""},
        {"names that differ in more than case",
         {"CG01.BIN", "CG02.BIN", "x/cg03"},
         {},
         {},
         true,
         ""},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        mkdir((dir / "out").c_str(), 0777);
        write_file(dir / "out/old", "an older picture");
        for (const auto& [name, target] : c.links)
            ASSERT_EQ(symlink(target.c_str(), (dir / name).c_str()), 0);
        for (const auto& [name, file] : c.hard)
            ASSERT_EQ(link((dir / file).c_str(), (dir / name).c_str()), 0);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        std::vector<BatchJob> jobs;
        std::vector<std::string> errors;
        int asked = 0;
        const bool ok =
            batch_plan(c.inputs, "out", ".png", jobs, errors, [&](const std::string& folder) {
                ++asked;
                EXPECT_EQ(folder, "out");
                return c.ignores_case;
            });
        ASSERT_EQ(chdir("/"), 0);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(errors,
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
}

// The reproducer as a user meets it: nothing is written, B.png keeps its picture.
TEST(BatchTargets, DecodeRefusesALinkedOutputBeforeWriting) {
    ScratchDir dir;
    Fixture f;
    f.blocks.push_back({"P2BM", 0, 0, 2, 1, -1, {word15(1, 2, 3), word15(4, 5, 6)}});
    ASSERT_TRUE(write_fixture(dir / "A.p2", f));
    ASSERT_TRUE(write_fixture(dir / "B.p2", f));
    mkdir((dir / "out").c_str(), 0777);
    write_file(dir / "out/B.png", "an older picture");
    ASSERT_EQ(symlink("B.png", (dir / "out/A.png").c_str()), 0);
    RunOptions opt;
    opt.cwd = dir.path();
    const RunResult r = tool({"decode", "-O", "out", "A.p2", "B.p2"}, opt);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("out/B.png: is one file with out/A.png"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(dir / "out/B.png"), "an older picture");
}

}  // namespace
