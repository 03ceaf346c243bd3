// The bash completion script: what it offers on a command line, and that
// it knows every option the help lists and none the tool refuses.
#include <map>
#include <sstream>

#include "tests/support/completion.h"
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// The end of line is the cursor: a trailing space asks for a new word, no space for the rest of
// the last one. File names are offered from cwd, so the caller controls them.
std::set<std::string> complete(const std::string& line, const std::string& cwd) {
    return bash_completions(source_dir() + "/tools/completion/pic2tool.bash", "pic2tool", line,
                            cwd);
}

TEST(Pic2toolCompletion, OffersWhatFitsWhereTheCursorIs) {
    ScratchDir dir;
    mkdir((dir / "sub").c_str(), 0777);
    // The extensions decide who is offered a file: b.BIN goes to both decode and encode, whatever
    // its case, but not to info, and e.txt appears only as an output name.
    for (const char* f : {"a.p2", "b.BIN", "c.png", "d.pgm", "e.txt", "f.pam"})
        write_file(dir / f, "");
    using Set = std::set<std::string>;
    struct Case {
        std::string line;
        Set expected;
    };
    // The sets are compared whole, so an extra offer fails like a missing one. After "--codec="
    // the bare names are expected, because bash by default breaks words at '='. Free values such
    // as an author, and unknown commands, get no offers.
    const std::vector<Case> cases = {
        {"pic2tool ",
         {"info", "decode", "encode", "recode", "append", "verify", "help", "--help", "--version"}},
        {"pic2tool de", {"decode"}},
        {"pic2tool decode --f", {"--format", "--full-range", "--from", "--fsync"}},
        {"pic2tool decode --o", {"--output", "--output-dir"}},
        {"pic2tool encode --codec ", {"P2SS", "P2SF", "P2BM", "P2BI"}},
        {"pic2tool encode --codec P2S", {"P2SS", "P2SF"}},
        {"pic2tool encode --codec=P2B", {"P2BM", "P2BI"}},
        {"pic2tool encode x.png --depth ", {"15", "24"}},
        {"pic2tool decode --from ", {"cg"}},
        {"pic2tool decode --format=", {"png", "ppm"}},
        {"pic2tool decode -O ", {"sub"}},
        {"pic2tool decode --output-dir s", {"sub"}},
        {"pic2tool decode ", {"a.p2", "b.BIN", "sub"}},
        {"pic2tool encode ", {"b.BIN", "c.png", "d.pgm", "f.pam", "sub"}},
        {"pic2tool info ", {"a.p2", "sub"}},
        {"pic2tool decode a.p2 -o ", {"a.p2", "b.BIN", "c.png", "d.pgm", "e.txt", "f.pam", "sub"}},
        {"pic2tool append a.p2 --author ", {}},
        {"pic2tool encode -j ", {}},
        {"pic2tool frobnicate ", {}},
        {"pic2tool verify --", {"--help", "--max-pixels"}},
    };
    for (const Case& c : cases) EXPECT_EQ(complete(c.line, dir.path()), c.expected) << c.line;
}

