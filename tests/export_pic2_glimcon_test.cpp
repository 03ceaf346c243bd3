// glimcon -2 against the independent writer in tests/reference, byte for
// byte apart from the time stamp; the export's console output; its failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "front/export_pic2.h"
#include "front/glimcon.h"
#include "pic2lib/pic2.h"
#include "tests/support/charset.h"
#include "tests/support/fault_io.h"
#include "tests/support/glimcon_run.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

// Runs a program with the locale fixed to C (console text unconverted) and
// PIC2_USER set to user, or removed when user is null; extra_env
// (NAME=VALUE) wins over both.
RunResult run(std::vector<std::string> args, const char* user,
              const std::vector<std::string>& extra_env = {}) {
    RunOptions opt;
    opt.env = glimcon_env();
    opt.env.emplace_back("LC_ALL", "C");
    if (user) opt.env.emplace_back("PIC2_USER", user);
    const EnvList extra = env_assignments(extra_env);
    opt.env.insert(opt.env.end(), extra.begin(), extra.end());
    const std::string exe = args.at(0);
    args.erase(args.begin());
    return run_program(exe, args, opt);
}

std::string reference_script() {
    return std::string(GLIMCON_SOURCE_DIR) + "/tests/reference/pic2_write.py";
}

// A picture of the given size with every bit pattern likely: bit 15 set on
// some pixels, all three fields varied.
Bytes generated_picture(size_t bytes, uint32_t seed) {
    Bytes b(bytes);
    uint32_t s = seed;
    for (uint8_t& v : b) {
        s = s * 1103515245u + 12345u;
        v = uint8_t(s >> 16);
    }
    return b;
}

struct Picture {
    std::string name;  // base name without extension
    size_t bytes;
    int width, height;
};

// Equal apart from the 4-byte time at 102, which must be stamped.
void expect_same_file(const Bytes& got, const Bytes& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    ASSERT_GE(got.size(), 124u) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (i >= 102 && i < 106) continue;
        ASSERT_EQ(got[i], want[i]) << what << " differs at byte " << i;
    }
    EXPECT_NE(be32(got, 102), 0u) << what;
}

class GlimconPic2 : public ::testing::Test {
  protected:
    void SetUp() override {
        in_ = dir_.file("in");
        out_ = dir_.file("out");
        std::filesystem::create_directory(in_);
        std::filesystem::create_directory(out_);
        // Real pictures and generated ones of other table sizes; the last two
        // sizes are in no entry and give 0 x 0.
        for (const char* s : {"COFFEE", "HILLS", "PALADIN"}) {
            const std::string src = std::string(GLIMCON_SOURCE_DIR) + "/samples/" + s + ".BIN";
            const Bytes b = read_file(src);
            write_file(in_ + "/" + s + ".BIN", b);
            pictures_.push_back({s, b.size(), 0, 0});
        }
        const std::pair<const char*, size_t> generated[] = {{"G111", 49506},  {"G501", 168336},
                                                            {"G245", 227850}, {"G304", 277856},
                                                            {"ODD", 49507},   {"EMPTY", 0}};
        uint32_t seed = 1;
        for (const auto& [name, bytes] : generated) {
            write_file(in_ + "/" + name + ".BIN", generated_picture(bytes, seed++));
            pictures_.push_back({name, bytes, 0, 0});
        }
    }

    std::vector<std::string> glimcon_args() const {
        std::vector<std::string> args = {GLIMCON_EXE, "-2", "-o" + out_ + "/"};
        for (const Picture& p : pictures_) args.push_back(in_ + "/" + p.name + ".BIN");
        return args;
    }

    ScratchDir dir_;
    std::string in_, out_;
    std::vector<Picture> pictures_;
};

