// pic2tool's conversions: the converter's PIC2 output decodes to exactly its
// PPM output, recoding is lossless in every direction, blocks are composed
// onto the canvas, and PNG alpha survives a round trip.
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// The header's time is stamped at every close; everything else must match.
std::string without_time(std::string bytes) {
    for (int i = 102; i < 106 && size_t(i) < bytes.size(); ++i) bytes[size_t(i)] = 0;
    return bytes;
}

// A picture with flat areas, gradients and noise, so that every code path
// of the compressed codecs gets used.
std::vector<uint8_t> busy_rgb(int w, int h) {
    std::vector<uint8_t> rgb;
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            seed = seed * 1103515245u + 12345u;
            const uint8_t noise = uint8_t(seed >> 16);
            if (x < w / 3) {
                rgb.insert(rgb.end(), {200, 30, 90});
            } else if (x < 2 * w / 3) {
                rgb.insert(rgb.end(), {uint8_t(x * 4), uint8_t(y * 6), uint8_t((x + y) * 3)});
            } else {
                rgb.insert(rgb.end(), {noise, uint8_t(noise ^ 0x5A), uint8_t(y * 7)});
            }
        }
    }
    return rgb;
}

TEST(Pic2toolRoundTrip, ConverterPic2OutputDecodesToItsPpmOutput) {
    ScratchDir dir;
    for (const char* sample : {"COFFEE", "HILLS", "PALADIN"}) {
        const std::string bin = source_dir() + "/samples/" + sample + ".BIN";
        const RunResult conv =
            run_program(glimcon_path(), {"-p", "-o" + dir.path() + "/", bin, "-2", bin});
        ASSERT_EQ(conv.status, 0) << conv.err;
        const std::string p2 = dir / (std::string(sample) + ".p2");
        const std::string ppm = dir / (std::string(sample) + ".ppm");
        const RunResult dec = tool({"decode", p2, "-o", dir / "decoded.ppm"});
        ASSERT_EQ(dec.status, 0) << dec.err;
        const std::string expected = read_text(ppm);
        ASSERT_GT(expected.size(), 100000u) << sample;
        EXPECT_TRUE(read_text(dir / "decoded.ppm") == expected) << sample;
    }
}

TEST(Pic2toolRoundTrip, RecodeToEachCodecAndBackIsLosslessAndVerifies) {
    ScratchDir dir;
    // Depth 15 from the converter, depth 24 from a busy picture.
    const std::string bin = source_dir() + "/samples/COFFEE.BIN";
    ASSERT_EQ(run_program(glimcon_path(), {"-o" + dir.path() + "/", "-2", bin}).status, 0);
    write_file(dir / "busy.ppm", ppm(61, 37, busy_rgb(61, 37)));
    ASSERT_EQ(tool({"encode", dir / "busy.ppm", "-o", dir / "BUSY.p2", "--codec", "P2BM"}).status,
              0);
    for (const char* source : {"COFFEE.p2", "BUSY.p2"}) {
        const std::string original = read_text(dir / source);
        for (const char* codec : {"P2SS", "P2SF", "P2BI", "P2BM"}) {
            const std::string recoded = dir / (std::string(codec) + ".p2");
            const RunResult r = tool({"recode", dir / source, "-o", recoded, "--codec", codec});
            ASSERT_EQ(r.status, 0) << source << " " << codec << ": " << r.err;
            const RunResult v = tool({"verify", recoded});
            EXPECT_EQ(v.status, 0);
            EXPECT_EQ(v.out, recoded + ": ok\n");
            const RunResult back =
                tool({"recode", recoded, "-o", dir / "back.p2", "--codec", "P2BM"});
            ASSERT_EQ(back.status, 0) << back.err;
            EXPECT_TRUE(without_time(read_text(dir / "back.p2")) == without_time(original))
                << source << " through " << codec;
        }
    }
}