// Every option the help text lists under a command (and the batch options
// under decode, encode and recode) is offered for it; and every option
// offered is one the tool takes.
TEST(Pic2toolCompletion, KnowsTheOptionsOfEveryCommand) {
    ScratchDir dir;
    const RunResult help = tool({"--help"});
    ASSERT_EQ(help.status, 0);
    std::map<std::string, std::set<std::string>> listed;
    // The section being read, carried from line to line; empty means that options found there
    // belong to no command.
    std::string command;
    std::istringstream in(help.out);
    const std::set<std::string> commands = {"info",   "decode", "encode",
                                            "recode", "append", "verify"};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> tokens;
        for (std::string w; words >> w;) tokens.push_back(w);
        // A command's section starts at its line and runs to the next one.
        if (line.rfind("  ", 0) == 0 && line[2] != ' ' && !tokens.empty() &&
            commands.count(tokens[0]))
            command = tokens[0];
        if (line.rfind("decode, encode and recode", 0) == 0) command = "batch";
        // A blank line or the -h entry ends a section, so general options are not counted for the
        // command above them.
        if (line.empty() || line.rfind("  -h", 0) == 0) command.clear();
        if (command.empty()) continue;
        // Each word is a copy, since the bracket of an optional argument is cut off it: "[-o"
        // becomes "-o".
        for (std::string w : tokens) {
            if (!w.empty() && w[0] == '[') w.erase(0, 1);
            const bool long_name = w.rfind("--", 0) == 0 && w.size() > 2;
            // isalpha needs a value that fits an unsigned char, hence the cast. The size test
            // takes "-o" and "-o," but not a longer word with one dash.
            const bool short_name = w.size() >= 2 && w[0] == '-' && std::isalpha(uint8_t(w[1])) &&
                                    (w.size() == 2 || w[2] == ',');
            // Keeps the bare name: "--depth=15|24]" gives "--depth".
            if (long_name) listed[command].insert(w.substr(0, w.find_first_of(",=[]|")));
            if (short_name) listed[command].insert(w.substr(0, 2));
        }
    }
    // Using [] on a std::map may add an entry but leaves references to others valid, so both
    // lookups can stand in one call.
    for (const char* c : {"decode", "encode", "recode"})
        listed[c].insert(listed["batch"].begin(), listed["batch"].end());
    listed.erase("batch");
    // Without these two checks, a help layout that the loop above no longer understands would give
    // empty sets and a test that passes.
    ASSERT_GE(listed["encode"].size(), 10u) << help.out;
    ASSERT_TRUE(listed["decode"].count("-O")) << help.out;

    for (const char* c : {"info", "decode", "encode", "recode", "append", "verify"}) {
        SCOPED_TRACE(c);
        std::set<std::string> offered = complete(std::string("pic2tool ") + c + " --", dir.path());
        // The second completion, after a single dash, adds the short options.
        for (const std::string& o : complete(std::string("pic2tool ") + c + " -", dir.path()))
            offered.insert(o);
        for (const std::string& o : listed[c])
            EXPECT_TRUE(offered.count(o)) << o << " is in the help but not completed";
        for (const std::string& o : offered) {
            if (o == "--help") continue;
            // An unknown option is refused before anything else is looked at.
            const RunResult r = tool({c, o.size() == 2 ? o : o + "=1"});
            // The run may well fail for another reason, such as a missing file or a bad value.
            // Only the two messages for an unknown option count, the first for long names and the
            // second for short ones.
            EXPECT_EQ(r.err.find("unrecognized option"), std::string::npos) << o << ": " << r.err;
            EXPECT_EQ(r.err.find("invalid option --"), std::string::npos) << o << ": " << r.err;
        }
    }
}

// The manual has an option entry (a .TP paragraph) for every option the
// completion offers, not only a place in the synopsis.
TEST(Pic2toolCompletion, TheManualHasAnEntryForEveryOption) {
    ScratchDir dir;
    std::set<std::string> offered;
    for (const char* c : {"info", "decode", "encode", "recode", "append", "verify"})
        for (const char* dash : {" --", " -"})
            for (const std::string& o : complete(std::string("pic2tool ") + c + dash, dir.path()))
                offered.insert(o);
    // With nothing offered, the loop at the end would check nothing and pass.
    ASSERT_GE(offered.size(), 20u);
    // The words of each entry's tag line, with the roff escapes taken out.
    std::set<std::string> entries;
    std::istringstream man(read_text(source_dir() + "/man/pic2tool.1"));
    bool tag_line = false;
    for (std::string line; std::getline(man, line);) {
        if (tag_line) {
            std::string plain;
            // For example, .BR \-o ", " \-\-output turns into the words .BR, -o and --output, and
            // the first is dropped for lacking a dash. A font escape such as \fB is skipped whole:
            // two characters here and one by the loop.
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
                    plain += '-';
                    ++i;
                } else if (line[i] == '\\' && i + 2 < line.size() && line[i + 1] == 'f') {
                    i += 2;
                } else {
                    plain += line[i] == '"' || line[i] == ',' ? ' ' : line[i];
                }
            }
            std::istringstream words(plain);
            for (std::string w; words >> w;)
                if (w.size() >= 2 && w[0] == '-') entries.insert(w);
        }
        // Set last, so that it tells the next round about the line before it; the match is exact,
        // so .TP with an argument does not count.
        tag_line = line == ".TP";
    }
    for (const std::string& o : offered)
        EXPECT_TRUE(entries.count(o)) << o << " has no entry in man/pic2tool.1";
}

}  // namespace
