// pic2tool on bad input: damaged and truncated PIC2, PNG and PPM files,
// pictures too large, missing files and unwritable outputs all give a clear
// message and status 1, never a crash, and never leave an output behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/bytes.h"
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// Palette, comment and two blocks: 124 header, 6 palette record, 4 comment
// ("abc" and NUL), block 1 at 134 (26 + 12), block 2 at 172 (26 + 8),
// terminator at 206, 214 bytes in all.
std::string good_file(const ScratchDir& dir) {
    Fixture f;
    f.comment = "abc";
    f.palette_count = 1;
    f.palette = {1, 2, 3};
    f.blocks.push_back({"P2BM", 0, 0, 3, 2, -1, {2, 4, 6, 8, 10, 12}});
    f.blocks.push_back({"P2BI", 3, 0, 2, 2, -1, {14, 16, 18, 20}});
    EXPECT_TRUE(write_fixture(dir / "good.p2", f));
    const std::string bytes = read_text(dir / "good.p2");
    EXPECT_EQ(bytes.size(), 214u);
    return bytes;
}

// Every command that reads the file fails with status 1 and its own message,
// leaving no output; verify prints one line that is not "ok".
// info only reads the headers: it fails on what it reads, and shows fields
// that merely hold odd values.
void expect_refused_everywhere(const ScratchDir& dir, const std::string& name,
                               const std::string& message, bool info_fails = true) {
    const std::string path = dir / name;
    const std::set<std::string> before = list_dir(dir.path());
    const std::vector<std::vector<std::string>> commands = {
        {"decode", path, "-o", dir / "out.png"},
        {"recode", path, "-o", dir / "out.p2", "--codec", "P2BI"},
        {"verify", path},
    };
    for (const auto& args : commands) {
        const RunResult r = tool(args);
        EXPECT_EQ(r.signal, 0) << name << " " << args[0];
        EXPECT_EQ(r.status, 1) << name << " " << args[0] << ": " << r.err << r.out;
        const std::string said = args[0] == "verify" ? r.out : r.err;
        const std::string lead = args[0] == "verify" ? path + ": " : "pic2tool: " + path + ": ";
        EXPECT_EQ(said.rfind(lead, 0), 0u) << name << " " << args[0] << ": " << said;
        EXPECT_NE(said.find(message), std::string::npos) << name << " " << args[0] << ": " << said;
    }
    const RunResult info = tool({"info", path});
    EXPECT_EQ(info.signal, 0) << name;
    EXPECT_EQ(info.status, info_fails ? 1 : 0) << name << ": " << info.err;
    if (info_fails) {
        EXPECT_NE(info.err.find(message), std::string::npos) << name << ": " << info.err;
    }
    EXPECT_EQ(list_dir(dir.path()), before) << name;
}

TEST(Pic2toolDamage, TruncatedPic2FilesAreRefusedAtEveryCut) {
    ScratchDir dir;
    const std::string good = good_file(dir);
    const std::string short_read = "the file ends too soon";
    struct Cut {
        size_t length;
        const char* where;
        const char* message;
    };
    const std::vector<Cut> cuts = {
        {0, "empty", "format unknown or invalid"},
        {60, "inside the header", short_read.c_str()},
        {127, "inside the palette record", short_read.c_str()},
        // The library checks the comment's end against the file's size.
        {132, "inside the comment", "damaged header (format unknown or invalid)"},
        {140, "inside block 1's header", short_read.c_str()},
        {165, "inside block 1's pixels", short_read.c_str()},
        {200, "inside block 2's pixels", short_read.c_str()},
        {206, "without a terminator", short_read.c_str()},
        {210, "inside the terminator", short_read.c_str()},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.where);
        const std::string name = "cut" + std::to_string(c.length) + ".p2";
        write_file(dir / name, good.substr(0, c.length));
        expect_refused_everywhere(dir, name, c.message);
        unlink((dir / name).c_str());
    }
}