// Header fields, palette, comment, block positions and transparent colours
// all survive a recode; only the codec changes.
TEST(Pic2toolRoundTrip, RecodeKeepsHeaderPaletteCommentAndPositions) {
    ScratchDir dir;
    Fixture f;
    f.saver = "some saver";
    f.depth = 24;
    f.width = 9;
    f.height = 5;
    f.aux1 = 3;
    f.aux2 = 4;
    f.text_line = "a text line";
    f.comment = "one\ntwo";
    f.author = "someone";
    f.user_word = 77;
    f.palette_count = 1;
    f.palette_bits = 8;
    f.palette = {9, 8, 7};
    f.blocks.push_back({"P2BM", -1, 2, 2, 2, -1, {1, 2, 3, 4}});
    f.blocks.push_back({"P2BI", 4, 0, 3, 1, 0x00ABCDEF, {0xABCDEF, 5, 0xABCDEF}});
    ASSERT_TRUE(write_fixture(dir / "ORIGNAME.p2", f));
    const std::string program =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "for k in ['time', 'time_utc', 'file']: del d[k]\n"
        "for b in d['blocks']:\n"
        "    for k in ['tag', 'bytes', 'offset']: del b[k]\n"
        "print(json.dumps(d, sort_keys=True))\n";
    const RunResult a = tool({"info", "--json", dir / "ORIGNAME.p2"});
    write_file(dir / "a.json", a.out);
    const RunResult ja = python(program, {}, stdin_from(dir / "a.json"));
    ASSERT_EQ(ja.status, 0) << ja.err;
    // The header's file name is the old one, not the new file's.
    EXPECT_NE(ja.out.find("\"file_name\": \"ORIGNAME\""), std::string::npos) << ja.out;
    EXPECT_NE(ja.out.find("\"transparent\": 11259375"), std::string::npos) << ja.out;
    // The pixels compared; the PNGs' texts differ in the time.
    ASSERT_EQ(tool({"decode", "--strip", dir / "ORIGNAME.p2", "-o", dir / "a.png"}).status, 0);
    for (const std::string codec : {"P2BM", "P2SS", "P2SF"}) {
        SCOPED_TRACE(codec);
        const RunResult r =
            tool({"recode", dir / "ORIGNAME.p2", "-o", dir / "new.p2", "--codec", codec});
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult b = tool({"info", "--json", dir / "new.p2"});
        write_file(dir / "b.json", b.out);
        const RunResult jb = python(program, {}, stdin_from(dir / "b.json"));
        EXPECT_EQ(ja.out, jb.out);
        // Both blocks now carry the new tag, the first where the old one stood.
        EXPECT_NE(b.out.find("\"index\": 1, \"tag\": \"" + codec +
                             "\", \"known\": true, "
                             "\"offset\": 139"),
                  std::string::npos)
            << b.out;
        EXPECT_NE(b.out.find("\"index\": 2, \"tag\": \"" + codec + "\""), std::string::npos);
        ASSERT_EQ(tool({"decode", "--strip", dir / "new.p2", "-o", dir / "b.png"}).status, 0);
        EXPECT_EQ(read_text(dir / "a.png"), read_text(dir / "b.png"));
    }
}

