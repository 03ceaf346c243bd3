// pic2tool's command line: help, version, usage errors and their status.
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

TEST(Pic2toolCli, HelpAndVersionSucceedOnStandardOutput) {
    // Only the first element names its type: nested braces give nothing to deduce from, so {"-h"}
    // takes the type found there. "decode --help" must succeed although no file is given, so help
    // comes before the check for missing operands.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"decode", "--help"}}) {
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_NE(r.out.find("Usage: pic2tool COMMAND"), std::string::npos);
        // The two leading spaces and the trailing one match a command's own entry in the help, so
        // a mention of the word in running text is not enough.
        for (const char* cmd : {"info", "decode", "encode", "recode", "append", "verify"})
            EXPECT_NE(r.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
        EXPECT_EQ(r.err, "");
    }
    const RunResult v = tool({"--version"});
    EXPECT_EQ(v.status, 0);
    // With position 0, rfind can match only at the start, which makes this a prefix test; the
    // version number that follows is left open.
    EXPECT_EQ(v.out.rfind("pic2tool (glimcon) ", 0), 0u) << v.out;
}

TEST(Pic2toolCli, UsageErrorsExitWithStatusTwoAndTouchNothing) {
    ScratchDir dir;
    // in.ppm is no PIC2 file, yet decode, recode, append and verify on it must end with status 2
    // as well: the command line is judged before the input is read.
    write_file(dir / "in.ppm", ppm(1, 1, {1, 2, 3}));
    const std::string in = dir / "in.ppm";
    const std::string out = dir / "out.p2";
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Several cases are near misses: "24x" begins with a valid depth, "1,40000" has the right
    // shape but too large a number, and "\xff\xfe" is not valid UTF-8. The first case runs the
    // tool with no arguments at all.
    const std::vector<Case> cases = {
        {{}, "no command given"},
        {{"convert", in}, "unknown command 'convert'"},
        {{"info"}, "no file given"},
        {{"verify"}, "no file given"},
        {{"info", "--bogus", in}, "unrecognized option '--bogus'"},
        {{"encode", "-x", in, "-o", out}, "invalid option -- 'x'"},
        {{"encode", in}, "no output given"},
        {{"encode", in, "-o"}, "requires an argument"},
        {{"encode", in, in, "-o", out}, "exactly one"},
        {{"encode", in, "-o", out, "--depth", "16"}, "--depth must be 15 or 24"},
        {{"encode", in, "-o", out, "--depth=24x"}, "--depth must be 15 or 24"},
        {{"encode", in, "-o", out, "--codec", "P2XX"}, "unknown codec 'P2XX'"},
        {{"encode", in, "-o", out, "--author", "\xff\xfe"}, "cannot be written in Shift_JIS"},
        {{"info", "--json=yes", in}, "doesn't allow an argument"},
        // An abbreviation must name one option: --saver or --strip?
        {{"encode", in, "-o", out, "--s", "x"}, "option '--s' is ambiguous"},
        {{"decode", in, "-o", dir / "out.gif"}, "cannot tell the format"},
        {{"decode", in, "-o", out, "--format", "gif"}, "unknown format 'gif'"},
        {{"recode", in, "-o", out}, "no codec given"},
        {{"append", in, in}, "no position given"},
        {{"append", in, in, "--at", "3"}, "--at must be X,Y"},
        {{"append", in, in, "--at", "1,40000"}, "--at must be X,Y"},
        {{"append", in, in, "--at", "1,2", "--user-word", "-1"}, "--user-word"},
        {{"append", "-", in, "--at", "1,2"}, "cannot be '-'"},
        {{"decode", in, "-o", dir / "out.png", "--max-pixels", "0"},
         "--max-pixels must be a number from 1"},
        {{"verify", in, "--max-pixels", "many"}, "--max-pixels must be a number from 1"},
        {{"encode", in, "-o", out, "--max-pixels=-5"}, "--max-pixels must be a number from 1"},
    };
    for (const Case& c : cases) {
        const RunResult r = tool(c.args);
        std::string line;
        for (const std::string& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("pic2tool: ", 0), 0u) << line << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << line << "\n" << r.err;
        EXPECT_NE(r.err.find("Try 'pic2tool --help'"), std::string::npos) << line;
        // Errors go to standard error alone, so a pipe behind a mistyped command receives nothing.
        EXPECT_EQ(r.out, "") << line;
    }
    // Checked once after all the cases: an output or temporary file that one of them left in this
    // folder would show up as an extra name.
    EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{"in.ppm"});
}

