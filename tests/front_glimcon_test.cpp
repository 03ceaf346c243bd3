// The glimcon program as a user runs it: command line, output names, the PPM
// export against the reference converter, failures and the console encoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "front/glimcon.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

// A picture of n bytes of varied pixel words, the same for the same seed.
std::string picture(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

// A scratch folder holding the program's working directory, so that what
// the program writes stands apart from the test's own files.
struct RunDir : ScratchDir {
    RunDir() { fs::create_directory(run()); }
    fs::path root() const { return path(); }
    fs::path run() const { return file("run"); }
};

struct Options {
    const char* locale = "C";
    std::string port_trace;                 // GLIMCON_PORT_TRACE, when not empty
    std::optional<rlim_t> file_size_limit;  // bytes a written file may reach
};

Options in_locale(const char* locale) {
    Options o;
    o.locale = locale;
    return o;
}

Options with_trace(const std::string& path) {
    Options o;
    o.port_trace = path;
    return o;
}

Options with_file_limit(rlim_t bytes) {
    Options o;
    o.file_size_limit = bytes;
    return o;
}

// Runs the built glimcon in dir.run() with the given arguments and locale,
// standard input from /dev/null, and no inherited locale or trace settings.
RunResult run_glimcon(const RunDir& dir, const std::vector<std::string>& args, Options opt = {}) {
    RunOptions o;
    o.env = {{"LC_*", kUnset},
             {"LANG*", kUnset},
             {"GLIMCON_PORT_TRACE", kUnset},
             {"PIC2_USER", kUnset},
             {"LC_ALL", opt.locale}};
    if (!opt.port_trace.empty()) o.env.push_back({"GLIMCON_PORT_TRACE", opt.port_trace});
    o.cwd = dir.run().string();
    if (opt.file_size_limit) o.file_size_limit = (long long)*opt.file_size_limit;
    o.timeout_seconds = 120;
    return run_program(GLIMCON_EXE, args, o);
}

// The reference converter: writes each output and returns its console text.
std::string reference_ppm(const RunDir& dir,
                          const std::vector<std::pair<fs::path, fs::path>>& files) {
    std::string cmd = "python3 '" GLIMCON_SOURCE_DIR "/tests/reference/cg_ppm.py'";
    for (const auto& [in, out] : files) cmd += " '" + in.string() + "' '" + out.string() + "'";
    const fs::path console = dir.root() / "reference.txt";
    cmd += " > '" + console.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_text(console);
}

std::string convert_charset(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(text.size() * 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* dst = out.data();
    size_t out_left = out.size();
    EXPECT_NE(iconv(cd, &in, &in_left, &dst, &out_left), size_t(-1));
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

// The usage text as a reader sees it; the program keeps it in Shift_JIS.
const std::string kUsageUtf8 =
    "セガサターン版「Quillmoor」ＣＧコンバータ\n"
    "プログラム : glimcon 開発者一同\n"
    "PIC2 エンコーダ : glimcon 付属の PIC2 ライブラリ\n"
    "                  (PIC2 ローダ／セーバを基にしています)\n"
    "使い方: glimcon [オプション] ファイル\n"
    "\n"
    "\t-2\t\tPIC2フォーマットにコンバートする\n"
    "\t-p\t\tPPMフォーマットにコンバートする\n"
    "\t-d\t\tディスプレイに表示する\n"
    "\t-c\t\tディスプレイに表示したCGをクリアしないで終了する\n"
    "\t-odir\t\tコンバート後のファイルをdirに書き出す\n"
    "\n"
    "\n";

const std::string& usage_sjis() {
    static const std::string text = convert_charset(kUsageUtf8, "CP932", "UTF-8");
    return text;
}

constexpr size_t kSmall = 49506;    // 111 x 223
constexpr size_t kMedium = 153600;  // 320 x 240

std::string small_ppm_console() {
    std::string s = "Imagesize :  111 x  223\n";
    for (int y = 0; y < 223; y += 8) {
        char line[32];
        std::snprintf(line, sizeof line, "line = %3d\r", y);
        s += line;
    }
    return s + "          \r";
}

// --- Usage and the command line ---------------------------------------------

TEST(GlimconUsage, ShiftJisBytesInTheCLocale) {
    RunDir dir;
    const RunResult r = run_glimcon(dir, {"-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_sjis());
    EXPECT_EQ(r.err, "");
    // The Shift_JIS form really differs: a UTF-8 text would slip through otherwise.
    EXPECT_NE(usage_sjis(), kUsageUtf8);
}

TEST(GlimconUsage, Utf8InAUtf8Locale) {
    RunDir dir;
    const RunResult r = run_glimcon(dir, {"-x"}, in_locale("C.UTF-8"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsageUtf8);
    EXPECT_EQ(r.err, "");
}

// The bytes of a file name go out unchanged in either locale.
TEST(GlimconUsage, FileNamesAreNeverConverted) {
    const std::string name = "\x83\x65\x83X\x83g.bin";  // Shift_JIS for a katakana word
    for (const char* locale : {"C", "C.UTF-8"}) {
        RunDir dir;
        const RunResult r = run_glimcon(dir, {"-p", name}, in_locale(locale));
        EXPECT_EQ(r.status, 1) << locale;
        EXPECT_EQ(r.out, "") << locale;
        EXPECT_EQ(r.err, "cannot find file `" + name + "'\n") << locale;
    }
}

struct LineCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    bool usage;                         // stdout is the usage text
    std::string err;                    // exact standard error
    std::vector<std::string> made;      // outputs that must exist afterwards
    std::vector<std::string> not_made;  // outputs that must not
};

// Every run starts with a.bin and b.bin (111 x 223) and odd.bin (not a table
// size) in the working directory.
const LineCase kLines[] = {
    {"no arguments", {}, 0, false, "", {}, {}},
    {"only options", {"-2", "-p", "-d", "-c", "-oout/"}, 0, false, "", {}, {}},
    {"unknown option", {"-x"}, 1, true, "", {}, {}},
    {"capital O", {"-Oout/", "-p", "a.bin"}, 1, true, "", {}, {"a.ppm"}},
    {"lone dash", {"-p", "-", "a.bin"}, 1, true, "", {}, {"a.ppm"}},
    {"file before mode", {"a.bin", "-p"}, 1, true, "", {}, {"a.ppm"}},
    {"missing file stops the run",
     {"-p", "missing.bin", "b.bin"},
     1,
     false,
     "cannot find file `missing.bin'\n",
     {},
     {"b.ppm", "missing.ppm"}},
    {"missing file before mode",
     {"missing.bin", "-p"},
     1,
     false,
     "cannot find file `missing.bin'\n",
     {},
     {}},
    {"bad option after a file", {"-p", "a.bin", "-q", "b.bin"}, 1, false, "", {"a.ppm"}, {"b.ppm"}},
    {"-pX acts as -p", {"-pX", "a.bin"}, 0, false, "", {"a.ppm"}, {}},
    {"-pdf acts as -p", {"-pdf", "a.bin"}, 0, false, "", {"a.ppm"}, {}},
    {"capital P", {"-P", "a.bin"}, 0, false, "", {"a.ppm"}, {}},
    {"last mode wins", {"-2", "-d", "-p", "a.bin"}, 0, false, "", {"a.ppm"}, {"a.p2"}},
    {"-o alone resets the prefix",
     {"-onowhere/", "-o", "-p", "a.bin"},
     0,
     false,
     "",
     {"a.ppm"},
     {}},
    {"-c is a plain option", {"-p", "-c", "a.bin", "-C"}, 0, false, "", {"a.ppm"}, {}},
    {"directory as input",
     {"-p", "sub", "a.bin"},
     1,
     false,
     "cannot find file `sub'\n",
     {},
     {"a.ppm", "sub.ppm"}},
    {"size not in the table", {"-p", "odd.bin", "a.bin"}, 0, false, "", {"a.ppm"}, {"odd.ppm"}},
};

TEST(GlimconCommandLine, FailureRowsAndEdgeCases) {
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.what);
        RunDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall, 1));
        write_file(dir.run() / "b.bin", picture(kSmall, 2));
        write_file(dir.run() / "odd.bin", picture(kSmall + 1, 3));
        fs::create_directory(dir.run() / "sub");
        const RunResult r = run_glimcon(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        if (c.usage) {
            EXPECT_EQ(r.out, usage_sjis());
        }
        EXPECT_EQ(r.err, c.err);
        for (const std::string& f : c.made) EXPECT_TRUE(fs::exists(dir.run() / f)) << f;
        for (const std::string& f : c.not_made) EXPECT_FALSE(fs::exists(dir.run() / f)) << f;
        // The inputs are never touched.
        EXPECT_EQ(read_text(dir.run() / "a.bin"), picture(kSmall, 1));
        EXPECT_EQ(read_text(dir.run() / "b.bin"), picture(kSmall, 2));
    }
}

TEST(GlimconCommandLine, ZeroByZeroPictureWritesNothing) {
    for (size_t n : {size_t(0), size_t(1), kSmall - 2, kSmall + 1}) {
        RunDir dir;
        write_file(dir.run() / "odd.bin", picture(n));
        const RunResult r = run_glimcon(dir, {"-p", "odd.bin"});
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_EQ(r.out, "Imagesize :    0 x    0\n") << n;
        EXPECT_EQ(r.err, "") << n;
        EXPECT_FALSE(fs::exists(dir.run() / "odd.ppm")) << n;
    }
}

// A FIFO has no picture size, and opening it must not wait for a writer.
TEST(GlimconCommandLine, FifoInputIsRefusedWithoutBlocking) {
    RunDir dir;
    ASSERT_EQ(mkfifo((dir.run() / "pipe.bin").c_str(), 0644), 0);
    const RunResult r = run_glimcon(dir, {"-p", "pipe.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot find file `pipe.bin'\n");
    EXPECT_FALSE(fs::exists(dir.run() / "pipe.ppm"));
}

// Each file takes the mode in force when it comes.
TEST(GlimconCommandLine, ModesMixOnOneLine) {
    RunDir dir;
    write_file(dir.run() / "a.bin", picture(kSmall, 1));
    write_file(dir.run() / "b.bin", picture(kSmall, 2));
    const RunResult r = run_glimcon(dir, {"-p", "a.bin", "-2", "b.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_ppm_console() + "Imagesize :  111 x  223\n");
    EXPECT_TRUE(fs::exists(dir.run() / "a.ppm"));
    EXPECT_FALSE(fs::exists(dir.run() / "a.p2"));
    EXPECT_TRUE(fs::exists(dir.run() / "b.p2"));
    EXPECT_FALSE(fs::exists(dir.run() / "b.ppm"));
}

// The closing display-off write: made at the end of every run without -c,
// skipped outputs included, and never after a run that stopped early.
TEST(GlimconCommandLine, ClosingDisplayOff) {
    struct Case {
        std::vector<std::string> args;
        bool display_off;
    };
    const Case cases[] = {
        {{}, true},
        {{"-p", "a.bin"}, true},
        {{"-p", "-onowhere/", "a.bin"}, true},  // skipped output, status 1
        {{"-p", "a.bin", "-c"}, false},
        {{"-C", "-p", "a.bin"}, false},
        {{"-x"}, false},
        {{"-p", "missing.bin"}, false},
        {{"a.bin", "-p"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall));
        const fs::path trace = dir.root() / "trace";
        run_glimcon(dir, c.args, with_trace(trace.string()));
        const std::string ports = read_text(trace);
        EXPECT_EQ(ports.find("out8 0ed9 40\n") != std::string::npos, c.display_off) << ports;
        if (c.display_off) {
            EXPECT_THAT(ports, testing::EndsWith("out8 0ed9 40\n"));
        }
    }
}

// --- Output names -----------------------------------------------------------

struct NameCase {
    std::string input;       // path below run/, made before the run
    std::string output_dir;  // the -o value, or empty for none
    std::string expected;    // output path relative to run/
};

TEST(GlimconNames, ComposedOutputNames) {
    const std::string long_base(150, 'n');
    const std::string long_dir = "deep/" + std::string(120, 'd') + "/";
    const NameCase cases[] = {
        {"cg/CG01.BIN", "", "CG01.ppm"},
        {"cg/CG01.BIN", "out/", "out/CG01.ppm"},
        {"CG01.BIN", "out", "outCG01.ppm"},
        {"CG01", "", "CG01.ppm"},
        {"a.b/CG01", "", "CG01.ppm"},
        {"x.y.BIN", "", "x.y.ppm"},
        {"C:\\CG\\CG01.BIN", "", "C:\\CG\\CG01.ppm"},
        // A '.' in the prefix is not the file's extension.
        {"CG01", "../out/", "../out/CG01.ppm"},
        {"CG01", "./", "./CG01.ppm"},
        {"cg/CG01.BIN", "../v1.2/", "../v1.2/CG01.ppm"},
        // Names far past 80 bytes.
        {long_base + ".BIN", "", long_base + ".ppm"},
        {"CG01.BIN", long_dir, long_dir + "CG01.ppm"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.input + " with -o" + c.output_dir);
        RunDir dir;
        const fs::path in = dir.run() / c.input;
        fs::create_directories(in.parent_path());
        write_file(in, picture(kSmall));
        for (const char* d : {"out", "deep", "../out", "../v1.2"})
            fs::create_directories(dir.run() / d);
        fs::create_directories(dir.run() / long_dir);
        std::vector<std::string> args = {"-p"};
        if (!c.output_dir.empty()) args.push_back("-o" + c.output_dir);
        args.push_back(c.input);
        const RunResult r = run_glimcon(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, small_ppm_console());
        const fs::path expected = dir.run() / c.expected;
        ASSERT_TRUE(fs::exists(expected)) << expected;
        EXPECT_EQ(fs::file_size(expected), 15 + kSmall / 2 * 3);
        // Nothing else was written next to the input or into a wrong folder.
        size_t ppm_count = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir.root()))
            if (e.path().extension() == ".ppm" || e.path().extension() == ".p2") ++ppm_count;
        EXPECT_EQ(ppm_count, 1u);
    }
}

// --- PPM bytes against the reference converter -------------------------------

TEST(GlimconPpm, SamplesEqualTheReference) {
    RunDir dir;
    fs::create_directory(dir.run() / "out");
    fs::create_directory(dir.root() / "ref");
    const fs::path samples = fs::path(GLIMCON_SOURCE_DIR) / "samples";
    std::vector<std::string> args = {"-p", "-oout/"};
    std::vector<std::pair<fs::path, fs::path>> ref;
    for (const char* name : {"COFFEE", "HILLS", "PALADIN"}) {
        args.push_back((samples / (std::string(name) + ".BIN")).string());
        ref.emplace_back(samples / (std::string(name) + ".BIN"),
                         dir.root() / "ref" / (std::string(name) + ".ppm"));
    }
    const std::string console = reference_ppm(dir, ref);
    const RunResult r = run_glimcon(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, console);
    for (const auto& [in, expected] : ref) {
        const fs::path got = dir.run() / "out" / expected.filename();
        ASSERT_TRUE(fs::exists(got)) << got;
        EXPECT_TRUE(read_text(got) == read_text(expected)) << got << " differs from the reference";
    }
}

// Every table size and a few sizes outside it, in one run: the bytes of each
// file and the whole console text equal the reference's.
TEST(GlimconPpm, EveryTableSizeAndOthersEqualTheReference) {
    const size_t sizes[] = {49506,  56792,  57552,  65540,  69158,  72048,  73372,  76800,  86240,
                            130752, 153600, 168336, 227850, 231570, 232320, 240800, 245760, 251868,
                            263700, 277856, 307200, 0,      2,      49504,  49507,  307202, 76801};
    RunDir dir;
    fs::create_directory(dir.root() / "ref");
    std::vector<std::string> args = {"-p"};
    std::vector<std::pair<fs::path, fs::path>> ref;
    unsigned seed = 10;
    for (size_t n : sizes) {
        const std::string name = "pic" + std::to_string(n);
        write_file(dir.run() / (name + ".bin"), picture(n, seed++));
        args.push_back(name + ".bin");
        ref.emplace_back(dir.run() / (name + ".bin"), dir.root() / "ref" / (name + ".ppm"));
    }
    const std::string console = reference_ppm(dir, ref);
    const RunResult r = run_glimcon(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, console);
    for (const auto& [in, expected] : ref) {
        const fs::path got = dir.run() / expected.filename();
        ASSERT_EQ(fs::exists(got), fs::exists(expected)) << got;
        if (fs::exists(expected)) {
            EXPECT_TRUE(read_text(got) == read_text(expected)) << got << " differs";
        }
    }
}

// --- Outputs that cannot be written ------------------------------------------

TEST(GlimconSkips, OutputThatCannotBeCreatedSkipsOnlyThatFile) {
    RunDir dir;
    write_file(dir.run() / "a.bin", picture(kSmall, 1));
    write_file(dir.run() / "b.bin", picture(kSmall, 2));
    const RunResult r = run_glimcon(dir, {"-p", "-onowhere/", "a.bin", "-o", "b.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open file `nowhere/a.ppm'\n");
    EXPECT_EQ(r.out, "Imagesize :  111 x  223\n" + small_ppm_console());
    EXPECT_FALSE(fs::exists(dir.run() / "nowhere"));
    EXPECT_TRUE(fs::exists(dir.run() / "b.ppm"));
}

// The input must never be emptied by writing over it, whatever name leads to it.
TEST(GlimconSkips, OutputNamingTheInputIsRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string shown;  // the output name in the message
    };
    const Case cases[] = {
        {{"-p", "pic.ppm", "next.bin"}, "pic.ppm", "pic.ppm"},
        {{"-p", "-o../run/", "pic.ppm", "next.bin"}, "pic.ppm", "../run/pic.ppm"},
        {{"-p", "-o./", "pic.PPM.ppm", "next.bin"}, "pic.PPM.ppm", "./pic.PPM.ppm"},
        {{"-2", "pic.p2", "-p", "next.bin"}, "pic.p2", "pic.p2"},
        {{"-2", "-o../run/", "pic.p2", "-p", "next.bin"}, "pic.p2", "../run/pic.p2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        RunDir dir;
        write_file(dir.run() / c.input, picture(kSmall, 1));
        write_file(dir.run() / "next.bin", picture(kSmall, 2));
        const RunResult r = run_glimcon(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "`" + c.shown + "' is the input file; skipped\n");
        EXPECT_EQ(r.out, small_ppm_console());
        EXPECT_EQ(read_text(dir.run() / c.input), picture(kSmall, 1));
        EXPECT_TRUE(fs::exists(dir.run() / "next.ppm"));
    }
}

// A hard link is the same file under another name.
TEST(GlimconSkips, HardLinkToTheInputIsRefused) {
    RunDir dir;
    write_file(dir.run() / "pic.bin", picture(kSmall, 1));
    fs::create_hard_link(dir.run() / "pic.bin", dir.run() / "pic.ppm");
    const RunResult r = run_glimcon(dir, {"-p", "pic.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "`pic.ppm' is the input file; skipped\n");
    EXPECT_EQ(read_text(dir.run() / "pic.bin"), picture(kSmall, 1));
}

// /dev/full opens but fails every write: the failure is reported, the device
// and the link to it stay, and the next file is still converted.
TEST(GlimconSkips, FullDeviceAsTarget) {
    RunDir dir;
    write_file(dir.run() / "full.bin", picture(kSmall, 1));
    write_file(dir.run() / "next.bin", picture(kSmall, 2));
    fs::create_symlink("/dev/full", dir.run() / "full.ppm");
    const RunResult r = run_glimcon(dir, {"-p", "full.bin", "next.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write file `full.ppm'\n");
    EXPECT_THAT(r.out, testing::StartsWith("Imagesize :  111 x  223\nline =   0\r"));
    EXPECT_THAT(r.out, testing::EndsWith("          \r" + small_ppm_console()));
    EXPECT_TRUE(fs::is_symlink(dir.run() / "full.ppm"));
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_TRUE(fs::exists(dir.run() / "next.ppm"));
}

// A write that fails part way (here at the file size limit) leaves no partial
// file behind; the smaller picture after it fits and is written.
TEST(GlimconSkips, IncompleteFileIsRemoved) {
    RunDir dir;
    write_file(dir.run() / "big.bin", picture(kMedium, 1));
    write_file(dir.run() / "small.bin", picture(kSmall, 2));
    const RunResult r = run_glimcon(dir, {"-p", "big.bin", "small.bin"}, with_file_limit(100000));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write file `big.ppm'\n");
    EXPECT_THAT(r.out, testing::StartsWith("Imagesize :  320 x  240\nline =   0\r"));
    EXPECT_FALSE(fs::exists(dir.run() / "big.ppm"));
    EXPECT_TRUE(fs::exists(dir.run() / "small.ppm"));
    EXPECT_EQ(fs::file_size(dir.run() / "small.ppm"), 15 + kSmall / 2 * 3);
}

// Only the last byte is refused: it is written when the stream is flushed at
// the close, so that failure counts too.
TEST(GlimconSkips, FailureAtCloseIsCaught) {
    RunDir dir;
    write_file(dir.run() / "small.bin", picture(kSmall, 2));
    const rlim_t whole = 15 + kSmall / 2 * 3;
    const RunResult r = run_glimcon(dir, {"-p", "small.bin"}, with_file_limit(whole - 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write file `small.ppm'\n");
    EXPECT_EQ(r.out, small_ppm_console());
    EXPECT_FALSE(fs::exists(dir.run() / "small.ppm"));
}

// --- Calling the driver in process -------------------------------------------

// Returns its status instead of exiting, and a run leaves nothing behind that
// changes the next one: the mode and the prefix start afresh.
TEST(GlimconInProcess, RepeatedCallsStartFresh) {
    RunDir dir;
    const std::string in = (dir.run() / "a.bin").string();
    write_file(in, picture(kSmall));
    fs::create_directory(dir.root() / "out");
    const std::string prefix = "-o" + (dir.root() / "out").string() + "/";
    const auto call = [](std::vector<std::string> args) {
        args.insert(args.begin(), "glimcon");
        std::vector<char*> argv;
        for (std::string& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        return glimcon_main(int(args.size()), argv.data());
    };
    const fs::path out = dir.root() / "out" / "a.ppm";
    EXPECT_EQ(call({"-p", prefix, in}), 0);
    const std::string first = read_text(out);
    fs::remove(out);
    EXPECT_EQ(call({"-p", prefix, in}), 0);
    EXPECT_EQ(read_text(out), first);
    EXPECT_EQ(call({"-x"}), 1);
    EXPECT_EQ(call({in}), 1);  // no mode carried over from earlier calls
    EXPECT_EQ(call({}), 0);
}

}  // namespace