TEST_F(GlimconPic2, MatchesTheIndependentWriterForEveryAuthor) {
    const char* no_user = nullptr;
    const char* users[] = {no_user,
                           "",
                           "ab",
                           "exactly18bytes.abc",
                           "twenty-five bytes long ab",
                           "\x8e\x84\x82\xcc\x96\xbc\x91\x4f"};
    for (const char* user : users) {
        SCOPED_TRACE(user ? std::string("PIC2_USER=") + user : "PIC2_USER unset");
        const RunResult r = run(glimcon_args(), user);
        ASSERT_EQ(r.status, 1) << r.err;  // ODD and EMPTY are no known size
        std::string want_out, want_err;
        for (const Picture& p : pictures_) {
            const std::string got = out_ + "/" + p.name + ".p2";
            const std::string want_dir = dir_.file("want");
            std::filesystem::create_directories(want_dir);
            const std::string want = want_dir + "/" + p.name + ".p2";
            std::vector<std::string> args = {"python3", reference_script(),
                                             in_ + "/" + p.name + ".BIN", want};
            const RunResult py = run(args, user);
            ASSERT_EQ(py.status, 0) << py.err;
            expect_same_file(read_file(got), read_file(want), p.name);
            const Bytes file = read_file(got);
            const int w = int(file.at(116) << 8 | file.at(117));
            const int h = int(file.at(118) << 8 | file.at(119));
            char line[64];
            std::snprintf(line, sizeof line, "Imagesize : %4d x %4d\n", w, h);
            want_out += line;
            want_err += pic2_progress(h);
            // A size the table does not know is converted and reported.
            if (w == 0)
                want_err += "`" + in_ + "/" + p.name + ".BIN': " + std::to_string(p.bytes) +
                            " bytes is not the size of a known picture; taken as 0 x 0\n";
        }
        EXPECT_EQ(r.out, want_out);
        EXPECT_EQ(r.err, want_err);
    }
}

// The worked numbers of a 320 x 240 conversion, and the author fields.
TEST_F(GlimconPic2, OverviewNumbersAndAuthorField) {
    struct Case {
        const char* user;
        std::string field;
    };
    const Case cases[] = {
        {nullptr, std::string("\x8d\xec\x8e\xd2\x95\x73\x8f\xda") + std::string(10, ' ')},
        {"ab", "ab" + std::string(16, ' ')},
        {"exactly18bytes.abc", "exactly18bytes.abc"},
        {"twenty-five bytes long ab", "twenty-five bytes "},
    };
    for (const Case& c : cases) {
        const RunResult r =
            run({GLIMCON_EXE, "-2", "-o" + out_ + "/", in_ + "/COFFEE.BIN"}, c.user);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes b = read_file(out_ + "/COFFEE.p2");
        ASSERT_EQ(b.size(), 153758u);
        EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 22), c.field);
        EXPECT_EQ(be32(b, 106), 124u);
        EXPECT_EQ(be32(b, 124 + 4), 153626u);
        EXPECT_EQ(Bytes(b.begin() + 153750, b.end()), Bytes(8, 0));
        EXPECT_EQ(std::string(b.begin() + 22, b.begin() + 30), "COFFEE  ");
        EXPECT_EQ(std::string(b.begin() + 64, b.begin() + 94),
                  "quor.x v0.02\x83\xc0/X68K/Tolvenaris");
    }
}

// SOURCE_DATE_EPOCH fixes the time stamp, so two runs give the same bytes; a
// value that is no number of seconds the field can hold leaves the clock's.
TEST_F(GlimconPic2, SourceDateEpochFixesTheTime) {
    struct Case {
        const char* value;
        bool fixed;
        uint32_t time;
    };
    const Case cases[] = {
        {"1700000000", true, 1700000000u},
        {"0", true, 0u},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"-1", false, 0},
        {"12abc", false, 0},
        {"", false, 0},
        {" 1700000000", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("SOURCE_DATE_EPOCH=") + c.value);
        Bytes first;
        for (int round = 0; round < 2; ++round) {
            const uint32_t before = uint32_t(std::time(nullptr));
            const RunResult r = run({GLIMCON_EXE, "-2", "-o" + out_ + "/", in_ + "/COFFEE.BIN"},
                                    "x", {std::string("SOURCE_DATE_EPOCH=") + c.value});
            const uint32_t after = uint32_t(std::time(nullptr));
            ASSERT_EQ(r.status, 0) << r.err;
            const Bytes b = read_file(out_ + "/COFFEE.p2");
            ASSERT_EQ(b.size(), 153758u);
            if (c.fixed) {
                EXPECT_EQ(be32(b, 102), c.time);
            } else {
                EXPECT_GE(be32(b, 102), before);
                EXPECT_LE(be32(b, 102), after);
            }
            if (round == 0) first = b;
        }
        if (c.fixed) {
            EXPECT_TRUE(read_file(out_ + "/COFFEE.p2") == first);
        }
    }
}

