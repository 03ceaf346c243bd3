// pic2tool on many files at once: outputs named from their inputs in one
// folder (-O), clashes refused before anything is written, a failing file
// reported while the rest go on, input dates kept (-p), several files at
// once (-j) with the same results, and a progress line on a terminal only.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <map>

#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// A 111 x 223 raw CG picture (49506 bytes) of pixels from a seed.
std::string cg_picture(uint32_t seed) {
    // 111 x 223 pixels at two bytes each make 49506 bytes. The size matters because the raw format
    // is recognised by its length alone, as the messages expected below show.
    std::string s(49506, '\0');
    for (size_t i = 0; i < s.size(); i += 2) {
        // A linear congruential step in wrapping 32-bit arithmetic, so one seed gives the same
        // picture on every run. It advances on every word, also on those that do not use it.
        seed = seed * 1103515245u + 12345u;
        // Each 300-byte stretch holds 75 words of noise and then 75 words of a ramp, so a picture
        // has both irregular and regular data. At i = 150 the word is 450, at i = 152 it is 456.
        const uint16_t w = uint16_t(i % 300 < 150 ? seed >> 16 : i * 3);
        // High byte first: the word 450 (0x01C2) is stored as 01 C2.
        s[i] = char(w >> 8);
        s[i + 1] = char(w);
    }
    return s;
}

// Makes the parent folders of `path`, outermost first, and leaves the last component alone:
// "cg/CG01.BIN" makes "cg" only. The search starts at index 1 so that the leading slash of an
// absolute path does not give an empty name. The result of mkdir is ignored, since a folder is
// often there already from an earlier input.
void make_dirs_for(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
}

// Input files of a case, by kind: "cg" a raw CG picture (the seed from the
// name), "bad" 1000 bytes, "p2" a small PIC2 file.
void make_input(const ScratchDir& dir, const std::string& name, const std::string& kind) {
    const std::string path = dir / name;
    make_dirs_for(path);
    uint32_t seed = 0;
    // Hashes the name, so a file's pixels and times depend on its name alone. Inputs with
    // different names thus get different contents, and an output made from the wrong input shows
    // up in the comparisons.
    for (const char c : name) seed = seed * 31 + uint8_t(c);
    if (kind == "cg") {
        write_file(path, cg_picture(seed));
    } else if (kind == "bad") {
        // 1000 bytes is neither a size in the raw CG table nor a PIC2 file, so this kind fails
        // both with and without --from cg.
        write_file(path, std::string(1000, 'x'));
    } else {
        Fixture f;
        f.author = "someone";
        // The remainder keeps the first argument within 0 to 31 while still letting small PIC2
        // files differ by name.
        f.blocks.push_back({"P2BM", 0, 0, 3, 1, -1, {word15(seed % 32, 1, 2), 0, word15(3, 4, 5)}});
        // A failed ASSERT leaves only this helper, not the test that called it; the file then
        // keeps its current times.
        ASSERT_TRUE(write_fixture(path, f));
    }
    // Distinct old times, nanoseconds included, for --preserve to keep.
    const timespec t[2] = {{1000000000 + long(seed % 1000), 123456789},
                           {1100000000 + long(seed % 1000), 987654321}};
    // Has to come after the write, which would set the modification time to now. Both times share
    // the offset seed % 1000, so the access time is exactly 100000000 seconds before the
    // modification time; the --preserve check relies on that distance.
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Replaces every occurrence from left to right. The search goes on behind the inserted text, so a
// `to` that contains `from` is not replaced again. `from` must not be empty: an empty string is
// found at every position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The header's time is new at every write; the rest must match.
std::string without_time(std::string bytes) {
    // Only files that start with the PIC2 magic are touched, and only bytes 102 to 105; PNG and
    // PPM outputs are compared in full.
    if (bytes.size() > 106 && bytes.substr(0, 4) == "P2DT")
        for (size_t i = 102; i < 106; ++i) bytes[i] = 0;
    return bytes;
}

// One file expected in the output folder. An empty `input` marks a file that was there before the
// run: it must be listed, but it is not compared with a single-file run.
struct Output {
    std::string path;   // relative to the case's folder
    std::string input;  // made from this input on its own
};

// One row of the batch table: the files to make, the command line run in their folder, and what
// must be left afterwards. `err` is the whole of standard error, except that BADERR in it stands
// for text the test obtains from a separate run.
struct BatchCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> inputs;  // name, kind
    std::vector<std::string> args;
    int status;
    std::vector<Output> outputs;  // everything in the output folder
    std::string out_dir;          // the folder they are in
    std::string err;
};