TEST(Pic2toolDamage, CorruptedPic2FieldsAreRefused) {
    ScratchDir dir;
    const std::string good = good_file(dir);
    struct Corruption {
        const char* what;
        std::string bytes;
        const char* message;
        bool info_fails = true;
    };
    std::vector<Corruption> cases;
    std::string s = good;
    s[1] = 'X';
    cases.push_back({"magic", s, "not a PIC2 file or a damaged header"});
    s = good;
    set_be32(s, 134 + 4, 0x01000000);  // block 1's size points past the end
    cases.push_back({"block size", s, "block 2: the file ends too soon"});
    s = good;
    set_be32(s, 134 + 4, 0xFFFFFFF0);  // one that would wrap the 32-bit position
    cases.push_back({"wrapping block size", s, "block 1: format unknown or invalid"});
    s = good;
    set_be16(s, 134 + 10, 0xFFFD);  // width -3
    cases.push_back({"negative width", s, "block 1 (P2BM): invalid size -3 x 2", false});
    s = good;
    set_be16(s, 110, 8);  // depth 8: no pixels to decode
    cases.push_back({"depth", s, "pixels of depth 8 cannot be decoded", false});
    s = good;
    set_be32(s, 106, 0x7FFFFFFF);  // data_offset far past the end: a huge comment
    cases.push_back({"data offset", s, ""});
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "bad.p2", c.bytes);
        expect_refused_everywhere(dir, "bad.p2", c.message, c.info_fails);
    }
}