TEST(Pic2toolCli, OptionsMayStandAnywhereAndDoubleDashEndsThem) {
    ScratchDir dir;
    write_file(dir / "-in.ppm", ppm(2, 1, {8, 16, 24, 32, 40, 48}));
    // "-o" before the input, the value joined to the option, an unambiguous
    // abbreviation, "--" before a file name that starts with a dash, and
    // standard output as "-"; options after the files too, even where
    // POSIXLY_CORRECT would stop at the first file.
    for (const char* posix : {kUnset, "1"}) {
        // This compares pointers, so kUnset is recognised by its address and not by its text.
        SCOPED_TRACE(posix == kUnset ? "GNU" : "POSIXLY_CORRECT");
        RunOptions opt;
        opt.env = {{"POSIXLY_CORRECT", posix}};
        // The codec is in lower case here and in capitals elsewhere, so its name is matched
        // without regard to case. "--dep" can only mean --depth, unlike the ambiguous "--s" in the
        // usage errors.
        const RunResult enc = tool(
            {"encode", "-o" + (dir / "a.p2"), "--codec=p2bm", "--dep", "24", "--", dir / "-in.ppm"},
            opt);
        // A failed ASSERT leaves the whole test, not just this round: the decode below needs a.p2,
        // and the second environment would not be tried.
        ASSERT_EQ(enc.status, 0) << enc.err;
        // "-" has no extension to tell the format from, so --format has to name it.
        const RunResult dec = tool({"decode", dir / "a.p2", "--format", "ppm", "-o", "-"}, opt);
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_EQ(dec.out, read_text(dir / "-in.ppm"));
    }
}

