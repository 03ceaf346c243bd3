// The glimcon program as a user runs it: command line, output names, the PPM
// export against the reference converter, failures and the console encoding.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "front/glimcon.h"
#include "pic2lib/pic2.h"
#include "rawcg/rawcg.h"
#include "tests/support/charset.h"
#include "tests/support/glimcon_run.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;

using Result = RunResult;

// A picture of n bytes of varied pixel words, the same for the same seed.
std::string picture(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(gen() & 0xFF);
    return s;
}

// A scratch folder with the program's working directory, run/, inside it.
class TempDir : public ScratchDir {
  public:
    TempDir() { fs::create_directory(run()); }
    fs::path root() const { return path(); }
    fs::path run() const { return root() / "run"; }  // the program's working directory
};

struct Options {
    const char* locale = "C";               // LC_ALL; null leaves it unset
    std::string port_trace;                 // GLIMCON_PORT_TRACE, when not empty
    std::optional<rlim_t> file_size_limit;  // bytes a written file may reach
    std::vector<std::string> env;           // NAME=VALUE added to the environment
    int stdout_fd = -1;                     // the child's standard output instead of a file
    bool close_std = false;                 // start with descriptors 0, 1 and 2 closed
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

// The shared runner's settings for a glimcon run in dir.run() with the given
// locale, standard input from /dev/null, and no inherited locale or trace
// settings.
RunOptions glimcon_options(const TempDir& dir, const Options& opt) {
    RunOptions r;
    r.env = glimcon_env();
    if (opt.locale) r.env.emplace_back("LC_ALL", opt.locale);
    if (!opt.port_trace.empty()) r.env.emplace_back("GLIMCON_PORT_TRACE", opt.port_trace);
    const EnvList extra = env_assignments(opt.env);
    r.env.insert(r.env.end(), extra.begin(), extra.end());
    r.cwd = dir.run().string();
    r.stdin_file = "/dev/null";
    r.stdout_fd = opt.stdout_fd;
    r.close_std = opt.close_std;
    if (opt.file_size_limit) r.file_size_limit = (long long)*opt.file_size_limit;
    r.timeout_seconds = 120;
    return r;
}

Result run_glimcon(const TempDir& dir, const std::vector<std::string>& args, Options opt = {}) {
    return run_program(GLIMCON_EXE, args, glimcon_options(dir, opt));
}

// The reference converter: writes each output and returns its console text.
std::string reference_ppm(const std::vector<std::pair<fs::path, fs::path>>& files) {
    std::vector<std::string> args = {GLIMCON_SOURCE_DIR "/tests/reference/cg_ppm.py"};
    for (const auto& [in, out] : files) {
        args.push_back(in.string());
        args.push_back(out.string());
    }
    RunOptions opt;
    opt.timeout_seconds = 600;
    const RunResult r = run_program("python3", args, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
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
    TempDir dir;
    const Result r = run_glimcon(dir, {"-x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, usage_sjis());
    EXPECT_EQ(r.err, "");
    // The Shift_JIS form really differs: a UTF-8 text would slip through otherwise.
    EXPECT_NE(usage_sjis(), kUsageUtf8);
}

TEST(GlimconUsage, Utf8InAUtf8Locale) {
    TempDir dir;
    const Result r = run_glimcon(dir, {"-x"}, in_locale("C.UTF-8"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kUsageUtf8);
    EXPECT_EQ(r.err, "");
}

// A locale that names UTF-8 gets UTF-8 text even when this machine does not
// have it installed; the variable that decides is the first one set of
// LC_ALL, LC_CTYPE and LANG.
TEST(GlimconUsage, Utf8WhenTheNamedLocaleIsUtf8EvenIfMissing) {
    struct Case {
        std::vector<std::string> env;
        bool utf8;
    };
    const Case cases[] = {
        {{"LC_ALL=xx_XX.UTF-8"}, true},
        {{"LANG=xx_XX.utf8"}, true},
        {{"LANG=xx_XX.UTF_8"}, true},
        {{"LC_ALL=", "LANG=xx_XX.UTF-8@euro"}, true},
        {{"LC_CTYPE=xx_XX.UTF-8", "LANG=C"}, true},
        {{"LC_ALL=xx_XX.UTF-8", "LANG=C"}, true},
        {{"LC_ALL=C", "LANG=xx_XX.UTF-8"}, false},
        {{"LANG=xx_XX.EUC-JP"}, false},
        {{"LC_ALL=xx_XX"}, false},
        {{"LC_CTYPE=xx_XX.ISO-8859-1", "LANG=xx_XX.UTF-8"}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        TempDir dir;
        Options o;
        o.locale = nullptr;
        o.env = c.env;
        const Result r = run_glimcon(dir, {"-x"}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.utf8 ? kUsageUtf8 : usage_sjis());
    }
}

// The bytes of a file name go out unchanged in either locale.
TEST(GlimconUsage, FileNamesAreNeverConverted) {
    const std::string name = "\x83\x65\x83X\x83g.bin";  // Shift_JIS for a katakana word
    for (const char* locale : {"C", "C.UTF-8"}) {
        TempDir dir;
        const Result r = run_glimcon(dir, {"-p", name}, in_locale(locale));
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
    {"size not in the table",
     {"-p", "odd.bin", "a.bin"},
     1,
     false,
     "`odd.bin': 49507 bytes is not the size of a known picture; taken as 0 x 0\n",
     {"a.ppm"},
     {"odd.ppm"}},
    {"size not in the table, PIC2",
     {"-2", "odd.bin", "a.bin"},
     1,
     false,
     pic2_progress(0) +
         "`odd.bin': 49507 bytes is not the size of a known picture; taken as 0 x 0\n" +
         pic2_progress(223),
     {"odd.p2", "a.p2"},
     {}},
};

TEST(GlimconCommandLine, FailureRowsAndEdgeCases) {
    for (const LineCase& c : kLines) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall, 1));
        write_file(dir.run() / "b.bin", picture(kSmall, 2));
        write_file(dir.run() / "odd.bin", picture(kSmall + 1, 3));
        fs::create_directory(dir.run() / "sub");
        const Result r = run_glimcon(dir, c.args);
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

// No file, but a line that names the input and its size, and status 1.
TEST(GlimconCommandLine, ZeroByZeroPictureWritesNothing) {
    for (size_t n : {size_t(0), size_t(1), kSmall - 2, kSmall + 1}) {
        TempDir dir;
        write_file(dir.run() / "odd.bin", picture(n));
        const Result r = run_glimcon(dir, {"-p", "odd.bin"});
        EXPECT_EQ(r.status, 1) << n;
        EXPECT_EQ(r.out, "Imagesize :    0 x    0\n") << n;
        EXPECT_EQ(r.err, "`odd.bin': " + std::to_string(n) +
                             " bytes is not the size of a known picture; taken as 0 x 0\n")
            << n;
        EXPECT_FALSE(fs::exists(dir.run() / "odd.ppm")) << n;
    }
}

// A FIFO has no picture size, and opening it must not wait for a writer.
TEST(GlimconCommandLine, FifoInputIsRefusedWithoutBlocking) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.run() / "pipe.bin").c_str(), 0644), 0);
    const Result r = run_glimcon(dir, {"-p", "pipe.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot find file `pipe.bin'\n");
    EXPECT_FALSE(fs::exists(dir.run() / "pipe.ppm"));
}

// Each file takes the mode in force when it comes.
TEST(GlimconCommandLine, ModesMixOnOneLine) {
    TempDir dir;
    write_file(dir.run() / "a.bin", picture(kSmall, 1));
    write_file(dir.run() / "b.bin", picture(kSmall, 2));
    const Result r = run_glimcon(dir, {"-p", "a.bin", "-2", "b.bin"});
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
        TempDir dir;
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
    bool pic2 = false;       // -2 instead of -p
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
        {"x.BIN", "", "x.ppm"},
        {"C:\\CG\\CG01.BIN", "", "C:\\CG\\CG01.ppm"},
        // Everything from the last '.' of the file's own name is its
        // extension, whatever its length, a leading '.' included (pic2tool
        // -O names its outputs by the same rule).
        {"X.CG", "", "X.ppm"},
        {"X.CG", "", "X.p2", true},
        {"cg/X.CG", "out/", "out/X.p2", true},
        {"x.y.BIN", "", "x.y.p2", true},
        {"X.", "", "X.p2", true},
        {".CG", "", ".ppm"},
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
        TempDir dir;
        const fs::path in = dir.run() / c.input;
        fs::create_directories(in.parent_path());
        write_file(in, picture(kSmall));
        for (const char* d : {"out", "deep", "../out", "../v1.2"})
            fs::create_directories(dir.run() / d);
        fs::create_directories(dir.run() / long_dir);
        std::vector<std::string> args = {c.pic2 ? "-2" : "-p"};
        if (!c.output_dir.empty()) args.push_back("-o" + c.output_dir);
        args.push_back(c.input);
        const Result r = run_glimcon(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.pic2 ? pic2_progress(223) : "");
        EXPECT_EQ(r.out, c.pic2 ? "Imagesize :  111 x  223\n" : small_ppm_console());
        const fs::path expected = dir.run() / c.expected;
        ASSERT_TRUE(fs::exists(expected)) << expected;
        EXPECT_EQ(fs::file_size(expected), c.pic2 ? 124 + 26 + kSmall + 8 : 15 + kSmall / 2 * 3);
        // Nothing else was written next to the input or into a wrong folder.
        size_t ppm_count = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir.root()))
            if (e.path().string().ends_with(".ppm") || e.path().string().ends_with(".p2"))
                ++ppm_count;
        EXPECT_EQ(ppm_count, 1u);
        EXPECT_EQ(stray_files(dir.root()), std::set<std::string>{});
    }
}

