// glimcon -d on the simulated board with the PNG screen: what the screen
// shows, when the program waits for keys, and the missing-board report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/ga_testing.h"
#include "tests/support/test_files.h"

namespace {

std::string sample(const char* name) {
    return std::string(GLIMCON_SOURCE_DIR) + "/samples/" + name;
}

struct Sample {
    const char* name;
    int width, height;
};
const Sample kSamples[] = {
    {"COFFEE.BIN", 320, 240}, {"HILLS.BIN", 512, 240}, {"PALADIN.BIN", 320, 480}};

Rgb8Image screen_of(const Sample& s) {
    return expected_screen(read_file(sample(s.name)), s.width, s.height);
}

// Where the first pixel differs, for a readable failure.
std::string first_difference(const Rgb8Image& got, const Rgb8Image& want) {
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height);
    for (size_t i = 0; i < got.rgb.size(); ++i) {
        if (got.rgb[i] != want.rgb[i]) {
            size_t px = i / 3;
            return "pixel (" + std::to_string(px % got.width) + ", " +
                   std::to_string(px / got.width) + ")";
        }
    }
    return "none";
}

TEST(GaDisplay, ScreenShowsEachSamplePictureAtTopLeftAndBlackElsewhere) {
    ScratchDir dir;
    for (bool large : {false, true}) {
        for (const Sample& s : kSamples) {
            SCOPED_TRACE(std::string(s.name) + (large ? " on the large board" : ""));
            std::string png = dir.file("screen.png");
            std::string value = "png:" + png + (large ? ",large" : "");
            RunResult r = run_glimcon({"-d", "-c", sample(s.name)}, {{"GLIMCON_BOARD", value}});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            Rgb8Image got;
            ASSERT_TRUE(read_png(png, got));
            Rgb8Image want = screen_of(s);
            EXPECT_TRUE(got == want) << "first difference: " << first_difference(got, want);
        }
    }
}