TEST(Pic2toolDamage, UnknownBlockTagIsSkippedByDecodeAndReportedByVerify) {
    ScratchDir dir;
    std::string s = good_file(dir);
    std::memcpy(&s[134], "XXXX", 4);
    write_file(dir / "x.p2", s);
    const RunResult info = tool({"info", dir / "x.p2"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("    1   XXXX   -             -                     38  (unknown tag)"),
              std::string::npos)
        << info.out;
    const RunResult dec = tool({"decode", dir / "x.p2", "-o", dir / "x.ppm"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_NE(dec.err.find("block 1: unknown tag 'XXXX' skipped"), std::string::npos) << dec.err;
    const RunResult v = tool({"verify", dir / "x.p2", dir / "good.p2"});
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, dir / "x.p2" + ": block 1: unknown tag 'XXXX', which cannot be decoded\n" +
                         dir / "good.p2" + ": ok\n");
    EXPECT_EQ(tool({"recode", dir / "x.p2", "-o", dir / "r.p2", "--codec", "P2BM"}).status, 1);
    EXPECT_FALSE(exists(dir / "r.p2"));
}

// A few bytes may declare a picture of gigabytes: the canvas and the
// blocks are measured against the pixel limit before anything is allocated,
// the blocks over the whole file; info and verify build no canvas.
TEST(Pic2toolDamage, HugeCanvasIsRefusedBeforeAllocating) {
    ScratchDir dir;
    std::string s = good_file(dir);
    const auto sized = [&](const std::string& name, uint16_t w, uint16_t h) {
        std::string t = s;
        set_be16(t, 116, w);
        set_be16(t, 118, h);
        write_file(dir / name, t);
        return dir / name;
    };
    const std::string limit = " more than the limit of ";
    const std::string option = " (--max-pixels N sets another)";
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::string message;  // empty: decoded
    };
    const std::vector<Case> cases = {
        {sized("huge.p2", 32767, 32767),
         {},
         "the picture is 32767 x 32767, 1073676289 pixels," + limit + "67108864" + option},
        {sized("bomb.p2", 16384, 16384), {}, "268435456 pixels," + limit + "67108864" + option},
        {sized("over.p2", 8193, 8192), {}, "67117056 pixels," + limit + "67108864"},
        {sized("hundred.p2", 10, 10), {"--max-pixels", "100"}, ""},
        {dir / "hundred.p2", {"--max-pixels", "99"}, "100 pixels," + limit + "99" + option},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"decode", c.file, "-o", dir / "out.png"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 1) << c.file << ": " << r.err;
        if (!c.message.empty()) {
            EXPECT_EQ(r.err.rfind("pic2tool: " + c.file + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(exists(dir / "out.png"), c.message.empty()) << c.file;
        unlink((dir / "out.png").c_str());
        // Neither needs a canvas.
        EXPECT_EQ(tool({"verify", c.file, "--max-pixels", "10"}).out, c.file + ": ok\n");
        EXPECT_EQ(tool({"info", c.file}).status, 0) << c.file;
    }

    // Blocks of 50, 50 and 1 pixels on a canvas of 100: each block is far
    // within a limit of 100, all three together are not.
    Fixture f;
    f.width = 10;
    f.height = 10;
    f.blocks.push_back({"P2BM", 0, 0, 10, 5, -1, std::vector<uint32_t>(50, 2)});
    f.blocks.push_back({"P2BI", 0, 5, 10, 5, -1, std::vector<uint32_t>(50, 4)});
    ASSERT_TRUE(write_fixture(dir / "two.p2", f));
    f.blocks.push_back({"P2BM", 3, 3, 1, 1, -1, {6}});
    ASSERT_TRUE(write_fixture(dir / "three.p2", f));
    const std::string blocks = "its blocks hold 101 pixels," + limit + "100" + option;
    for (const std::string command : {"decode", "recode", "verify"}) {
        std::vector<std::string> args = {command, "", "--max-pixels", "100"};
        if (command == "decode") args.insert(args.end(), {"-o", dir / "out.ppm"});
        if (command == "recode") args.insert(args.end(), {"-o", dir / "out.p2", "--codec", "P2SS"});
        args[1] = dir / "two.p2";
        RunResult r = tool(args);
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        args[1] = dir / "three.p2";
        r = tool(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_NE((r.err + r.out).find(blocks), std::string::npos)
            << command << ": " << r.err << r.out;
    }
}

TEST(Pic2toolDamage, PicturesOverThePixelLimitAreRefusedByEncode) {
    ScratchDir dir;
    // A PNG of nothing but its signature and header, declaring 16384 x
    // 16384, and a PPM header declaring one pixel more than the limit.
    const RunResult py = python(
        "import struct, sys, zlib\n"
        "ihdr = struct.pack('>IIBBBBB', 16384, 16384, 8, 0, 0, 0, 0)\n"
        "chunk = struct.pack('>I', 13) + b'IHDR' + ihdr + "
        "struct.pack('>I', zlib.crc32(b'IHDR' + ihdr))\n"
        "open(sys.argv[1], 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk)\n",
        {dir / "bomb.png"});
    ASSERT_EQ(py.status, 0) << py.err;
    write_file(dir / "over.ppm", "P6\n8193 8192\n255\n");
    write_file(dir / "small.ppm", ppm(3, 2, std::vector<uint8_t>(18, 40)));
    struct Case {
        std::string file;
        std::vector<std::string> options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "bomb.png",
         {},
         "(16384 x 16384) holds 268435456 pixels, more than the limit of 67108864 (--max-pixels N "
         "sets another)"},
        {dir / "over.ppm",
         {},
         "(8193 x 8192) holds 67117056 pixels, more than the limit of 67108864"},
        {dir / "small.ppm",
         {"--max-pixels", "5"},
         "(3 x 2) holds 6 pixels, more than the limit of 5"},
        {dir / "small.ppm", {"--max-pixels", "6"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode", c.file, "-o", dir / "out.p2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, c.message.empty() ? 0 : 1) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.file << ": " << r.err;
        EXPECT_EQ(exists(dir / "out.p2"), c.message.empty()) << c.file;
    }
    ASSERT_EQ(tool({"encode", dir / "small.ppm", "-o", dir / "base.p2"}).status, 0);
    const RunResult r =
        tool({"append", dir / "base.p2", dir / "small.ppm", "--at", "0,2", "--max-pixels", "5"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds 6 pixels, more than the limit of 5"), std::string::npos) << r.err;
}

TEST(Pic2toolDamage, BadPicturesAreRefusedByEncode) {
    ScratchDir dir;
    PngPicture png;
    png.width = 3;
    png.height = 2;
    png.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    png.data.assign(18, 77);
    ASSERT_TRUE(write_png(dir / "good.png", png));
    const std::string good_png = read_text(dir / "good.png");
    std::string crc = good_png;
    crc[29] ^= 1;  // a byte of the IHDR CRC
    PngPicture wide;
    wide.width = 32768;
    wide.height = 1;
    wide.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    wide.data.assign(32768, 0);
    ASSERT_TRUE(write_png(dir / "wide.png", wide));

    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"cut.png", good_png.substr(0, good_png.size() - 20), "damaged PNG"},
        {"crc.png", crc, "damaged PNG"},
        {"wide.png", read_text(dir / "wide.png"),
         "32768 pixels wide; a PIC2 block holds at most 32767"},
        {"tall.ppm", "P6\n1 40000\n255\n", "40000 lines high"},
        {"wide.ppm", "P6\n40000 1\n255\n", "40000 pixels wide"},
        {"deep.ppm", "P6\n1 1\n65536\n\x01\x02\x03\x04\x05\x06", "maxval 65536 is out of range"},
        {"ascii.ppm", "P3\n1 1\n255\n1 2 x\n", "'x' among the samples"},
        {"cut.ppm", "P6\n2 2\n255\nabcdef",
         "truncated PPM: 2 x 2 needs at least 12 bytes of pixels, the file has 6"},
        {"junk.ppm", "P6\n2 x\n255\n", "damaged PPM header"},
        {"empty.ppm", "P6\n0 5\n255\n", "the picture is empty"},
        {"text.png", "hello", "not a PNG or netpbm file"},
        {"nothing", "", "empty file"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        const std::set<std::string> before = list_dir(dir.path());
        for (const char* codec : {"P2BM", "P2SS"}) {
            const RunResult r =
                tool({"encode", dir / c.name, "-o", dir / "out.p2", "--codec", codec});
            EXPECT_EQ(r.signal, 0) << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err.rfind("pic2tool: " + (dir / c.name) + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        }
        EXPECT_EQ(list_dir(dir.path()), before) << c.name;
    }
    const RunResult missing = tool({"encode", dir / "missing.png", "-o", dir / "out.p2"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "pic2tool: " + (dir / "missing.png") + ": No such file or directory\n");
}

// What libspng converts is taken: grey, grey with alpha, indexed colour with
// tRNS, 16-bit samples (reduced to 8 bits, with a note).
TEST(Pic2toolDamage, OtherPngKindsAreConverted) {
    ScratchDir dir;
    struct Case {
        const char* name;
        PngPicture png;
        std::vector<uint8_t> rgba;  // what decode gives back
        const char* note;
    };
    std::vector<Case> cases;
    PngPicture p;
    p.width = 2;
    p.height = 1;
    p.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    p.data = {0, 200};
    cases.push_back({"grey", p, {0, 0, 0, 255, 200, 200, 200, 255}, ""});
    p.color_type = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    p.data = {50, 255, 60, 0};
    cases.push_back({"grey alpha", p, {50, 50, 50, 255, 0, 0, 0, 0}, ""});
    p.color_type = SPNG_COLOR_TYPE_INDEXED;
    p.data = {1, 0};
    p.palette = {{{10, 20, 30}}, {{40, 50, 60}}};
    p.palette_alpha = {0};
    cases.push_back({"indexed", p, {40, 50, 60, 255, 0, 0, 0, 0}, ""});
    PngPicture deep;
    deep.width = 1;
    deep.height = 1;
    deep.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    deep.bit_depth = 16;
    // libspng takes 16-bit samples in host order.
    const uint16_t samples[3] = {0x1234, 0xABCD, 0xFF00};
    deep.data.resize(6);
    std::memcpy(deep.data.data(), samples, 6);
    cases.push_back({"16 bit", deep, {0x12, 0xAB, 0xFF, 255}, "16-bit samples reduced to 8 bits"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_png(dir / "in.png", c.png));
        const RunResult enc =
            tool({"encode", dir / "in.png", "-o", dir / "a.p2", "--codec", "P2BM"});
        ASSERT_EQ(enc.status, 0) << enc.err;
        if (*c.note) {
            EXPECT_NE(enc.err.find(c.note), std::string::npos) << enc.err;
        }
        ASSERT_EQ(tool({"decode", dir / "a.p2", "-o", dir / "out.png"}).status, 0);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgba;
        ASSERT_TRUE(read_png(dir / "out.png", w, h, rgba));
        EXPECT_EQ(rgba, c.rgba);
    }
}

TEST(Pic2toolDamage, UnwritableOutputsLeaveNothingBehind) {
    ScratchDir dir;
    write_file(dir / "in.ppm", ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(tool({"encode", dir / "in.ppm", "-o", dir / "ok.p2", "--codec", "P2BM"}).status, 0);
    write_file(dir / "file", "x");
    mkdir((dir / "sub").c_str(), 0755);
    struct Case {
        std::string out;
        std::string message;
    };
    const std::vector<Case> cases = {
        {dir / "missing/out.p2", "cannot create a file in " + dir.path() + "/missing"},
        {dir / "file/out.p2", "Not a directory"},
        {dir / "sub", "is a directory"},
        {"/dev/full", "No space left on device"},
    };
    const std::set<std::string> before = list_dir(dir.path());
    for (const Case& c : cases) {
        const std::vector<std::vector<std::string>> commands = {
            {"encode", dir / "in.ppm", "-o", c.out, "--codec", "P2BM"},
            {"decode", dir / "ok.p2", "-o", c.out, "--format", "png"},
            {"recode", dir / "ok.p2", "-o", c.out, "--codec", "P2BI"},
        };
        for (const auto& args : commands) {
            const RunResult r = tool(args);
            EXPECT_EQ(r.status, 1) << args[0] << " " << c.out;
            EXPECT_EQ(r.err.rfind("pic2tool: " + c.out + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << args[0] << ": " << r.err;
        }
    }
    EXPECT_EQ(list_dir(dir.path()), before);
    EXPECT_EQ(list_dir(dir / "sub"), std::set<std::string>{});
}

TEST(Pic2toolDamage, AFailedWriteLeavesNoHalfWrittenOutput) {
    ScratchDir dir;
    std::vector<uint8_t> rgb(64 * 64 * 3, 9);
    write_file(dir / "in.ppm", ppm(64, 64, rgb));
    // An older output of the same name stays as it was.
    write_file(dir / "out.p2", "older");
    write_file(dir / "out.png", "older");
    RunOptions small;
    small.file_size_limit = 2000;
    const RunResult enc =
        tool({"encode", dir / "in.ppm", "-o", dir / "out.p2", "--codec", "P2BM"}, small);
    EXPECT_EQ(enc.status, 1) << enc.err;
    EXPECT_EQ(read_text(dir / "out.p2"), "older");
    // Noise, so that the PNG cannot shrink below the limit.
    Fixture f;
    f.depth = 24;
    f.blocks.push_back({"P2BM", 0, 0, 100, 100, -1, {}});
    for (uint32_t i = 0; i < 100 * 100; ++i) f.blocks[0].pixels.push_back((i * 2654435761u) >> 8);
    ASSERT_TRUE(write_fixture(dir / "ok.p2", f));
    const RunResult dec = tool({"decode", dir / "ok.p2", "-o", dir / "out.png"}, small);
    EXPECT_EQ(dec.status, 1) << dec.err;
    EXPECT_EQ(read_text(dir / "out.png"), "older");
    EXPECT_EQ(list_dir(dir.path()),
              (std::set<std::string>{"in.ppm", "ok.p2", "out.p2", "out.png"}));
}

// Waits (boundedly) until a temporary file of the tool's in tmp holds the
// finished output that the tool is about to write to a pipe.
bool finished_output_waits(const std::string& tmp) {
    for (int i = 0; i < 1000; ++i) {
        for (const std::string& f : list_dir(tmp))
            if (f.find(".pic2tool-") != std::string::npos && !read_text(tmp + "/" + f).empty())
                return true;
        usleep(10000);
    }
    return false;
}

// For a decode of ok.p2 (P2BM, made from in.ppm) into the FIFO fifo, with
// the tool's temporary files in tmp.
bool prepare_fifo_decode(const ScratchDir& dir, RunOptions& opt) {
    write_file(dir / "in.ppm", ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    if (tool({"encode", dir / "in.ppm", "-o", dir / "ok.p2", "--codec", "P2BM"}).status != 0 ||
        mkfifo((dir / "fifo").c_str(), 0600) != 0 || mkdir((dir / "tmp").c_str(), 0700) != 0)
        return false;
    opt = stdin_from("/dev/null");
    opt.env = {{"TMPDIR", dir / "tmp"}};
    return true;
}

// A device or pipe target is written at the end: while the tool waits for a
// reader there, its finished output sits in a temporary file, which a
// SIGTERM must not leave behind.
TEST(Pic2toolDamage, InterruptedRunRemovesItsTemporaryFiles) {
    ScratchDir dir;
    RunOptions opt;
    ASSERT_TRUE(prepare_fifo_decode(dir, opt));
    Child child(tool_path(), {"decode", dir / "ok.p2", "-o", dir / "fifo", "--format", "ppm"}, opt);
    ASSERT_TRUE(child.started());
    EXPECT_TRUE(finished_output_waits(dir / "tmp"));
    child.kill(SIGTERM);
    child.wait();
    EXPECT_EQ(child.signal(), SIGTERM);
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
}

// A signal the tool was started with ignored (nohup) stays ignored: the run
// goes on and delivers its output.
TEST(Pic2toolDamage, SignalIgnoredAtStartStaysIgnored) {
    ScratchDir dir;
    RunOptions opt;
    ASSERT_TRUE(prepare_fifo_decode(dir, opt));
    opt.ignored = {SIGHUP};
    Child child(tool_path(), {"decode", dir / "ok.p2", "-o", dir / "fifo", "--format", "ppm"}, opt);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(finished_output_waits(dir / "tmp"));
    child.kill(SIGHUP);
    usleep(50000);
    // Opened without waiting for a writer: a tool the signal ended never opens it.
    const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string got;
    for (int i = 0; i < 500 && child.running(); ++i) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            got.append(buf, size_t(n));
        else
            usleep(10000);
    }
    char rest[4096];
    for (ssize_t n; (n = read(fd, rest, sizeof rest)) > 0;) got.append(rest, size_t(n));
    close(fd);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(got, read_text(dir / "in.ppm"));
    EXPECT_EQ(list_dir(dir / "tmp"), std::set<std::string>{});
}

}  // namespace