// --- PPM bytes against the reference converter -------------------------------

TEST(GlimconPpm, SamplesEqualTheReference) {
    TempDir dir;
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
    const std::string console = reference_ppm(ref);
    const Result r = run_glimcon(dir, args);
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
    TempDir dir;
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
    const std::string console = reference_ppm(ref);
    const Result r = run_glimcon(dir, args);
    // The sizes outside the table are each reported, in order.
    std::string unknown;
    for (size_t n : sizes)
        if (cg_dimensions(uint32_t(n)).width == 0)
            unknown += "`pic" + std::to_string(n) + ".bin': " + std::to_string(n) +
                       " bytes is not the size of a known picture; taken as 0 x 0\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, unknown);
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
    TempDir dir;
    write_file(dir.run() / "a.bin", picture(kSmall, 1));
    write_file(dir.run() / "b.bin", picture(kSmall, 2));
    const Result r = run_glimcon(dir, {"-p", "-onowhere/", "a.bin", "-o", "b.bin"});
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
        TempDir dir;
        write_file(dir.run() / c.input, picture(kSmall, 1));
        write_file(dir.run() / "next.bin", picture(kSmall, 2));
        const Result r = run_glimcon(dir, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "`" + c.shown + "' is the input file; skipped\n");
        EXPECT_EQ(r.out, small_ppm_console());
        EXPECT_EQ(read_text(dir.run() / c.input), picture(kSmall, 1));
        EXPECT_TRUE(fs::exists(dir.run() / "next.ppm"));
    }
}