TEST(GaDisplay, WorkedPixelValuesShowAsFiveSixFive) {
    // A 111 x 223 picture, black but for six pixels on its first line.
    ScratchDir dir;
    std::vector<uint8_t> cg(49506, 0);
    const uint8_t first[] = {0x7F, 0xFF, 0x00, 0x1F, 0x03, 0xE0,
                             0x7C, 0x00, 0x80, 0x00, 0x12, 0x34};
    std::copy(std::begin(first), std::end(first), cg.begin());
    std::string input = dir.file("CG.BIN");
    FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(cg.data(), 1, cg.size(), f);
    std::fclose(f);
    std::string png = dir.file("screen.png");
    RunResult r = run_glimcon({"-d", "-c", input}, {{"GLIMCON_BOARD", "png:" + png}});
    ASSERT_EQ(r.status, 0) << r.err;
    Rgb8Image got;
    ASSERT_TRUE(read_png(png, got));
    ASSERT_EQ(got.width, 640);
    // Board values 0xFFFF, 0xF820, 0x07E0, 0x003F, 0x0020, 0xA464 (0x0020 for black).
    const uint8_t want[7][3] = {{255, 255, 255}, {255, 4, 0},    {0, 255, 0}, {0, 4, 255},
                                {0, 4, 0},       {165, 142, 33}, {0, 4, 0}};
    for (int x = 0; x < 7; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(got.rgb[x * 3 + c], want[x][c]) << x << "," << c;
    const uint8_t* inside = &got.rgb[(222 * 640 + 110) * 3];
    const uint8_t* outside = &got.rgb[(222 * 640 + 111) * 3];
    EXPECT_EQ(inside[1], 4);  // still the picture's black, green's low bit set
    EXPECT_EQ(outside[0] | outside[1] | outside[2], 0);
}

TEST(GaDisplay, WithoutCTheExitPictureIsBlack) {
    ScratchDir dir;
    std::string png = dir.file("screen.png");
    struct Case {
        std::vector<std::string> args;
        bool picture_stays;
    };
    const Case cases[] = {
        {{"-d", sample("COFFEE.BIN")}, false},
        {{"-d", sample("COFFEE.BIN"), "-c"}, true},
        {{"-c", "-d", sample("COFFEE.BIN")}, true},
    };
    for (const Case& c : cases) {
        RunResult r = run_glimcon(c.args, {{"GLIMCON_BOARD", "png:" + png}});
        ASSERT_EQ(r.status, 0) << r.err;
        Rgb8Image got;
        ASSERT_TRUE(read_png(png, got));
        EXPECT_TRUE(got == (c.picture_stays ? screen_of(kSamples[0]) : black_screen()))
            << c.args[0] << " " << c.args.back();
    }
}

TEST(GaDisplay, EachFileWaitsForItsOwnKey) {
    ScratchDir dir;
    std::string png = dir.file("screen.png");
    GlimconChild run({"-d", sample("COFFEE.BIN"), sample("PALADIN.BIN")},
                     {{"GLIMCON_BOARD", "png:" + png}});
    const Rgb8Image first = screen_of(kSamples[0]), second = screen_of(kSamples[2]);
    auto showing = [&](const Rgb8Image& want) {
        Rgb8Image got;
        return read_png(png, got) && got == want;
    };
    ASSERT_TRUE(eventually([&] { return showing(first); }, 30));
    sleep_ms(100);
    EXPECT_TRUE(run.running());  // no key yet
    EXPECT_TRUE(showing(first));
    run.send("x");
    ASSERT_TRUE(eventually([&] { return showing(second); }, 30));
    sleep_ms(100);
    EXPECT_TRUE(run.running());
    run.send("\n");
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(showing(black_screen()));
}

TEST(GaDisplay, KeysFromAPipeAreOneBytePerFileAndTheEndOfInputEndsTheWait) {
    ScratchDir dir;
    std::string png = dir.file("screen.png");
    std::string trace = dir.file("trace");
    // Two bytes for two files, or fewer bytes than files: nothing hangs, and
    // every file is drawn.
    for (const char* input : {"ab", "a", ""}) {
        SCOPED_TRACE(std::string("input '") + input + "'");
        std::remove(trace.c_str());
        RunResult r =
            run_glimcon({"-d", sample("COFFEE.BIN"), sample("HILLS.BIN"), "-c"},
                        {{"GLIMCON_BOARD", "png:" + png}, {"GLIMCON_PORT_TRACE", trace}}, input);
        ASSERT_EQ(r.status, 0) << r.err;
        Rgb8Image got;
        ASSERT_TRUE(read_png(png, got));
        EXPECT_TRUE(got == screen_of(kSamples[1]));
        std::vector<uint8_t> bytes = read_file(trace);
        std::string text(bytes.begin(), bytes.end());
        size_t ons = 0;
        for (size_t at = 0; (at = text.find("out8 0ed9 c0\n", at)) != std::string::npos; ++at)
            ++ons;
        EXPECT_EQ(ons, 2u);
    }
}

TEST(GaDisplay, PictureOfUnknownSizeLeavesAClearedScreen) {
    ScratchDir dir;
    std::string input = dir.file("odd.bin");
    FILE* f = std::fopen(input.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("abc", f);
    std::fclose(f);
    std::string png = dir.file("screen.png"), trace = dir.file("trace");
    RunResult r = run_glimcon({"-c", "-d", input},
                              {{"GLIMCON_BOARD", "png:" + png}, {"GLIMCON_PORT_TRACE", trace}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "`" + input + "': 3 bytes is not the size of a known picture; taken as 0 x 0\n");
    Rgb8Image got;
    ASSERT_TRUE(read_png(png, got));
    EXPECT_TRUE(got == black_screen());
    std::vector<uint8_t> bytes = read_file(trace);
    std::string text(bytes.begin(), bytes.end());
    // Set up, cleared (one fill) and switched on; nothing drawn.
    EXPECT_NE(text.find("out8 0ed9 c0\n"), std::string::npos);
    size_t fills = 0;
    for (size_t at = 0; (at = text.find("out16 1fda 6fe8\n", at)) != std::string::npos; ++at)
        ++fills;
    EXPECT_EQ(fills, 1u);
}

TEST(GaDisplay, MissingBoardGivesThreeLinesAndStatus1) {
    const std::string lines =
        "IO-DATA\x90\xbb\x82\xcc"
        "GA-1024A(L)\x82\xdc\x82\xbd\x82\xcd"
        "GA-1280A(L)\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81"
        "B\n"
        "\x82\xe0\x82\xb5\x82\xad\x82\xcd"
        "GAINIT(GABIOS.SYS)\x82\xaa\x8f\xed\x92\x93\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82"
        "\xf1\x81"
        "B\n"
        "\x8e\xc0\x8d"
        "s\x82\xf0\x92\x86\x8e~\x82\xb5\x82\xdc\x82\xb7\x81"
        "B\n";
    ScratchDir dir;
    std::string trace = dir.file("trace");
    // "none" takes no board size either.
    for (const char* board : {"none", "none,large"}) {
        SCOPED_TRACE(board);
        std::remove(trace.c_str());
        RunResult r = run_glimcon({"-d", sample("COFFEE.BIN"), sample("HILLS.BIN")},
                                  {{"GLIMCON_BOARD", board}, {"GLIMCON_PORT_TRACE", trace}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, lines);
        // The run stopped at the first file: no display-off at the end.
        std::vector<uint8_t> bytes = read_file(trace);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("out8 0ed9 40"), std::string::npos);
    }
    // Without the variable and without a display that answers there is no board
    // either, and a line says how to get a screen.
    for (const char* display : {"\x01", ":987"}) {
        RunResult r = run_glimcon({"-d", sample("COFFEE.BIN")}, {{"DISPLAY", display}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, lines +
                             "glimcon: no display could be opened for the board's screen: set "
                             "DISPLAY, or GLIMCON_BOARD=png:FILE to have it written to FILE\n");
    }
}

TEST(GaDisplay, WindowBoardWithoutADisplayDoesNotWaitForEver) {
    // The board is there but no window can open: the end of standard input
    // ends the wait, and the picture nobody saw fails the run.
    for (const char* display : {"\x01", ":987"}) {
        SCOPED_TRACE(display);
        GlimconChild run({"-d", sample("COFFEE.BIN")},
                         {{"GLIMCON_BOARD", "window"}, {"DISPLAY", display}});
        run.close_input();
        EXPECT_EQ(run.wait(30), 1);
        const RunResult r = run_glimcon({"-d", sample("COFFEE.BIN"), sample("HILLS.BIN")},
                                        {{"GLIMCON_BOARD", "window"}, {"DISPLAY", display}});
        EXPECT_EQ(r.status, 1);
        // Said once, not once per picture.
        EXPECT_EQ(r.err,
                  "glimcon: GLIMCON_BOARD=window: no display can be opened (DISPLAY is not set "
                  "or does not answer)\n");
    }
}

// A screen PNG or a port trace that cannot be written is reported and fails
// the run; the pictures are still shown.
TEST(GaDisplay, UnwritableScreenOrTraceFailsTheRun) {
    struct Case {
        const char* what;
        std::string png;    // below the scratch folder, or an absolute path
        std::string trace;  // likewise; empty for none
        std::string err_start;
    };
    const Case cases[] = {
        {"screen in a missing folder", "nowhere/s.png", "",
         "glimcon: cannot write screen picture `"},
        {"screen is a folder", "sub", "", "glimcon: cannot write screen picture `"},
        {"trace in a missing folder", "s.png", "nowhere/trace",
         "glimcon: cannot open port trace `"},
        {"trace on a full device", "s.png", "/dev/full", "glimcon: cannot write port trace `"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        mkdir(dir.file("sub").c_str(), 0755);
        const auto place = [&](const std::string& p) { return p[0] == '/' ? p : dir.file(p); };
        EnvList env = {{"GLIMCON_BOARD", "png:" + place(c.png)}};
        if (!c.trace.empty()) env.push_back({"GLIMCON_PORT_TRACE", place(c.trace)});
        const RunResult r = run_glimcon({"-d", "-c", sample("COFFEE.BIN")}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    }
}

// The screen PNG is written under a new name nobody can guess, and put in
// place: a link planted at the name of yesterday's fixed temporary file
// leads nowhere, a link to a device and a FIFO are written through, never
// replaced.
TEST(GaDisplay, ScreenPngGoesOnlyWhereItIsMeantTo) {
    ScratchDir dir;
    const std::string png = dir.file("s.png");
    // A planted link at the old fixed name must not carry the picture elsewhere.
    FILE* victim = std::fopen(dir.file("victim").c_str(), "wb");
    ASSERT_NE(victim, nullptr);
    std::fputs("keep me", victim);
    std::fclose(victim);
    ASSERT_EQ(symlink(dir.file("victim").c_str(), (png + ".part").c_str()), 0);
    RunResult r =
        run_glimcon({"-d", "-c", sample("COFFEE.BIN")}, {{"GLIMCON_BOARD", "png:" + png}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<uint8_t> kept = read_file(dir.file("victim"));
    EXPECT_TRUE(std::string(kept.begin(), kept.end()) == "keep me")
        << "the planted link's target now holds " << kept.size() << " bytes";
    Rgb8Image got;
    ASSERT_TRUE(read_png(png, got));
    EXPECT_TRUE(got == screen_of(kSamples[0]));

    // A link to /dev/null: the device takes the bytes; the link stays a link.
    const std::string to_null = dir.file("null.png");
    ASSERT_EQ(symlink("/dev/null", to_null.c_str()), 0);
    r = run_glimcon({"-d", "-c", sample("COFFEE.BIN")}, {{"GLIMCON_BOARD", "png:" + to_null}});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(to_null.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO: each picture goes through it, and it stays a FIFO.
    const std::string fifo = dir.file("screen.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader holds the FIFO open from the start, so that nothing waits
    // for ever should the FIFO be replaced. Two writers may follow each other
    // before the reader sees the first one's end, so the pictures are told
    // apart by walking the PNG chunks up to each IEND.
    std::vector<uint8_t> stream;
    const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        uint8_t buf[4096];
        for (;;) {
            struct pollfd p {
                fd, POLLIN, 0
            };
            const bool done = stop;
            if (poll(&p, 1, 50) > 0) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    stream.insert(stream.end(), buf, buf + n);
                    continue;
                }
                if (n == 0) usleep(5000);
            }
            if (done) break;
        }
    });
    // -c: one picture at the key wait and one at the end.
    GlimconChild run({"-d", "-c", sample("COFFEE.BIN")}, {{"GLIMCON_BOARD", "png:" + fifo}});
    run.close_input();
    EXPECT_EQ(run.wait(30), 0);
    stop = true;
    reader.join();
    close(fd);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const std::vector<uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    size_t pictures = 0;
    size_t pos = 0;
    while (pos < stream.size()) {
        ASSERT_GE(stream.size() - pos, signature.size()) << "picture " << pictures;
        ASSERT_TRUE(std::equal(signature.begin(), signature.end(), stream.begin() + pos))
            << "picture " << pictures << " does not start with the PNG signature";
        pos += signature.size();
        bool ended = false;
        while (!ended) {
            ASSERT_GE(stream.size() - pos, 12u) << "picture " << pictures << " is cut short";
            const uint32_t length = be32(stream, pos);
            ended = std::string(stream.begin() + pos + 4, stream.begin() + pos + 8) == "IEND";
            ASSERT_GE(stream.size() - pos - 12, length) << "picture " << pictures;
            pos += 12 + length;
        }
        ++pictures;
    }
    EXPECT_EQ(pictures, 2u);
    const std::vector<std::string> left = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }();
    EXPECT_EQ(left, (std::vector<std::string>{"null.png", "s.png", "s.png.part", "screen.fifo",
                                              "victim"}));
}

TEST(GaDisplay, UnknownBoardSettingIsReportedAndMeansNoBoard) {
    RunResult r = run_glimcon({"-d", sample("COFFEE.BIN")}, {{"GLIMCON_BOARD", "vga"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("glimcon: GLIMCON_BOARD=vga is not understood; no board\n", 0), 0u)
        << r.err;
}

}  // namespace