// In a UTF-8 locale the author and the file name go into the header in
// Shift_JIS, cut without splitting a character, '?' for what Shift_JIS
// cannot hold; in the C locale their bytes go in as they are.
TEST_F(GlimconPic2, HeaderTextsInShiftJis) {
    const std::string nine = "一二三四五六七八九";  // 18 bytes in Shift_JIS
    struct Case {
        const char* locale;
        std::string user;
        std::string input;   // base name of the picture, .BIN added
        std::string author;  // the field's 18 bytes, as UTF-8 before padding
        std::string name;    // the file name field's text, as UTF-8
    };
    const Case cases[] = {
        {"C.UTF-8", "山田太郎", "テスト", "山田太郎", "テスト"},
        {"C.UTF-8", nine, "ファイル名", nine, "ファイル"},
        {"C.UTF-8", nine + "十", "表示", nine, "表示"},  // 表 ends in the byte of '\\'
        {"C.UTF-8", "a" + nine, "ab.c", "a一二三四五六七八", "ab"},
        {"C.UTF-8", "smile \xF0\x9F\x98\x80!", "x", "smile ?!", "x"},
        {"C.UTF-8", "exactly18bytes.abc", "CG01", "exactly18bytes.abc", "CG01"},
        {"C.UTF-8", "nineteen bytes long", "CG01", "nineteen bytes lon", "CG01"},
        // The private-use area's two-byte characters (lead bytes 0xF0-0xF9) are
        // not split either.
        {"C.UTF-8", std::string(17, 'a') + "\uE000", "CG01", std::string(17, 'a'), "CG01"},
        {"C.UTF-8", std::string(16, 'a') + "\uE757", "CG01", std::string(16, 'a') + "\uE757",
         "CG01"},
        {"xx_XX.UTF-8", "山田太郎", "テスト", "山田太郎", "テスト"},  // named, not installed
        {"xx_XX.UTF_8", "山田太郎", "テスト", "山田太郎", "テスト"},
        {"C", "山田太郎", "テスト", "", ""},  // bytes unchanged: checked below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ", " + c.user + ", " + c.input);
        const std::string in = in_ + "/" + c.input + ".BIN";
        write_file(in, read_file(in_ + "/COFFEE.BIN"));
        const RunResult r = run({GLIMCON_EXE, "-2", "-o" + out_ + "/", in}, c.user.c_str(),
                                {std::string("LC_ALL=") + c.locale});
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes b = read_file(out_ + "/" + c.input + ".p2");
        ASSERT_EQ(b.size(), 153758u);
        const std::string author(b.begin() + 4, b.begin() + 22);
        const std::string name(b.begin() + 22, b.begin() + 30);
        std::string want_author, want_name;
        if (std::string(c.locale) == "C") {
            want_author = c.user.substr(0, 18);
            want_name = c.input.substr(0, 8);
        } else {
            want_author = to_sjis(c.author);
            want_name = to_sjis(c.name);
        }
        want_author.resize(18, ' ');
        want_name.resize(8, ' ');
        EXPECT_EQ(author, want_author);
        EXPECT_EQ(name, want_name);
    }
}

TEST_F(GlimconPic2, MissingOutputFolderEndsTheRun) {
    const RunResult r = run({GLIMCON_EXE, "-2", "-o" + dir_.file("nowhere") + "/",
                             in_ + "/COFFEE.BIN", in_ + "/HILLS.BIN"},
                            "x");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Imagesize :  320 x  240\n");  // the second file is not begun
    EXPECT_EQ(r.err,
              std::string(pic2_message(PIC2_ENOENT)) + ":" + dir_.file("nowhere") + "/COFFEE.p2\n");
}

// Failures that need the fault injection run the driver in this process.
class GlimconPic2Faults : public GlimconPic2 {
  protected:
    void SetUp() override {
        GlimconPic2::SetUp();
        setenv("LC_ALL", "C", 1);
        setenv("PIC2_USER", "tester", 1);
    }
    int run_in_process(const std::vector<std::string>& files, std::string& out, std::string& err) {
        std::vector<std::string> args = {"glimcon", "-2", "-o" + out_ + "/"};
        for (const std::string& f : files) args.push_back(in_ + "/" + f + ".BIN");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int status = glimcon_main(int(args.size()), argv.data());
        std::fflush(stdout);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return status;
    }
};