// A PIC2 file given to encode (which takes pictures) is re-encoded as recode
// does, with a note, the same bytes; options that recode could not honour
// are refused, and append takes no PIC2 file as its picture.
TEST(Pic2toolRoundTrip, EncodeOfAPic2FileDoesWhatRecodeDoes) {
    ScratchDir dir;
    Fixture f;
    f.depth = 15;
    f.author = "someone";
    f.comment = "kept";
    f.blocks.push_back({"P2BM", 0, 0, 2, 2, -1, {word15(1, 2, 3), 0, word15(31, 0, 9), 2}});
    f.blocks.push_back({"P2BI", 1, 1, 1, 1, -1, {word15(4, 5, 6)}});
    ASSERT_TRUE(write_fixture(dir / "plain.p2", f));
    // Behind a prefix that starts like a PGM.
    write_file(dir / "prefixed.p2", "P5\n" + std::string(125, 'x') + read_text(dir / "plain.p2"));
    RunOptions fixed;
    fixed.env = {{"SOURCE_DATE_EPOCH", "1600000000"}};
    for (const char* input : {"plain.p2", "prefixed.p2"}) {
        SCOPED_TRACE(input);
        const RunResult r =
            tool({"recode", dir / input, "-o", dir / "r.p2", "--codec", "P2SF"}, fixed);
        ASSERT_EQ(r.status, 0) << r.err;
        const RunResult e =
            tool({"encode", dir / input, "-o", dir / "e.p2", "--codec", "p2sf"}, fixed);
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err, "pic2tool: " + (dir / input) +
                             ": a PIC2 file: its blocks are re-encoded as 'pic2tool recode "
                             "--codec P2SF' does\n");
        EXPECT_TRUE(read_text(dir / "e.p2") == read_text(dir / "r.p2"));
        unlink((dir / "e.p2").c_str());
        const RunResult d = tool({"encode", dir / input, "-o", dir / "e.p2", "--depth", "24"});
        EXPECT_EQ(d.status, 1);
        EXPECT_NE(d.err.find("a PIC2 file, which encode re-encodes as recode does, keeping its "
                             "depth and header texts: --depth cannot be applied"),
                  std::string::npos)
            << d.err;
        EXPECT_FALSE(exists(dir / "e.p2"));
        const std::string before = read_text(dir / "r.p2");
        const RunResult a = tool({"append", dir / "r.p2", dir / input, "--at", "0,0"});
        EXPECT_EQ(a.status, 1);
        EXPECT_EQ(a.err,
                  "pic2tool: " + (dir / input) + ": a PIC2 file, not a PNG or netpbm picture\n");
        EXPECT_TRUE(read_text(dir / "r.p2") == before);
    }
}