TEST(Pic2toolCli, EncodeDefaultsToP2ssAtDepth24WithTheUserAsAuthor) {
    ScratchDir dir;
    write_file(dir / "in.ppm", ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    RunOptions opt;
    // A UTF-8 name is stored in Shift_JIS and so shown as given.
    opt.env = {{"PIC2_USER", "somebody 山田"}};
    // No --codec, --depth or --author: the values the tool picks for these three are what the
    // checks below look at.
    ASSERT_EQ(tool({"encode", dir / "in.ppm", "-o", dir / "a.p2"}, opt).status, 0);
    // Run without opt, so the author shown has to come from the file and not from PIC2_USER.
    const RunResult info = tool({"info", "--json", dir / "a.p2"});
    for (const char* want : {"\"depth\": 24", "\"tag\": \"P2SS\"", "\"author\": \"somebody 山田\"",
                             "\"x\": 0, \"y\": 0, \"width\": 2, \"height\": 1"})
        EXPECT_NE(info.out.find(want), std::string::npos) << want << "\n" << info.out;
    const RunResult dec = tool({"decode", dir / "a.p2", "-o", "-", "--format", "ppm"});
    // The samples 1 to 6 lie within the low three bits, which depth 15, with five bits per colour,
    // could not keep. Equal bytes therefore confirm depth 24 a second time.
    EXPECT_EQ(dec.out, read_text(dir / "in.ppm"));
}

// The library stamps the time at close; SOURCE_DATE_EPOCH fixes it for every
// command that writes, so that two runs give the same bytes.
TEST(Pic2toolCli, SourceDateEpochGivesTheSameBytesEveryRun) {
    ScratchDir dir;
    write_file(dir / "in.ppm", ppm(2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    write_file(dir / "more.ppm", ppm(1, 1, {200, 100, 50}));
    RunOptions opt;
    opt.env = {{"SOURCE_DATE_EPOCH", "1234567890"}};
    std::string first[2];
    // The second round writes over the files of the first. By then b.p2 already holds an appended
    // block, so recode has to replace the file and not add to it, or the bytes would differ.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(tool({"encode", dir / "in.ppm", "-o", dir / "a.p2"}, opt).status, 0);
        ASSERT_EQ(tool({"recode", dir / "a.p2", "-o", dir / "b.p2", "--codec", "P2SF"}, opt).status,
                  0);
        ASSERT_EQ(tool({"append", dir / "b.p2", dir / "more.ppm", "--at", "2,0"}, opt).status, 0);
        // Read after append, b.p2 stands for both recode and append, while a.p2 stands for encode.
        const std::string files[2] = {read_text(dir / "a.p2"), read_text(dir / "b.p2")};
        for (int i = 0; i < 2; ++i) {
            // This is offset 102 plus 4 bytes. substr throws when its start lies past the end, so
            // a file that is too short has to stop the test first.
            ASSERT_GE(files[i].size(), 106u);
            // The time is stored as four bytes, highest first: 1234567890 is 0x499602D2.
            EXPECT_EQ(files[i].substr(102, 4), "\x49\x96\x02\xd2") << i;  // 1234567890
            if (round == 0)
                first[i] = files[i];
            else
                EXPECT_TRUE(files[i] == first[i]) << i;
        }
    }
}

// Texts fill their fields (18 bytes of author, 30 of text line) to the
// last byte, and only what is longer is cut, never inside a character.
TEST(Pic2toolCli, HeaderTextsFillTheirFieldsAndLongerOnesAreCut) {
    ScratchDir dir;
    write_file(dir / "in.ppm", ppm(1, 1, {1, 2, 3}));
    // The letters a to r make 18 bytes; ten digits and a to t make 30. The "s" or "u" added in the
    // cases is the one byte too many.
    const std::string a18 = "abcdefghijklmnopqr", t30 = "0123456789abcdefghijklmnopqrst";
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::string env;
        const char* field;
        std::string stored;
        // Whether standard error must mention the cut. A long --author or --text-line is reported,
        // a long PIC2_USER is cut silently.
        bool noted;
    };
    // The character across the end takes two bytes in Shift_JIS: 17 + 2 = 19 is over 18, so it is
    // dropped whole and 17 bytes remain.
    const std::vector<Case> cases = {
        {"author of 18 bytes", {"--author", a18}, "", "author", a18, false},
        {"author of 19 bytes", {"--author", a18 + "s"}, "", "author", a18, true},
        {"a character across the end",
         {"--author", a18.substr(0, 17) + "作"},
         "",
         "author",
         a18.substr(0, 17),
         true},
        {"PIC2_USER of 18 bytes", {}, "PIC2_USER=" + a18, "author", a18, false},
        {"PIC2_USER of 19 bytes", {}, "PIC2_USER=" + a18 + "s", "author", a18, false},
        // As glimcon stores it: Shift_JIS has no code for the emoji.
        {"PIC2_USER with a character Shift_JIS lacks",
         {},
         "PIC2_USER=ab\U0001F600c",
         "author",
         "ab?c",
         false},
        {"text line of 30 bytes", {"--text-line", t30}, "", "text_line", t30, false},
        {"text line of 31 bytes", {"--text-line", t30 + "u"}, "", "text_line", t30, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode", dir / "in.ppm", "-o", dir / "a.p2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOptions opt;
        // env has the form NAME=value and is split at the first '='; an empty one adds no
        // variable.
        if (!c.env.empty())
            opt.env = {{c.env.substr(0, c.env.find('=')), c.env.substr(c.env.find('=') + 1)}};
        const RunResult r = tool(args, opt);
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        // Both sides are bools, so a note where nothing was due fails just like a missing one.
        EXPECT_EQ(r.err.find("cut to") != std::string::npos, c.noted) << c.what << ": " << r.err;
        const RunResult info = tool({"info", "--json", dir / "a.p2"});
        // The closing quote is part of what is searched for; without it, a stored text longer than
        // expected would still match by its beginning.
        std::string member = "\"";
        member.append(c.field).append("\": \"").append(c.stored).append("\"");
        EXPECT_NE(info.out.find(member), std::string::npos) << c.what << ": " << info.out;
    }
    // append takes its --author the same way.
    ASSERT_EQ(tool({"append", dir / "a.p2", dir / "in.ppm", "--at", "1,0", "--author", a18}).status,
              0);
    // a.p2 comes from the last case, which was encoded without --author, so a18 has to come from
    // append.
    EXPECT_NE(tool({"info", "--json", dir / "a.p2"}).out.find("\"author\": \"" + a18 + "\""),
              std::string::npos);
}

TEST(Pic2toolCli, StandardInputAndOutputCarryPic2Files) {
    ScratchDir dir;
    write_file(dir / "in.ppm", ppm(3, 1, {9, 8, 7, 6, 5, 4, 3, 2, 1}));
    RunResult enc = tool({"encode", "-", "-o", "-", "--codec", "P2SF"}, stdin_from(dir / "in.ppm"));
    ASSERT_EQ(enc.status, 0) << enc.err;
    write_file(dir / "piped.p2", enc.out);
    const RunResult info = tool({"info", "--json", dir / "piped.p2"});
    // The header names the file after standard input.
    EXPECT_NE(info.out.find("\"file_name\": \"stdin\""), std::string::npos) << info.out;
    // verify calls its input "-", as on the command line, whereas the header written by encode
    // says "stdin".
    const RunResult v = tool({"verify", "-"}, stdin_from(dir / "piped.p2"));
    EXPECT_EQ(v.out, "-: ok\n");
    const RunResult rec =
        tool({"recode", "-", "-o", "-", "--codec", "P2SS"}, stdin_from(dir / "piped.p2"));
    ASSERT_EQ(rec.status, 0) << rec.err;
    write_file(dir / "re.p2", rec.out);
    const RunResult dec =
        tool({"decode", "-", "-o", "-", "--format", "ppm"}, stdin_from(dir / "re.p2"));
    // The picture has gone from PPM to P2SF to P2SS and back through pipes; equal bytes show that
    // no step lost or added anything.
    EXPECT_EQ(dec.out, read_text(dir / "in.ppm"));
    // Nothing is left in the temporary folder.
    RunOptions tmp = stdin_from(dir / "re.p2");
    mkdir((dir / "tmp").c_str(), 0700);
    tmp.env = {{"TMPDIR", dir / "tmp"}};
    // With TMPDIR pointing to a new, empty folder, whatever the run leaves there is its own.
    EXPECT_EQ(tool({"decode", "-", "-o", "-", "--format", "png"}, tmp).status, 0);
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
}

}  // namespace