// A hard link is the same file under another name.
TEST(GlimconSkips, HardLinkToTheInputIsRefused) {
    TempDir dir;
    write_file(dir.run() / "pic.bin", picture(kSmall, 1));
    fs::create_hard_link(dir.run() / "pic.bin", dir.run() / "pic.ppm");
    const Result r = run_glimcon(dir, {"-p", "pic.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "`pic.ppm' is the input file; skipped\n");
    EXPECT_EQ(read_text(dir.run() / "pic.bin"), picture(kSmall, 1));
}

// Every file named on the line is an input, also one named after the file
// whose output would replace it, and the screen picture and the port trace
// are outputs too: none of them is ever written over any input. A PPM or
// PIC2 output is skipped; a screen picture or trace on an input stops the
// run before anything is written.
TEST(GlimconSkips, NoOutputLandsOnAnyInput) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it leads to
        bool hard = false;                                       // hard links, not symbolic
        std::string err;
        std::vector<std::string> made;
        std::vector<std::string> not_made;
    };
    const std::string skipped = "' is one of the input files; skipped\n";
    const std::string trace_msg = "glimcon: port trace `";
    const std::string screen_msg = "glimcon: screen picture `";
    const std::string nothing = "' is one of the input files; nothing done\n";
    const Case cases[] = {
        {"an output that is a picture named later",
         {"-p", "a.bin", "a.ppm"},
         {},
         {},
         false,
         "`a.ppm" + skipped + "`a.ppm' is the input file; skipped\n",
         {},
         {}},
        {"a link to a later input",
         {"-2", "a.bin", "b.bin"},
         {},
         {{"a.p2", "b.bin"}},
         false,
         "`a.p2" + skipped + pic2_progress(223),
         {"b.p2"},
         {}},
        {"a hard link to an earlier input",
         {"-2", "b.bin", "a.bin"},
         {},
         {{"a.p2", "b.bin"}},
         true,
         pic2_progress(223) + "`a.p2" + skipped,
         {"b.p2"},
         {}},
        {"the port trace on an input",
         {"-2", "a.bin"},
         {"GLIMCON_PORT_TRACE=a.bin"},
         {},
         false,
         trace_msg + "a.bin" + nothing,
         {},
         {"a.p2"}},
        {"the port trace on a link to a later input",
         {"-p", "b.bin", "-2", "a.bin"},
         {"GLIMCON_PORT_TRACE=trace.txt"},
         {{"trace.txt", "a.bin"}},
         false,
         trace_msg + "trace.txt" + nothing,
         {},
         {"b.ppm", "a.p2"}},
        {"the screen picture on the picture shown",
         {"-d", "a.bin"},
         {"GLIMCON_BOARD=png:a.bin"},
         {},
         false,
         screen_msg + "a.bin" + nothing,
         {},
         {}},
        {"the screen picture of a -2 run on a link to its input",
         {"-2", "a.bin"},
         {"GLIMCON_BOARD=png:shot.png"},
         {{"shot.png", "a.bin"}},
         false,
         screen_msg + "shot.png" + nothing,
         {},
         {"a.p2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall, 1));
        write_file(dir.run() / "b.bin", picture(kSmall, 2));
        write_file(dir.run() / "a.ppm", picture(kSmall, 3));  // a raw picture too
        for (const auto& [name, target] : c.links) {
            if (c.hard)
                fs::create_hard_link(dir.run() / target, dir.run() / name);
            else
                fs::create_symlink(target, dir.run() / name);
        }
        Options opt;
        opt.env = {"GLIMCON_BOARD=none"};
        opt.env.insert(opt.env.end(), c.env.begin(), c.env.end());
        const Result r = run_glimcon(dir, c.args, opt);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_text(dir.run() / "a.bin"), picture(kSmall, 1));
        EXPECT_EQ(read_text(dir.run() / "b.bin"), picture(kSmall, 2));
        EXPECT_EQ(read_text(dir.run() / "a.ppm"), picture(kSmall, 3));
        for (const std::string& f : c.made) EXPECT_TRUE(fs::exists(dir.run() / f)) << f;
        for (const std::string& f : c.not_made) EXPECT_FALSE(fs::exists(dir.run() / f)) << f;
        EXPECT_EQ(stray_files(dir.root()), std::set<std::string>{});
    }
}

// /dev/full opens but fails every write: the failure is reported, the device
// and the link to it stay, and the next file is still converted.
TEST(GlimconSkips, FullDeviceAsTarget) {
    TempDir dir;
    write_file(dir.run() / "full.bin", picture(kSmall, 1));
    write_file(dir.run() / "next.bin", picture(kSmall, 2));
    fs::create_symlink("/dev/full", dir.run() / "full.ppm");
    const Result r = run_glimcon(dir, {"-p", "full.bin", "next.bin"});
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
    TempDir dir;
    write_file(dir.run() / "big.bin", picture(kMedium, 1));
    write_file(dir.run() / "small.bin", picture(kSmall, 2));
    const Result r = run_glimcon(dir, {"-p", "big.bin", "small.bin"}, with_file_limit(100000));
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
    TempDir dir;
    write_file(dir.run() / "small.bin", picture(kSmall, 2));
    const rlim_t whole = 15 + kSmall / 2 * 3;
    const Result r = run_glimcon(dir, {"-p", "small.bin"}, with_file_limit(whole - 1));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot write file `small.ppm'\n");
    EXPECT_EQ(r.out, small_ppm_console());
    EXPECT_FALSE(fs::exists(dir.run() / "small.ppm"));
}

// --- Outputs complete or absent ---------------------------------------------

const std::string kOld = "the old file's content\n";

// A full disk stops the output part way: the file of that name keeps its old
// content and no temporary file is left.
TEST(GlimconSafeOutputs, FullDiskKeepsTheOldFile) {
    struct Case {
        const char* mode;
        const char* out;
        std::string err_end;
    };
    const Case cases[] = {
        {"-p", "a.ppm", "cannot write file `../disk/a.ppm'\n"},
        {"-2", "a.p2", std::string(pic2_message(PIC2_ENOSPC)) + ":../disk/a.p2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        SmallDisk disk(dir.root() / "disk", "64k");
        if (!disk.mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs (" << disk.why()
                         << "); the full-disk cases need root";
        write_file(dir.run() / "a.bin", picture(kMedium));  // 230 KB of PPM, 150 KB of PIC2
        write_file(dir.root() / "disk" / c.out, kOld);
        const Result r = run_glimcon(dir, {c.mode, "-o../disk/", "a.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, testing::EndsWith(c.err_end));
        EXPECT_EQ(read_text(dir.root() / "disk" / c.out), kOld);
        EXPECT_EQ(list_dir(dir.root() / "disk"), std::set<std::string>{c.out});
    }
}

// `glimcon -p X | head -c1`: the reader is gone before the picture is done.
// SIGPIPE ends the run, and the unfinished output goes with it.
TEST(GlimconSafeOutputs, BrokenPipeRemovesTheUnfinishedFile) {
    TempDir dir;
    write_file(dir.run() / "a.bin", picture(kSmall));
    write_file(dir.run() / "a.ppm", kOld);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);  // standard output is buffered: the first flush is inside the export
    Options o;
    o.stdout_fd = p[1];
    const Result r = run_glimcon(dir, {"-p", "a.bin"}, o);
    close(p[1]);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    EXPECT_EQ(read_text(dir.run() / "a.ppm"), kOld);
    EXPECT_EQ(stray_files(dir.root()), std::set<std::string>{});
}

// A run stopped by a signal while an output is open: the temporary file is
// removed and the signal then takes its usual course.
TEST(GlimconSafeOutputs, SignalsRemoveTheUnfinishedFile) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall));
        write_file(dir.run() / "a.ppm", kOld);
        // A pipe that is full and never read: the export's first flush of its
        // progress blocks with the new file open.
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[1], F_SETFL, O_NONBLOCK);
        const std::string chunk(4096, 'x');
        while (write(p[1], chunk.data(), chunk.size()) > 0) {
        }
        fcntl(p[1], F_SETFL, 0);
        Options o;
        o.stdout_fd = p[1];
        Child child(GLIMCON_EXE, {"-p", "a.bin"}, glimcon_options(dir, o));
        close(p[1]);
        bool waiting = false;
        for (int i = 0; i < 1000 && !waiting; ++i) {
            waiting = !stray_files(dir.run()).empty();
            if (!waiting) usleep(10000);
        }
        EXPECT_TRUE(waiting) << "no temporary file appeared";
        child.kill(sig);
        Result r;
        r.status = child.wait(120);
        close(p[0]);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(read_text(dir.run() / "a.ppm"), kOld);
        EXPECT_EQ(stray_files(dir.root()), std::set<std::string>{});
    }
}

// With standard input, output and error closed at start the outputs are the
// same as with them open: no console text inside them.
TEST(GlimconSafeOutputs, ClosedStandardStreamsStayOutOfTheOutputs) {
    for (const char* mode : {"-p", "-2"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        write_file(dir.run() / "a.bin", picture(kSmall));
        fs::create_directory(dir.root() / "ref");
        Options o;
        o.env = {"SOURCE_DATE_EPOCH=1000000000"};
        const Result ref = run_glimcon(dir, {mode, "-o../ref/", "a.bin"}, o);
        ASSERT_EQ(ref.status, 0) << ref.err;
        o.close_std = true;
        const Result r = run_glimcon(dir, {mode, "a.bin"}, o);
        EXPECT_EQ(r.status, 0);
        const std::string name = std::string("a") + (mode[1] == 'p' ? ".ppm" : ".p2");
        EXPECT_TRUE(read_text(dir.run() / name) == read_text(dir.root() / "ref" / name));
    }
}

// What stands at the output's name decides how it is written: a file is
// replaced, a link to a file replaces the file it names and stays a link, a
// FIFO gets the bytes in place and stays a FIFO.
TEST(GlimconSafeOutputs, EveryKindOfTarget) {
    enum Kind { kNew, kOldFile, kLinkToFile, kFifo };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"no file yet", kNew},
        {"an old file", kOldFile},
        {"a link to a file", kLinkToFile},
        {"a FIFO", kFifo},
    };
    for (const char* mode : {"-p", "-2"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + ", " + c.what);
            TempDir dir;
            write_file(dir.run() / "a.bin", picture(kSmall));
            fs::create_directory(dir.root() / "ref");
            fs::create_directory(dir.root() / "real");
            Options o;
            o.env = {"SOURCE_DATE_EPOCH=1000000000"};
            ASSERT_EQ(run_glimcon(dir, {mode, "-o../ref/", "a.bin"}, o).status, 0);
            const std::string name = std::string("a") + (mode[1] == 'p' ? ".ppm" : ".p2");
            const std::string want = read_text(dir.root() / "ref" / name);
            const fs::path target = dir.run() / name;
            const fs::path linked = dir.root() / "real" / "kept";
            if (c.kind == kOldFile) write_file(target, kOld);
            if (c.kind == kLinkToFile) {
                write_file(linked, kOld);
                fs::create_symlink(linked, target);
            }
            std::string through_fifo;
            std::thread reader;
            if (c.kind == kFifo) {
                ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
                reader = std::thread([&] {
                    const int fd = open(target.c_str(), O_RDONLY);
                    char buf[4096];
                    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                        through_fifo.append(buf, size_t(n));
                    if (fd >= 0) close(fd);
                });
            }
            const Result r = run_glimcon(dir, {mode, "a.bin"}, o);
            if (c.kind == kFifo) {
                // Lets the reader go should the program never have opened the FIFO.
                const int w = open(target.c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) close(w);
                reader.join();
            }
            EXPECT_EQ(r.status, 0) << r.err;
            switch (c.kind) {
                case kNew:
                case kOldFile:
                    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
                    EXPECT_TRUE(read_text(target) == want);
                    break;
                case kLinkToFile:
                    EXPECT_TRUE(fs::is_symlink(target));
                    EXPECT_TRUE(read_text(linked) == want);
                    break;
                case kFifo:
                    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target)));
                    EXPECT_TRUE(through_fifo == want) << through_fifo.size() << " bytes";
                    break;
            }
            EXPECT_EQ(stray_files(dir.root()), std::set<std::string>{});
        }
    }
}

// --- Calling the driver in process -------------------------------------------

// Returns its status instead of exiting, and a run leaves nothing behind that
// changes the next one: the mode and the prefix start afresh.
TEST(GlimconInProcess, RepeatedCallsStartFresh) {
    TempDir dir;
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