// An interlaced PNG, whose passes come row by row out of order, gives the
// pixels of the same picture stored plainly: sizes where some passes are
// empty or cut, alpha, and a 1-bit picture (netpbm's pnmtopng writes them).
TEST(Pic2toolRoundTrip, InterlacedPngGivesThePixelsOfItsPlainTwin) {
    ScratchDir dir;
    struct Case {
        const char* name;
        int w, h;
        bool alpha;
        bool bit;  // a PBM
    };
    const std::vector<Case> cases = {
        {"13 x 11", 13, 11, false, false},       {"1 x 1", 1, 1, false, false},
        {"2 x 9", 2, 9, false, false},           {"9 x 2 with alpha", 9, 2, true, false},
        {"17 x 5 of 1 bit", 17, 5, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rgb = busy_rgb(c.w, c.h);
        std::string picture = ppm(c.w, c.h, rgb);
        if (c.bit) {
            picture = "P1\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n";
            for (int i = 0; i < c.w * c.h; ++i) picture += (i * 7 % 5 < 2) ? "1 " : "0 ";
        }
        write_file(dir / "in.pnm", picture);
        std::string alpha;
        if (c.alpha) {
            std::string mask = "P2\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
            for (int i = 0; i < c.w * c.h; ++i) mask += i % 3 ? "255 " : "0 ";
            write_file(dir / "mask.pgm", mask);
            alpha = " -alpha=mask.pgm";
        }
        RunOptions in_dir;
        in_dir.cwd = dir.path();
        const RunResult made =
            run_program("/bin/sh",
                        {"-c", "pnmtopng" + alpha + " in.pnm > plain.png && pnmtopng -interlace" +
                                   alpha + " in.pnm > interlaced.png"},
                        in_dir);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(read_text(dir / "interlaced.png")[28], 1) << "not interlaced";
        for (const char* f : {"plain", "interlaced"}) {
            const RunResult e = tool({"encode", dir / (std::string(f) + ".png"), "-o",
                                      dir / (std::string(f) + ".p2"), "--codec", "P2BM"});
            ASSERT_EQ(e.status, 0) << e.err;
            ASSERT_EQ(tool({"decode", "--strip", dir / (std::string(f) + ".p2"), "-o",
                            dir / (std::string(f) + ".out.png")})
                          .status,
                      0);
        }
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> a, b;
        ASSERT_TRUE(read_png(dir / "plain.out.png", w, h, a));
        ASSERT_TRUE(read_png(dir / "interlaced.out.png", w, h, b));
        EXPECT_EQ(w, uint32_t(c.w));
        EXPECT_EQ(h, uint32_t(c.h));
        EXPECT_EQ(a, b);
        if (!c.alpha && !c.bit) {
            std::vector<uint8_t> want;
            for (size_t i = 0; i < rgb.size(); i += 3)
                want.insert(want.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
            EXPECT_EQ(b, want);
        }
    }
}

TEST(Pic2toolRoundTrip, RecodeRefusesWhatACompressedCodecWouldLose) {
    ScratchDir dir;
    Fixture f;
    f.blocks.push_back({"P2BM", 0, 0, 2, 1, -1, {word15(1, 1, 1), word15(2, 2, 2) | 1}});
    ASSERT_TRUE(write_fixture(dir / "odd.p2", f));
    for (const char* codec : {"P2SS", "P2SF"}) {
        const RunResult r =
            tool({"recode", dir / "odd.p2", "-o", dir / "out.p2", "--codec", codec});
        EXPECT_EQ(r.status, 1) << codec;
        EXPECT_NE(r.err.find("bit 0"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir / "out.p2"));
    }
    // The uncompressed codecs keep bit 0.
    EXPECT_EQ(tool({"recode", dir / "odd.p2", "-o", dir / "out.p2", "--codec", "P2BI"}).status, 0);
}

// A 4 x 3 canvas: block 1 (3 x 2 at 0,0), block 2 (2 x 2 at 2,1, its
// transparent colour T in one place) over it, block 3 (2 x 1 at -1,2) cut by
// the left edge; (3,0) and (1,2) are covered by nothing.
Fixture composed_fixture() {
    const uint32_t T = word15(1, 1, 1);
    Fixture f;
    f.width = 4;
    f.height = 3;
    f.blocks.push_back({"P2BM",
                        0,
                        0,
                        3,
                        2,
                        -1,
                        {word15(31, 0, 0), word15(0, 31, 0), word15(0, 0, 31), word15(1, 2, 3),
                         word15(4, 5, 6), T}});
    f.blocks.push_back(
        {"P2BI", 2, 1, 2, 2, int32_t(T), {T, word15(7, 8, 9), word15(10, 11, 12), T}});
    f.blocks.push_back({"P2BM", -1, 2, 2, 1, -1, {word15(31, 31, 31), word15(31, 16, 1)}});
    return f;
}

TEST(Pic2toolRoundTrip, DecodeComposesBlocksWithTransparency) {
    ScratchDir dir;
    ASSERT_TRUE(write_fixture(dir / "c.p2", composed_fixture()));
    const RunResult r = tool({"decode", dir / "c.p2", "-o", dir / "c.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(read_png(dir / "c.png", w, h, rgba));
    ASSERT_EQ(w, 4u);
    ASSERT_EQ(h, 3u);
    // R, G, B, A per pixel; a 5-bit field v shows as v * 8.
    const std::vector<uint8_t> expected = {
        0,   248, 0,  255, /**/ 248, 0,  0,  255, /**/ 0,  0,  248, 255, /**/ 0,  0,  0,  0,
        16,  8,   24, 255, /**/ 40,  32, 48, 255, /**/ 8,  8,  8,   255, /**/ 64, 56, 72, 255,
        128, 248, 8,  255, /**/ 0,   0,  0,  0,   /**/ 88, 80, 96,  255, /**/ 0,  0,  0,  0,
    };
    EXPECT_EQ(rgba, expected);

    // PPM has no alpha: uncovered and transparent places are black.
    ASSERT_EQ(tool({"decode", dir / "c.p2", "-o", dir / "c.ppm"}).status, 0);
    int pw = 0, ph = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(parse_ppm(read_text(dir / "c.ppm"), pw, ph, rgb));
    std::vector<uint8_t> expected_rgb;
    for (size_t i = 0; i < expected.size(); i += 4)
        expected_rgb.insert(expected_rgb.end(), expected.begin() + long(i),
                            expected.begin() + long(i) + 3);
    EXPECT_EQ(rgb, expected_rgb);

    // --full-range replicates the top bits: 31 gives 255, 16 gives 132, 1 gives 8.
    ASSERT_EQ(tool({"decode", dir / "c.p2", "-o", dir / "f.ppm", "--full-range"}).status, 0);
    ASSERT_TRUE(parse_ppm(read_text(dir / "f.ppm"), pw, ph, rgb));
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + 24, rgb.begin() + 27),
              (std::vector<uint8_t>{132, 255, 8}));
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + 3, rgb.begin() + 6),
              (std::vector<uint8_t>{255, 0, 0}));
}