TEST_F(GlimconPic2Faults, EveryLibraryFailureGivesItsMessageAndStatusOne) {
    // COFFEE's 240 lines of 640 bytes go out twelve at a time (8 KiB
    // writes) in writes 1..20, the second one when line 24 is written; then
    // the block header is write 21, the terminator 22, the header 23.
    struct Case {
        const char* what;
        FaultPlan plan;
        int16_t code;
        std::string progress;  // before the message
    };
    const std::string upto_24 = "line =   0\rline =   8\rline =  16\rline =  24\r            \r";
    const Case cases[] = {
        {"access denied", {.create_errno = EACCES}, PIC2_EACCES, ""},
        {"read-only file system", {.create_errno = EROFS}, PIC2_EACCES, ""},
        {"input/output error", {.create_errno = EIO}, 3, ""},
        {"disk full at a line",
         {.write_at = 2, .write_keep = 7, .disk_full = true},
         PIC2_ENOSPC,
         upto_24},
        {"disk full at close",
         {.write_at = 22, .write_keep = 0, .disk_full = true},
         PIC2_ENOSPC,
         pic2_progress(240)},
        {"header write refused",
         {.write_at = 23, .write_errno = EDQUOT},
         PIC2_ENOSPC,
         pic2_progress(240)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out, err;
        int status;
        {
            FaultIo faults(c.plan);
            status = run_in_process({"COFFEE", "HILLS"}, out, err);
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out, "Imagesize :  320 x  240\n");
        EXPECT_EQ(err, c.progress + pic2_message(c.code) + ":" + out_ + "/COFFEE.p2\n");
        // Nothing is left: no half-written file, no temporary one.
        EXPECT_EQ(list_dir(out_), std::set<std::string>{});
    }
}

TEST_F(GlimconPic2Faults, FilesBeforeTheFailureStay) {
    std::string out, err;
    int status;
    {
        // COFFEE takes 23 writes; HILLS fails at its second, eight lines in.
        FaultIo faults({.write_at = 25, .write_keep = 0, .disk_full = true});
        status = run_in_process({"COFFEE", "HILLS"}, out, err);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "Imagesize :  320 x  240\nImagesize :  512 x  240\n");
    const Bytes coffee = read_file(out_ + "/COFFEE.p2");
    EXPECT_EQ(coffee.size(), 153758u);
    // The half-written file would look finished to a careless reader: it goes.
    EXPECT_EQ(list_dir(out_), std::set<std::string>{"COFFEE.p2"});
}

// Lines asked out of order come from their own place in the picture; each
// slot holds the PIC2 word sign-extended.
TEST(FetchCgLine, AnyLineInAnyOrder) {
    // 4 x 4 pixels: word of (x, y) = 0x7C00 | y << 5 | x, pixel (3, 3) 0x001F.
    Bytes b;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint16_t w = (x == 3 && y == 3) ? 0x801F : uint16_t(0x7C00 | y << 5 | x);
            b.push_back(uint8_t(w >> 8));
            b.push_back(uint8_t(w));
        }
    auto want = [](int x, int y) {
        if (x == 3 && y == 3) return int32_t(0x07C0);  // red only: bits 10-6
        return int32_t(int16_t(uint16_t(y << 11 | x << 6 | 0x3E)));
    };
    for (int16_t y : {2, 3, 0, 1, 3}) {
        int32_t buf[4] = {};
        fetch_cg_line(b.data(), 0, y, buf, 4);
        for (int x = 0; x < 4; ++x) EXPECT_EQ(buf[x], want(x, y)) << x << "," << y;
    }
    int32_t part[2] = {};
    // Read as lines of 2 pixels: line 1 from x 1 starts at pixel 1 * 2 + 1.
    fetch_cg_line(b.data(), 1, 1, part, 2);
    EXPECT_EQ(part[0], want(3, 0));
    EXPECT_EQ(part[1], want(0, 1));
}

}  // namespace