// The single-file command that makes the same output as the batch.
std::vector<std::string> single_args(const std::vector<std::string>& batch, const Output& o,
                                     const std::string& target) {
    // Keeps the command and the options that shape the contents, drops what belongs to the batch,
    // and adds one input and one target. For CG02.BIN, "decode --from=cg --output-dir new/deep/
    // cg/CG01.BIN CG02.BIN" becomes "decode --from=cg CG02.BIN -o ref/CG02.png".
    std::vector<std::string> a;
    for (size_t i = 0; i < batch.size(); ++i) {
        const std::string& x = batch[i];
        // These options take a separate value, which the extra ++i skips. Without it the "2" of
        // "-j 2" would be kept as an argument.
        if (x == "-O" || x == "--output-dir" || x == "-j") {
            ++i;
        } else if (x == "-p" || x == "--preserve" || x.find('/') != std::string::npos ||
                   x.find(".BIN") != std::string::npos) {
            // Inputs are told from options by a slash or by ".BIN" in the word. An input in a new
            // case needs one of the two, or it stays in the command beside o.input and the single
            // run gets two inputs.
            continue;
        } else {
            a.push_back(x);
        }
    }
    a.insert(a.end(), {o.input, "-o", target});
    return a;
}

// Runs every row in a folder of its own and checks the exit status, the exact messages and the
// exact set of outputs. Each output is then compared with what a single-file run makes from the
// same input, so no expected picture has to be stored.
TEST(Pic2toolBatch, NamesClashesFailuresAndDates) {
    const std::string cg_message =
        ": 1000 bytes is not the size of a raw CG picture (the converter knows 21 sizes, "
        "from 49506 to 307200 bytes)\n";
    // Status 1 means that some file failed and the others were still written; status 2 means that
    // the command was refused as a whole. Refused rows list no outputs, except where the output
    // folder is the input folder: there the two inputs must still be the only files.
    const std::vector<BatchCase> cases = {
        {"names from the inputs",
         {{"cg/CG01.BIN", "cg"},
          {"cg/noext", "cg"},
          {"cg/two.dots.BIN", "cg"},
          {"cg/X.CG", "cg"},
          {"cg/.hidden", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG01.BIN", "cg/noext", "cg/two.dots.BIN",
          "cg/X.CG", "cg/.hidden"},
         0,
         // As glimcon names them: from the last '.' of the own name on, a
         // leading one included, is the extension.
         {{"out/CG01.png", "cg/CG01.BIN"},
          {"out/noext.png", "cg/noext"},
          {"out/two.dots.png", "cg/two.dots.BIN"},
          {"out/X.png", "cg/X.CG"},
          {"out/.png", "cg/.hidden"}},
         "out",
         ""},
        {"folder made with its parents",
         {{"cg/CG01.BIN", "cg"}, {"CG02.BIN", "cg"}},
         {"decode", "--from=cg", "--output-dir", "new/deep/", "cg/CG01.BIN", "CG02.BIN"},
         0,
         {{"new/deep/CG01.png", "cg/CG01.BIN"}, {"new/deep/CG02.png", "CG02.BIN"}},
         "new/deep",
         ""},
        {"ppm by --format",
         {{"cg/CG01.BIN", "cg"}, {"cg/CG02.BIN", "cg"}},
         {"decode", "--from", "cg", "--format", "ppm", "-O", "out", "cg/CG01.BIN", "cg/CG02.BIN"},
         0,
         {{"out/CG01.ppm", "cg/CG01.BIN"}, {"out/CG02.ppm", "cg/CG02.BIN"}},
         "out",
         ""},
        {"encode",
         {{"cg/CG01.BIN", "cg"}, {"cg/CG02.BIN", "cg"}},
         {"encode", "--from", "cg", "--codec", "P2SF", "-O", "out", "cg/CG01.BIN", "cg/CG02.BIN"},
         0,
         {{"out/CG01.p2", "cg/CG01.BIN"}, {"out/CG02.p2", "cg/CG02.BIN"}},
         "out",
         ""},
        {"recode and decode of PIC2 files",
         {{"p2/a.p2", "p2"}, {"p2/b.p2", "p2"}},
         {"recode", "--codec", "P2SS", "-O", "out", "p2/a.p2", "p2/b.p2"},
         0,
         {{"out/a.p2", "p2/a.p2"}, {"out/b.p2", "p2/b.p2"}},
         "out",
         ""},
        {"a failing file in the middle",
         {{"cg/CG01.BIN", "cg"}, {"cg/bad.BIN", "bad"}, {"cg/CG02.BIN", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG01.BIN", "cg/bad.BIN", "cg/CG02.BIN"},
         1,
         {{"out/CG01.png", "cg/CG01.BIN"}, {"out/CG02.png", "cg/CG02.BIN"}},
         "out",
         "pic2tool: cg/bad.BIN" + cg_message},
        {"a missing file and a damaged PIC2 file",
         {{"p2/a.p2", "p2"}, {"p2/bad.p2", "bad"}, {"p2/b.p2", "p2"}},
         {"decode", "-O", "out", "p2/a.p2", "p2/missing.p2", "p2/bad.p2", "p2/b.p2"},
         1,
         {{"out/a.png", "p2/a.p2"}, {"out/b.png", "p2/b.p2"}},
         "out",
         "pic2tool: p2/missing.p2: No such file or directory\n"
         "pic2tool: p2/bad.p2: BADERR\n"},
        {"two inputs of one name",
         {{"cg/CG01.BIN", "cg"}, {"other/CG01.BIN", "cg"}, {"cg/CG02.BIN", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG02.BIN", "cg/CG01.BIN", "other/CG01.BIN"},
         2,
         {},
         "out",
         "pic2tool: out/CG01.png: would be written from both cg/CG01.BIN and other/CG01.BIN\n"},
        {"names that differ in the extension only",
         {{"cg/CG01.BIN", "cg"}, {"cg/CG01.bin", "cg"}, {"cg/CG02", "cg"}, {"cg/CG02.x", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG01.BIN", "cg/CG01.bin", "cg/CG02",
          "cg/CG02.x"},
         2,
         {},
         "out",
         "pic2tool: out/CG01.png: would be written from both cg/CG01.BIN and cg/CG01.bin\n"
         "pic2tool: out/CG02.png: would be written from both cg/CG02 and cg/CG02.x\n"},
        {"one input twice",
         {{"cg/CG01.BIN", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG01.BIN", "cg/CG01.BIN"},
         2,
         {},
         "out",
         "pic2tool: out/CG01.png: would be written from both cg/CG01.BIN and cg/CG01.BIN\n"},
        {"an output that is an input",
         {{"p2/a.p2", "p2"}, {"p2/b.p2", "p2"}},
         {"recode", "--codec", "P2SF", "-O", "p2/", "p2/a.p2", "p2/b.p2"},
         2,
         {{"p2/a.p2", ""}, {"p2/b.p2", ""}},
         "p2",
         "pic2tool: p2/a.p2: is the input p2/a.p2 and would be replaced\n"
         "pic2tool: p2/b.p2: is the input p2/b.p2 and would be replaced\n"},
        {"standard input among several",
         {{"cg/CG01.BIN", "cg"}},
         {"decode", "--from", "cg", "-O", "out", "cg/CG01.BIN", "-"},
         2,
         {},
         "out",
         "pic2tool: -: standard input cannot be one of several inputs\n"},
        {"--preserve",
         {{"cg/CG01.BIN", "cg"}, {"cg/CG02.BIN", "cg"}},
         {"decode", "--from", "cg", "-p", "-O", "out", "cg/CG01.BIN", "cg/CG02.BIN"},
         0,
         {{"out/CG01.png", "cg/CG01.BIN"}, {"out/CG02.png", "cg/CG02.BIN"}},
         "out",
         ""},
        {"--preserve on encode",
         {{"cg/CG01.BIN", "cg"}},
         {"encode", "--from", "cg", "--preserve", "-O", "out", "cg/CG01.BIN"},
         0,
         {{"out/CG01.p2", "cg/CG01.BIN"}},
         "out",
         ""},
        {"--preserve on recode",
         {{"p2/a.p2", "p2"}, {"p2/b.p2", "p2"}},
         {"recode", "--codec", "P2BI", "-p", "-j", "2", "-O", "out", "p2/a.p2", "p2/b.p2"},
         0,
         {{"out/a.p2", "p2/a.p2"}, {"out/b.p2", "p2/b.p2"}},
         "out",
         ""},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each row, since rows reuse names such as cg/CG01.BIN and "out".
        ScratchDir dir;
        for (const auto& [name, kind] : c.inputs) make_input(dir, name, kind);
        RunOptions in_dir;
        // The tool runs inside the folder with relative paths, so the expected messages can be
        // written out without the scratch folder's name.
        in_dir.cwd = dir.path();
        const RunResult r = tool(c.args, in_dir);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Decoding the damaged file alone gives the reason text. The part after the file name,
        // line end included, takes the place of "BADERR\n", so the row checks that a batch reports
        // the same words as a single run without fixing those words here.
        if (c.err.find("BADERR") != std::string::npos) {
            // The library's own words for a damaged file.
            const RunResult one = tool({"decode", "p2/bad.p2", "-o", "x.png"}, in_dir);
            const std::string prefix = "pic2tool: p2/bad.p2: ";
            // rfind with position 0 tests whether the text starts with the prefix, which the
            // substr below needs to cut at the right place.
            ASSERT_EQ(one.err.rfind(prefix, 0), 0u) << one.err;
            EXPECT_EQ(r.err, replace_all(c.err, "BADERR\n", one.err.substr(prefix.size())));
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        std::set<std::string> expected;
        for (const Output& o : c.outputs) expected.insert(o.path.substr(o.path.rfind('/') + 1));
        // Comparing the whole listing, not just looking for the expected names, also catches
        // partial outputs and temporary files left in the folder.
        EXPECT_EQ(list_dir(dir / c.out_dir), expected);
        // A refused command must not even have made the output folder, so the clash checks have to
        // run before the folder is created.
        if (c.status == 2 && c.outputs.empty()) {
            EXPECT_FALSE(exists(dir / c.out_dir));
        }
        // The option has two spellings, and the rows use both.
        const bool preserve = std::find(c.args.begin(), c.args.end(), "-p") != c.args.end() ||
                              std::find(c.args.begin(), c.args.end(), "--preserve") != c.args.end();
        for (const Output& o : c.outputs) {
            if (o.input.empty()) continue;
            SCOPED_TRACE(o.path);
            // Before anything reads the output, which could move its access time.
            struct stat out {};
            ASSERT_EQ(stat((dir / o.path).c_str(), &out), 0);
            const std::string ext = o.path.substr(o.path.rfind('.'));
            // The reference keeps the output's own file name, extension included, but goes to a
            // folder apart so that it does not replace the file under test.
            const std::string ref = "ref/" + o.path.substr(o.path.rfind('/') + 1);
            make_dirs_for(dir / ref);
            const RunResult single = tool(single_args(c.args, o, ref), in_dir);
            ASSERT_EQ(single.status, 0) << single.err;
            // EXPECT_TRUE on a comparison keeps a mismatch from printing whole binary files, which
            // EXPECT_EQ would do.
            EXPECT_TRUE(without_time(read_text(dir / o.path)) ==
                        without_time(read_text(dir / ref)));
            struct stat in {};
            // Only the modification time of the input is usable here: the runs above have read the
            // file, which may have moved its access time. The original access time is worked out
            // from the modification time instead: 1100000007 less 100000000 gives 1000000007.
            ASSERT_EQ(stat((dir / o.input).c_str(), &in), 0);
            if (preserve) {
                EXPECT_EQ(out.st_mtim.tv_sec, in.st_mtim.tv_sec);
                EXPECT_EQ(out.st_mtim.tv_nsec, in.st_mtim.tv_nsec);
                // The access time the input had before the run read it.
                EXPECT_EQ(out.st_atim.tv_sec, in.st_mtim.tv_sec - 100000000);
                // The nanoseconds make_input gave the access time. They differ from those of the
                // modification time, so swapping the two times would be noticed.
                EXPECT_EQ(out.st_atim.tv_nsec, 123456789);
            } else {
                // Input times lie near 1100000000, so an output dated by the clock is far more
                // than 100000000 seconds newer, while a copied date would fail.
                EXPECT_GT(out.st_mtim.tv_sec, in.st_mtim.tv_sec + 100000000);
            }
        }
    }
}

TEST(Pic2toolBatch, UsageErrors) {
    ScratchDir dir;
    make_input(dir, "a.BIN", "cg");
    make_input(dir, "b.BIN", "cg");
    // An ordinary file under the name that one case passes to -O.
    write_file(dir / "file", "x");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Errors in the command line itself end with this hint and status 2. The last case has
    // neither: its command is well formed, and it is the folder that cannot be used.
    const std::string try_help = "Try 'pic2tool --help' for more information.\n";
    // The recode case names an a.p2 that does not exist, so its expected message also shows that
    // the -j value is checked before the input is opened.
    const std::vector<Case> cases = {
        {{"decode", "--from", "cg", "a.BIN", "b.BIN", "-o", "x.png"},
         2,
         "pic2tool: decode: give exactly one input with -o, or several with -O DIR\n" + try_help},
        {{"decode", "--from", "cg", "a.BIN", "b.BIN"},
         2,
         "pic2tool: decode: give exactly one input with -o, or several with -O DIR\n" + try_help},
        {{"decode", "--from", "cg", "-o", "x.png", "-O", "out", "a.BIN"},
         2,
         "pic2tool: decode: -o and -O cannot go together\n" + try_help},
        {{"encode", "--from", "cg", "-j", "0", "-O", "out", "a.BIN"},
         2,
         "pic2tool: -j must be a number from 1 to 64\n" + try_help},
        {{"recode", "--codec", "P2SS", "-j", "x", "-O", "out", "a.p2"},
         2,
         "pic2tool: -j must be a number from 1 to 64\n" + try_help},
        {{"decode", "--from", "cg", "-O", "file", "a.BIN", "b.BIN"},
         1,
         "pic2tool: file: cannot be the output folder: not a folder\n"},
    };
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
        const RunResult r = tool(c.args, in_dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // None of the commands may write anything, which is also what lets all cases share one
        // folder.
        EXPECT_EQ(list_dir(dir.path()), (std::set<std::string>{"a.BIN", "b.BIN", "file"}));
    }
}

// -p without -O: the one output gets its input's times; standard output
// has none to get.
TEST(Pic2toolBatch, PreserveForASingleFile) {
    ScratchDir dir;
    make_input(dir, "a.BIN", "cg");
    make_input(dir, "b.p2", "p2");
    struct stat in {};
    ASSERT_EQ(stat((dir / "a.BIN").c_str(), &in), 0);
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    // Each command must end in input, -o, output: the loop finds the input third from the end and
    // the output last.
    const std::vector<std::vector<std::string>> runs = {
        {"decode", "--from", "cg", "-p", "a.BIN", "-o", "a.png"},
        {"encode", "--preserve", "--from", "cg", "a.BIN", "-o", "a.p2"},
        {"recode", "-p", "--codec", "P2SF", "b.p2", "-o", "c.p2"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        const RunResult r = tool(args, in_dir);
        ASSERT_EQ(r.status, 0) << r.err;
        struct stat from {
        }, out{};
        ASSERT_EQ(stat((dir / args[args.size() - 3]).c_str(), &from), 0);
        ASSERT_EQ(stat((dir / args.back()).c_str(), &out), 0);
        // Only modification times are compared. a.BIN is read by two of the runs, so its access
        // time need not be the one it started with.
        EXPECT_EQ(out.st_mtim.tv_sec, from.st_mtim.tv_sec);
        EXPECT_EQ(out.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    }
    const RunResult piped =
        tool({"decode", "--from", "cg", "-p", "a.BIN", "-o", "-", "--format", "ppm"}, in_dir);
    EXPECT_EQ(piped.status, 0) << piped.err;
    // The header "P6\n111 223\n255\n" is 3 + 8 + 4 = 15 bytes, followed by three bytes for each
    // pixel.
    EXPECT_EQ(piped.out.size(), 15u + 111 * 223 * 3);
}

// Four files at once make the very files one at a time makes, and the
// messages come in the inputs' order, one line per failing file.
TEST(Pic2toolBatch, ParallelRunsGiveTheSameFilesAndMessages) {
    ScratchDir dir;
    std::vector<std::string> inputs;
    for (int i = 0; i < 14; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "cg/CG%02d.BIN", i);
        // Files 3 and 9 fail, which leaves 12 of the 14 to be written.
        make_input(dir, name, i == 3 || i == 9 ? "bad" : "cg");
        inputs.push_back(name);
    }
    // The missing file goes between CG05 and CG06, so the messages in input order are CG03, none,
    // CG09. A tool that reported missing files first, or failures as they finish, could give
    // another order.
    inputs.insert(inputs.begin() + 6, "cg/none.BIN");
    RunOptions in_dir;
    in_dir.cwd = dir.path();
    std::map<std::string, RunResult> runs;
    // One job is the reference; 16 is more than the 15 inputs. Each run has its own output folder,
    // so no run sees the files of another.
    for (const std::string jobs : {"1", "4", "16"}) {
        std::vector<std::string> args = {"decode", "--from", "cg", "-p",
                                         "-j",     jobs,     "-O", "out" + jobs};
        args.insert(args.end(), inputs.begin(), inputs.end());
        runs[jobs] = tool(args, in_dir);
        EXPECT_EQ(runs[jobs].status, 1) << jobs;
    }
    const std::string message =
        " bytes is not the size of a raw CG picture (the converter knows 21 sizes, from 49506 to "
        "307200 bytes)\n";
    EXPECT_EQ(runs["1"].err, "pic2tool: cg/CG03.BIN: 1000" + message +
                                 "pic2tool: cg/none.BIN: No such file or directory\n"
                                 "pic2tool: cg/CG09.BIN: 1000" +
                                 message);
    const std::set<std::string> names = list_dir(dir / "out1");
    EXPECT_EQ(names.size(), 12u);
    for (const std::string jobs : {"4", "16"}) {
        SCOPED_TRACE(jobs);
        EXPECT_EQ(runs[jobs].err, runs["1"].err);
        EXPECT_EQ(list_dir(dir / ("out" + jobs)), names);
        for (const std::string& n : names) {
            EXPECT_TRUE(read_text(dir / ("out1/" + n)) == read_text(dir / ("out" + jobs + "/" + n)))
                << n;
            struct stat a {
            }, b{};
            stat((dir / ("out1/" + n)).c_str(), &a);
            stat((dir / ("out" + jobs + "/" + n)).c_str(), &b);
            // Equal times can be expected from separate runs only because -p copies them from the
            // same input.
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
        }
    }
}

// Runs the tool with standard error on a terminal of `columns` columns;
// everything the terminal got, in order.
RunResult run_on_terminal(const std::vector<std::string>& args, const std::string& cwd,
                          unsigned short columns) {
    // Starts the tool on the far side of a pseudo-terminal and collects from the near side until
    // the tool has closed its end. The output comes back in `err`; `status` is set only when the
    // child exits normally.
    RunResult r;
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    // grantpt and unlockpt have to come before the slave side is opened, which the child does
    // below.
    grantpt(master);
    unlockpt(master);
    const std::string slave_name = ptsname(master);
    const winsize ws{24, columns, 0, 0};
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session detaches the child from the terminal the tests were started from.
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        // The width is set before execv, so the tool finds it in place from its first line of
        // output.
        ioctl(slave, TIOCSWINSZ, &ws);
        const int null = open("/dev/null", O_RDWR);
        // Input and plain output go to /dev/null, so standard error is the only stream on the
        // terminal and the only one that can reach `err`.
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        // _exit, not exit: the forked copy must not run the test program's exit handlers or flush
        // its buffers a second time.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> all = {tool_path()};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of `all`, so they are gathered only after its last
        // insertion, which could move them.
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    // The parent never opens the slave side, so the read fails once the child's last copy is
    // closed. Reading before waitpid matters: a child that filled the terminal's buffer would
    // otherwise block and never exit. Twenty seconds without output also end the loop.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0) break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child's side is closed
        r.err.append(buf, size_t(n));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    return r;
}

TEST(Pic2toolBatch, ProgressLineOnATerminalOnly) {
    ScratchDir dir;
    // The output folder stands at index 4, where it is replaced for the second run.
    std::vector<std::string> args = {"decode", "--from", "cg", "-O", "out"};
    for (int i = 1; i <= 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "cg/CG%03d.BIN", i);
        make_input(dir, name, i == 5 ? "bad" : "cg");
        args.push_back(name);
    }
    const RunResult term = run_on_terminal(args, dir.path(), 80);
    EXPECT_EQ(term.status, 1);
    // A terminal turns LF into CR LF.
    const std::string& e = term.err;
    for (int i = 1; i <= 10; ++i) {
        char line[64];
        // The counter is padded to the width of the total: "[ 1/10]" up to "[10/10]". The failing
        // fifth file gets its progress line too.
        std::snprintf(line, sizeof line, "\r[%2d/10] cg/CG%03d.BIN", i, i);
        EXPECT_NE(e.find(line), std::string::npos) << line << " in " << e;
    }
    // The failure stands on a line of its own: the progress line is blanked first.
    const std::string blank = "\r" + std::string(20, ' ') + "\r";
    const std::string failure = "pic2tool: cg/CG005.BIN: 1000 bytes is not the size";
    const size_t at = e.find(failure);
    ASSERT_NE(at, std::string::npos) << e;
    // The blank is as wide as the line it wipes: "[ 5/10] cg/CG005.BIN" is 7 + 1 + 12 = 20
    // columns. The return after the spaces puts the message at the start of the line.
    EXPECT_EQ(e.substr(at - blank.size(), blank.size()), blank);
    // The end leaves a blank line behind, and nothing after it.
    ASSERT_GE(e.size(), blank.size());
    EXPECT_EQ(e.substr(e.size() - blank.size()), blank);
    // Ten inputs less the bad fifth one.
    EXPECT_EQ(list_dir(dir / "out").size(), 9u);

    // Not a terminal: only the failure.
    args[4] = "out2";
    const RunResult plain = tool(args, [&] {
        RunOptions o;
        o.cwd = dir.path();
        return o;
    }());
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err.find('['), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    // The message comes first in the output, with no progress text or blanking ahead of it.
    EXPECT_EQ(plain.err.rfind(failure, 0), 0u) << plain.err;

    // One file on a terminal: no progress line.
    const RunResult one =
        run_on_terminal({"decode", "--from", "cg", "-O", "out3", "cg/CG001.BIN"}, dir.path(), 80);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");

    // A name longer than the terminal is cut to fit its width.
    const std::string long_name = "cg/" + std::string(100, 'n') + ".BIN";
    make_input(dir, long_name, "cg");
    const RunResult narrow = run_on_terminal(
        {"decode", "--from", "cg", "-O", "out4", "cg/CG001.BIN", long_name}, dir.path(), 40);
    EXPECT_EQ(narrow.status, 0);
    // Of the 40 columns "[2/2] cg/" takes nine, so only the start of the 100 letters fits.
    EXPECT_NE(narrow.err.find("\r[2/2] cg/nnnnnnnnnnnnnnnnnnnnnnnnnnnnn"), std::string::npos)
        << narrow.err;
    // The run succeeds, so no error message repeats the full name and a longer row of letters
    // could only come from an uncut progress line.
    EXPECT_EQ(narrow.err.find("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"), std::string::npos) << narrow.err;

    // Wide characters take two columns each: "[2/2] cg/" and five of the
    // ten fill 19 columns, and the blank at the end is as wide.
    std::string wide_name = "cg/";
    for (int i = 0; i < 10; ++i) wide_name += "画";
    wide_name += ".BIN";
    make_input(dir, wide_name, "cg");
    const RunResult wide = run_on_terminal(
        {"decode", "--from", "cg", "-O", "out5", "cg/CG001.BIN", wide_name}, dir.path(), 20);
    EXPECT_EQ(wide.status, 0);
    EXPECT_NE(wide.err.find("\r[2/2] cg/画画画画画"), std::string::npos) << wide.err;
    // A sixth wide character would bring the line to 21 columns on a terminal of 20.
    EXPECT_EQ(wide.err.find("画画画画画画"), std::string::npos) << wide.err;
    const std::string wide_blank = "\r" + std::string(19, ' ') + "\r";
    ASSERT_GE(wide.err.size(), wide_blank.size());
    // The spaces must count columns. The shown text has 14 characters and, in UTF-8, 9 + 5 * 3 =
    // 24 bytes, so blanking by either of those counts would not give 19.
    EXPECT_EQ(wide.err.substr(wide.err.size() - wide_blank.size()), wide_blank);
}

// A batch whose parent alone is killed takes its workers with it: a worker
// still reading its input when the command ends writes nothing afterwards
// and leaves no temporary file.
TEST(Pic2toolBatch, AKilledParentTakesItsWorkersWithIt) {
    ScratchDir dir;
    // A temporary folder of the test's own, passed as TMPDIR below, so whatever appears in it
    // comes from this command.
    mkdir((dir / "tmp").c_str(), 0700);
    write_file(dir / "in.ppm", ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    // The slow input: a pipe whose writer (this test) is there from the start
    // but sends the pixels only after the command has ended.
    ASSERT_EQ(mkfifo((dir / "slow.ppm").c_str(), 0600), 0);
    // Opening the pipe for both reading and writing does not wait for a peer on Linux. The test's
    // own write end keeps the worker from seeing the end of input, and its read end lets the late
    // write succeed with no worker left. O_CLOEXEC keeps the tool from inheriting a write end.
    const int fd = open((dir / "slow.ppm").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string head = "P6\n2 1\n255\n";
    // A complete header for 2 x 1 pixels: a reader gets these 11 bytes and then waits for the six
    // bytes of samples.
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    RunOptions opt;
    opt.env = {{"TMPDIR", dir / "tmp"}};
    // Two jobs, so the worker stuck on the pipe does not hold up the finished picture.
    Child parent(tool_path(),
                 {"encode", "-j", "2", "-O", dir / "out", dir / "in.ppm", dir / "slow.ppm"}, opt);
    ASSERT_TRUE(parent.started());
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        // Both signs are needed: in.p2 shows that the quick input is done, and a file in tmp that
        // the slow one has been started. The wait lasts at most 1000 steps of 10 ms, about ten
        // seconds.
        waiting = exists(dir / "out/in.p2") && !list_dir(dir / "tmp").empty();
        if (!waiting) usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the slow worker never started";
    // SIGKILL cannot be caught, so the parent has no chance to stop its workers or to clean up
    // after them.
    parent.kill(SIGKILL);
    parent.wait();
    // The worker ends without its input: its copy of it goes.
    for (int i = 0; i < 500 && !list_dir(dir / "tmp").empty(); ++i) usleep(10000);
    // Checked before the pixels are sent, so the temporary file must go while the input is still
    // incomplete.
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
    const std::string pixels = "\x10\x20\x30\x40\x50\x60";
    // Exactly the six missing sample bytes: a worker still alive would now have a whole picture
    // and could write its output.
    EXPECT_EQ(write(fd, pixels.data(), pixels.size()), ssize_t(pixels.size()));
    close(fd);
    // A worker that lived on would now finish within a moment.
    usleep(500000);
    // Only the picture finished before the kill remains; any other name here would have been
    // written after the command ended.
    EXPECT_EQ(list_dir(dir / "out"), std::set<std::string>{"in.p2"});
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
}

}  // namespace