// Blocks that run past the canvas's edges show only their part inside it:
// A past the right edge, B past the bottom, C past both, D before the left
// and top edges.
TEST(Pic2toolRoundTrip, BlocksBeyondTheCanvasAreCut) {
    ScratchDir dir;
    Fixture f;
    f.width = 4;
    f.height = 3;
    const auto c = [](uint32_t v) { return word15(v, 31 - v, v / 2); };
    f.blocks.push_back({"P2BM", 2, 0, 3, 1, -1, {c(1), c(2), c(3)}});
    f.blocks.push_back({"P2BI", 0, 2, 1, 2, -1, {c(4), c(5)}});
    f.blocks.push_back({"P2BM", 3, 2, 2, 2, -1, {c(6), c(7), c(8), c(9)}});
    f.blocks.push_back({"P2BI", -1, -1, 2, 2, -1, {c(10), c(11), c(12), c(13)}});
    ASSERT_TRUE(write_fixture(dir / "cut.p2", f));
    const RunResult r = tool({"decode", dir / "cut.p2", "-o", dir / "cut.ppm"});
    ASSERT_EQ(r.status, 0) << r.err;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(parse_ppm(read_text(dir / "cut.ppm"), w, h, rgb));
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 3);
    // 0 for black, else the v of c(v): red 31 - v, green v, blue v / 2, each times 8.
    const int expected[3][4] = {{13, 0, 1, 2}, {0, 0, 0, 0}, {4, 0, 0, 6}};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const int v = expected[y][x];
            const std::vector<uint8_t> want =
                v == 0 ? std::vector<uint8_t>{0, 0, 0}
                       : std::vector<uint8_t>{uint8_t((31 - v) * 8), uint8_t(v * 8),
                                              uint8_t(v / 2 * 8)};
            const size_t i = size_t(y * 4 + x) * 3;
            EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + long(i), rgb.begin() + long(i) + 3), want)
                << x << "," << y;
        }
}

TEST(Pic2toolRoundTrip, CanvasWithoutAHeaderSizeCoversTheBlocks) {
    ScratchDir dir;
    Fixture f = composed_fixture();
    f.width = 0;  // as a file written without saver settings has it
    f.height = 0;
    ASSERT_TRUE(write_fixture(dir / "c.p2", f));
    ASSERT_EQ(tool({"decode", dir / "c.p2", "-o", dir / "c.ppm"}).status, 0);
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(parse_ppm(read_text(dir / "c.ppm"), w, h, rgb));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 3);

    // The widest block starts left of the canvas: its x counts as 0, so
    // the canvas is as wide as the block.
    Fixture left;
    left.width = 0;
    left.height = 0;
    left.blocks.push_back({"P2BM", 0, 0, 1, 1, -1, {word15(1, 1, 1)}});
    left.blocks.push_back({"P2BM", -3, 1, 5, 1, -1, std::vector<uint32_t>(5, word15(2, 2, 2))});
    ASSERT_TRUE(write_fixture(dir / "left.p2", left));
    ASSERT_EQ(tool({"decode", dir / "left.p2", "-o", dir / "left.ppm"}).status, 0);
    ASSERT_TRUE(parse_ppm(read_text(dir / "left.ppm"), w, h, rgb));
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 2);
}

// RGBA with alpha 0 in a few places, one partly transparent pixel, and
// opaque black, whose value the transparent colour must not take.
PngPicture alpha_png() {
    PngPicture p;
    p.width = 5;
    p.height = 4;
    for (uint32_t i = 0; i < p.width * p.height; ++i) {
        const uint8_t a = (i % 7 == 3) ? 0 : (i == 11 ? 128 : 255);
        if (i == 1)
            p.data.insert(p.data.end(), {0, 0, 0, 255});
        else
            p.data.insert(p.data.end(), {uint8_t(i * 11), uint8_t(255 - i * 9), uint8_t(i * 5), a});
    }
    return p;
}

TEST(Pic2toolRoundTrip, PngAlphaBecomesATransparentColourAndComesBack) {
    ScratchDir dir;
    const PngPicture png = alpha_png();
    ASSERT_TRUE(write_png(dir / "in.png", png));
    for (const auto& [codec, depth] :
         std::vector<std::pair<std::string, std::string>>{{"P2BM", "24"},
                                                          {"P2BM", "15"},
                                                          {"P2SS", "24"},
                                                          {"P2SS", "15"},
                                                          {"P2SF", "24"},
                                                          {"P2SF", "15"}}) {
        SCOPED_TRACE(codec + " " + depth);
        const RunResult enc = tool(
            {"encode", dir / "in.png", "-o", dir / "a.p2", "--codec", codec, "--depth", depth});
        ASSERT_EQ(enc.status, 0) << enc.err;
        EXPECT_NE(enc.err.find("1 partly transparent pixels stored opaque"), std::string::npos)
            << enc.err;
        const RunResult info = tool({"info", "--json", dir / "a.p2"});
        EXPECT_EQ(info.out.find("\"transparent\": null"), std::string::npos) << info.out;
        ASSERT_EQ(tool({"decode", dir / "a.p2", "-o", dir / "out.png"}).status, 0);
        uint32_t w = 0, h = 0;
        std::vector<uint8_t> rgba;
        ASSERT_TRUE(read_png(dir / "out.png", w, h, rgba));
        ASSERT_EQ(rgba.size(), png.data.size());
        const uint8_t keep = depth == "24" ? 0xFF : 0xF8;
        for (size_t i = 0; i < rgba.size(); i += 4) {
            if (png.data[i + 3] == 0) {
                EXPECT_EQ(rgba[i + 3], 0) << "pixel " << i / 4;
                continue;
            }
            EXPECT_EQ(rgba[i + 3], 255) << "pixel " << i / 4;
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(rgba[i + c], png.data[i + c] & keep) << "pixel " << i / 4 << " " << c;
        }
    }
}

TEST(Pic2toolRoundTrip, AlphaIsDroppedWhenNoColourValueIsFree) {
    ScratchDir dir;
    // Every one of the 32768 15-bit colours once, then alpha 0 pixels.
    PngPicture p;
    p.width = 256;
    p.height = 129;
    for (uint32_t i = 0; i < p.width * p.height; ++i) {
        const uint32_t c = i & 0x7FFF;
        p.data.insert(p.data.end(), {uint8_t((c >> 10) << 3), uint8_t(((c >> 5) & 31) << 3),
                                     uint8_t((c & 31) << 3), uint8_t(i < 32768 ? 255 : 0)});
    }
    ASSERT_TRUE(write_png(dir / "full.png", p));
    const RunResult enc =
        tool({"encode", dir / "full.png", "-o", dir / "a.p2", "--codec", "P2BM", "--depth", "15"});
    ASSERT_EQ(enc.status, 0) << enc.err;
    EXPECT_NE(enc.err.find("alpha was dropped"), std::string::npos) << enc.err;
    const RunResult info = tool({"info", "--json", dir / "a.p2"});
    EXPECT_NE(info.out.find("\"transparent\": null"), std::string::npos) << info.out;
    // At depth 24 the same picture has values to spare.
    const RunResult enc24 =
        tool({"encode", dir / "full.png", "-o", dir / "b.p2", "--codec", "P2BM"});
    ASSERT_EQ(enc24.status, 0);
    EXPECT_EQ(enc24.err, "");
}

// The library holds at most 256 palette entries; a record of 300 must not
// make the recode invent a comment out of the entries it skipped.
TEST(Pic2toolRoundTrip, RecodeOfAnOversizedPaletteAddsNoComment) {
    ScratchDir dir;
    ASSERT_TRUE(write_oversized_palette_file(dir / "pal.p2", ""));
    ASSERT_EQ(tool({"recode", dir / "pal.p2", "-o", dir / "new.p2", "--codec", "P2SS"}).status, 0);
    const RunResult info = tool({"info", "--json", dir / "new.p2"});
    EXPECT_NE(info.out.find("\"palette_size\": 256"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"comment\": null"), std::string::npos) << info.out;
    EXPECT_EQ(tool({"verify", dir / "new.p2"}).status, 0);
}

}  // namespace
