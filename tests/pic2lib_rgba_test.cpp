// Whole pictures in one call: pic2_canvas_size and pic2_decode_rgba against
// pictures worked out by hand and against what `pic2tool decode` writes,
// and pic2_write_rgba against what `pic2tool encode` stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pic2lib/pic2.h"
#include "pic2lib/pic2_codec.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/pic2_streams.h"
#include "tests/support/pic2tool_support.h"
#include "tests/support/test_files.h"

namespace {

using namespace pic2tool_test;
using namespace pic2_bytes;

using Rgba = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Decoded {
    int result = 0;
    int code = 0;
    int32_t width = 0, height = 0;
    Rgba rgba;
};

// Opens the bytes from memory and composes them.
Decoded decode(const Bytes& file, unsigned flags, int64_t max_pixels = 0) {
    Decoded d;
    Pic2File* h = pic2_open_memory(file.data(), file.size());
    if (!h) {
        d.result = -1;
        d.code = pic2_errno;
        return d;
    }
    if (pic2_canvas_size(h, &d.width, &d.height) != 0) {
        d.result = -1;
        d.code = pic2_errno;
        pic2_close(h);
        return d;
    }
    d.rgba.assign(size_t(d.width) * size_t(d.height) * 4, 0xAA);
    pic2_errno = 0;
    d.result = pic2_decode_rgba(h, d.rgba.data(), size_t(d.width) * 4, flags, max_pixels);
    d.code = pic2_errno;
    pic2_close(h);
    return d;
}

// Pixel values of a test picture at a depth: varied, bit 0 of 15-bit words
// clear as the compressed codecs store them.
uint32_t value_at(int depth, int x, int y, int seed) {
    const uint32_t v = uint32_t(x * 7 + y * 13 + seed * 101) * 2654435761u;
    return depth == 15 ? (v >> 8) & 0xFFFEu : (v >> 4) & 0xFFFFFFu;
}

FixtureBlock test_block(const char* tag, int depth, int16_t x, int16_t y, int16_t w, int16_t h,
                        int seed) {
    FixtureBlock b;
    b.tag = tag;
    b.x = x;
    b.y = y;
    b.width = w;
    b.height = h;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) b.pixels.push_back(value_at(depth, i, j, seed));
    return b;
}

class DecodeRgba : public ::testing::Test {
  protected:
    Bytes written(const Fixture& f) {
        const std::string path = dir_.file("f.p2");
        EXPECT_TRUE(write_fixture(path, f));
        return read_file(path);
    }
    // What `pic2tool decode` makes of the bytes, as RGBA.
    Rgba tool_rgba(const Bytes& file, bool full_range, uint32_t& w, uint32_t& h) {
        const std::string in = dir_.file("in.p2"), out = dir_.file("out.png");
        write_file(in, file);
        std::vector<std::string> args = {"decode", in, "-o", out};
        if (full_range) args.push_back("--full-range");
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        Rgba rgba;
        EXPECT_TRUE(read_png(out, w, h, rgba));
        return rgba;
    }
    ScratchDir dir_;
};

// Every codec at both depths: overlapping blocks, one keyed, one reaching
// past the left edge and one past the canvas; the header's size or, left
// out, the blocks' extent; behind a prefix and with an unknown block.
TEST_F(DecodeRgba, ComposesAsTheToolDecodes) {
    for (const char* tag : {"P2BI", "P2BM", "P2SF", "P2SS"})
        for (const int16_t depth : {int16_t(15), int16_t(24)})
            for (const bool sized : {false, true}) {
                SCOPED_TRACE(std::string(tag) + " depth " + std::to_string(depth) +
                             (sized ? " sized" : " extent"));
                Fixture f;
                f.depth = depth;
                f.width = sized ? 36 : -1;
                f.height = sized ? 28 : -1;
                f.blocks.push_back(test_block(tag, depth, 0, 0, 30, 20, 1));
                FixtureBlock keyed = test_block(tag, depth, 22, 10, 20, 16, 2);
                // A key some pixels match; at depth 15 with bit 0 set, which
                // the comparison leaves out.
                keyed.transparent = int32_t(keyed.pixels[5] | (depth == 15 ? 1 : 0));
                keyed.pixels[17] = keyed.pixels[40] = keyed.pixels[5];
                f.blocks.push_back(keyed);
                f.blocks.push_back(test_block(tag, depth, -5, 22, 12, 10, 3));
                const Bytes plain = written(f);
                const Bytes prefixed = cat(Bytes(128, 'p'), plain);
                Bytes unknown(plain.begin(), plain.end() - 8);
                unknown = cat(unknown, block("ZZZZ", 50, 50, 0, 0, Bytes(40, 9)));
                unknown = cat(unknown, terminator());
                for (const bool full : {false, true}) {
                    uint32_t w = 0, h = 0;
                    const Rgba want = tool_rgba(plain, full, w, h);
                    ASSERT_EQ(w, sized ? 36u : 42u);
                    ASSERT_EQ(h, sized ? 28u : 32u);
                    const unsigned flags = full ? PIC2_DECODE_FULL_RANGE : 0;
                    for (const Bytes* file :
                         {&plain, &prefixed, static_cast<const Bytes*>(&unknown)}) {
                        const Decoded d = decode(*file, flags);
                        ASSERT_EQ(d.result, 0) << d.code;
                        EXPECT_EQ(uint32_t(d.width), w);
                        EXPECT_EQ(uint32_t(d.height), h);
                        EXPECT_TRUE(d.rgba == want) << "full range " << full;
                    }
                }
            }
}

// A picture worked out by hand: 4 x 3 at depth 15, a first block hanging
// off the left edge and a keyed one off the right and bottom edges.
TEST_F(DecodeRgba, HandMadeCanvas) {
    Fixture f;
    f.depth = 15;
    f.width = 4;
    f.height = 3;
    const uint32_t red = word15(0, 31, 0), green = word15(31, 0, 0), blue = word15(0, 0, 31),
                   grey = word15(16, 16, 16), key = word15(1, 2, 3);
    FixtureBlock a;
    a.x = -1;
    a.width = 3;
    a.height = 2;
    a.pixels = {blue, red, green, blue, green, red};
    FixtureBlock b;
    b.tag = "P2BI";
    b.x = 2;
    b.y = 1;
    b.width = 3;
    b.height = 3;
    b.transparent = int32_t(key | 1);
    b.pixels = {grey, key, grey, key, grey, grey, grey, grey, grey};
    f.blocks = {a, b};
    const Bytes file = written(f);
    const uint8_t o = 0, R = 248, F = 255, G = 128;  // G: 16 << 3
    const Rgba shifted = {
        R, o, o, F, o, R, o, F, o, o, o, o, o, o, o, o,  // row 0: red green, nothing
        o, R, o, F, R, o, o, F, G, G, G, F, o, o, o, o,  // row 1: green red, grey, key
        o, o, o, o, o, o, o, o, o, o, o, o, G, G, G, F,  // row 2: key, grey
    };
    Decoded d = decode(file, 0);
    ASSERT_EQ(d.result, 0);
    EXPECT_TRUE(d.rgba == shifted);
    Rgba full = shifted;
    for (size_t i = 0; i < full.size(); ++i)
        if (full[i] == R)
            full[i] = 255;
        else if (full[i] == G && i % 4 != 3)
            full[i] = 128 | 4;
    d = decode(file, PIC2_DECODE_FULL_RANGE);
    ASSERT_EQ(d.result, 0);
    EXPECT_TRUE(d.rgba == full);
}

TEST_F(DecodeRgba, CanvasSize) {
    struct Case {
        int16_t width, height;                       // the header's
        std::vector<std::array<int16_t, 4>> blocks;  // x, y, width, height
        int32_t want_w, want_h;
    };
    const Case cases[] = {
        {50, 40, {{0, 0, 10, 10}}, 50, 40},
        {-1, -1, {{-5, -5, 10, 10}, {3, 4, 2, 2}}, 10, 10},  // from the origin
        {0, 30, {{100, 0, 10, 5}}, 110, 30},
        {-1, -1, {}, 0, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.width = c.width;
        f.height = c.height;
        for (const auto& b : c.blocks)
            f.blocks.push_back(test_block("P2BM", 15, b[0], b[1], b[2], b[3], 1));
        Bytes file = written(f);
        // A width the header states does not count when it is not positive.
        if (c.width <= 0) set_be16(file, 116, uint16_t(c.width));
        if (c.height <= 0) set_be16(file, 118, uint16_t(c.height));
        // An unknown block far out adds nothing.
        Bytes with_unknown(file.begin(), file.end() - 8);
        with_unknown = cat(with_unknown, block("ZZZZ", 900, 900, 0, 0, {}));
        with_unknown = cat(with_unknown, terminator());
        for (const Bytes* b : {&file, &with_unknown}) {
            Pic2File* h = pic2_open_memory(b->data(), b->size());
            ASSERT_NE(h, nullptr);
            int32_t w = -7, ht = -7;
            EXPECT_EQ(pic2_canvas_size(h, &w, &ht), 0);
            EXPECT_EQ(w, c.want_w);
            EXPECT_EQ(ht, c.want_h);
            EXPECT_EQ(pic2_close(h), 0);
        }
    }
}

// A file that grows between the canvas and the decode (another program
// appends to it, or rewrites it) cannot make the decode write past the
// pixels the caller sized by pic2_canvas_size: the decode keeps to the
// canvas the handle first gave.
TEST_F(DecodeRgba, CanvasStaysWhatItFirstWas) {
    Fixture f;
    f.width = -1;
    f.height = -1;
    f.blocks.push_back(test_block("P2BM", 15, 0, 0, 4, 2, 1));
    ByteStream s;
    s.bytes = written(f);
    set_be16(s.bytes, 116, uint16_t(-1));
    set_be16(s.bytes, 118, uint16_t(-1));
    const Pic2Io io = byte_stream_io(true);
    Pic2File* h = pic2_open_io(&io, &s);
    ASSERT_NE(h, nullptr);
    int32_t w = 0, ht = 0;
    ASSERT_EQ(pic2_canvas_size(h, &w, &ht), 0);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(ht, 2);
    // The block moves down by 6 lines: its extent is now 4 x 8. What the
    // library had read ahead is dropped, so that it reads the change.
    const size_t block_at = be32(s.bytes, 106);
    set_be16(s.bytes, block_at + 16, 6);
    pic2_drop_read_buffer(h);
    constexpr size_t kGuard = 64;
    Rgba pixels(size_t(w) * size_t(ht) * 4 + kGuard, 0xAA);
    EXPECT_EQ(pic2_decode_rgba(h, pixels.data(), size_t(w) * 4, 0, 0), 0);
    EXPECT_TRUE(std::all_of(pixels.end() - long(kGuard), pixels.end(),
                            [](uint8_t b) { return b == 0xAA; }));
    int32_t w2 = 0, h2 = 0;
    EXPECT_EQ(pic2_canvas_size(h, &w2, &h2), 0);
    EXPECT_EQ(w2, 4);
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(pic2_close(h), 0);
}

// The limit is applied to the canvas before any block is read: a first
// block that cannot be walked shows whether the walk happened.
TEST_F(DecodeRgba, PixelLimit) {
    const Bytes broken = header(15, 100, 100, 124) + block("P2BM", 1, 1, 0, 0, {}, 3);
    struct Case {
        Bytes file;
        int64_t max_pixels;
        int code;
    };
    const Case cases[] = {
        {broken, 9999, PIC2_ELIMIT},
        {broken, 10000, PIC2_EFORMAT},  // within the limit: the walk fails
        {header(15, 8192, 8193, 124) + terminator(), 0, PIC2_ELIMIT},  // 0: the default
        {header(15, -1, -1, 124) + block("P2BM", 100, 101, 0, 0, {}) + terminator(), 10000,
         PIC2_ELIMIT},  // the extent, from block headers alone
    };
    for (const Case& c : cases) {
        Pic2File* h = pic2_open_memory(c.file.data(), c.file.size());
        ASSERT_NE(h, nullptr);
        Rgba rgba(100 * 101 * 4, 0x5A);
        pic2_errno = 0;
        EXPECT_EQ(pic2_decode_rgba(h, rgba.data(), 400, 0, c.max_pixels), -1);
        EXPECT_EQ(pic2_errno, c.code);
        if (c.code == PIC2_ELIMIT) {
            EXPECT_EQ(std::count(rgba.begin(), rgba.end(), 0x5A), long(rgba.size()));
            // Refused by the caller's limit the file is sound: the close says so.
            EXPECT_EQ(pic2_close(h), 0);
        } else {
            EXPECT_EQ(pic2_close(h), -1);
        }
    }
}

TEST_F(DecodeRgba, Failures) {
    Fixture f;
    f.blocks.push_back(test_block("P2SS", 15, 0, 0, 40, 30, 4));
    const Bytes good = written(f);
    // Cut inside the block's data: a short read, and the close fails.
    const Bytes cut(good.begin(), good.begin() + long(good.size() / 2));
    Decoded d = decode(cut, 0);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.code, PIC2_ESHORT);
    // A depth without pixels to decode.
    Bytes depth8 = good;
    set_be16(depth8, 110, 8);
    d = decode(depth8, 0);
    EXPECT_EQ(d.result, -1);
    EXPECT_EQ(d.code, PIC2_EFORMAT);
    // Rows closer than a canvas row, and a handle that writes.
    Pic2File* h = pic2_open_memory(good.data(), good.size());
    ASSERT_NE(h, nullptr);
    Rgba rgba(40 * 30 * 4);
    EXPECT_EQ(pic2_decode_rgba(h, rgba.data(), 40 * 4 - 1, 0, 0), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(pic2_decode_rgba(h, rgba.data(), 40 * 4, 0, 0), 0);
    EXPECT_EQ(pic2_close(h), 0);
    pic2_set_saver("", 15, -1, -1, 0, 0, 0);
    h = pic2_create(dir_.file("w.p2").c_str(), "", nullptr, "", 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pic2_decode_rgba(h, rgba.data(), 40 * 4, 0, 0), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(pic2_canvas_size(h, nullptr, nullptr), -1);
    pic2_close(h);
    EXPECT_EQ(pic2_decode_rgba(nullptr, rgba.data(), 40 * 4, 0, 0), -1);
}

// --- pic2_write_rgba ---

class WriteRgba : public DecodeRgba {
  protected:
    // What `pic2tool encode` stores for the RGBA picture, and the same
    // header fields and pixels written through pic2_write_rgba.
    void expect_tool_bytes(const Rgba& rgba, uint32_t w, uint32_t h, const char* tag, int depth,
                           int want_dropped) {
        const std::string png = dir_.file("in.png"), out = dir_.file("out.p2");
        PngPicture picture;
        picture.width = w;
        picture.height = h;
        picture.data = rgba;
        ASSERT_TRUE(write_png(png, picture));
        RunOptions opt;
        opt.env = {{"SOURCE_DATE_EPOCH", "1000000"}, {"PIC2_USER", kUnset}};
        const RunResult r = tool(
            {"encode", png, "-o", out, "--codec", tag, "--depth", std::to_string(depth), "--strip"},
            opt);
        ASSERT_EQ(r.status, 0) << r.err;
        const Bytes want = read_file(out);
        ASSERT_GE(want.size(), 124u);
        Pic2Header th;
        std::memcpy(&th, want.data(), 124);
        char saver[31] = {};
        std::memcpy(saver, th.saver, 30);
        pic2_set_saver(saver, int16_t(depth), -1, -1, 0, 0, 0);
        pic2_set_palette(0, 0, nullptr);
        ByteStream s;
        const Pic2Io io = byte_stream_io();
        Pic2File* f = pic2_create_io(&io, &s, "out.p2", "", nullptr, "", 0);
        ASSERT_NE(f, nullptr);
        pic2_set_time(f, 1000000);
        int dropped = -1;
        EXPECT_EQ(
            pic2_write_rgba(f, tag, 0, 0, int16_t(w), int16_t(h), rgba.data(), w * 4, 4, &dropped),
            0);
        EXPECT_EQ(dropped, want_dropped);
        EXPECT_EQ(pic2_close(f), 0);
        EXPECT_EQ(s.closes, 1);
        EXPECT_TRUE(s.bytes == want) << tag << " depth " << depth;
    }
};

TEST_F(WriteRgba, StoresWhatTheToolStores) {
    const uint32_t w = 23, h = 9;
    Rgba opaque, keyed;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = value_at(24, int(x), int(y), 5);
            const uint8_t px[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 255};
            opaque.insert(opaque.end(), px, px + 4);
        }
    keyed = opaque;
    // Black in use, so that the key is the next value up; a pixel half
    // transparent is stored opaque.
    std::memset(&keyed[0], 0, 3);
    keyed[4 * 5 + 3] = keyed[4 * 77 + 3] = 0;
    keyed[4 * 9 + 3] = 128;
    for (const char* tag : {"P2BI", "P2BM", "P2SF", "P2SS"})
        for (const int depth : {15, 24}) {
            expect_tool_bytes(opaque, w, h, tag, depth, 0);
            expect_tool_bytes(keyed, w, h, tag, depth, 0);
        }
}

// Every value of depth 15 in use: no key is left and the alpha goes.
TEST_F(WriteRgba, EveryValueInUseDropsTheAlpha) {
    const uint32_t w = 256, h = 129;
    Rgba rgba;
    for (uint32_t i = 0; i < w * h; ++i) {
        const uint32_t code = i % 32768;
        const uint8_t px[4] = {uint8_t(((code >> 5) & 31) << 3), uint8_t((code >> 10) << 3),
                               uint8_t((code & 31) << 3), uint8_t(i == 32768 ? 0 : 255)};
        rgba.insert(rgba.end(), px, px + 4);
    }
    expect_tool_bytes(rgba, w, h, "P2BM", 15, 1);
}

// Three channels; the key in the block header and in the pixels read back.
TEST_F(WriteRgba, RgbAndTheKeyReadBack) {
    const uint8_t rgb[2 * 3] = {10, 20, 30, 40, 50, 60};
    const uint8_t rgba[2 * 4] = {0, 0, 0, 255, 9, 9, 9, 0};
    for (const int depth : {15, 24}) {
        pic2_set_saver("t", int16_t(depth), -1, -1, 0, 0, 0);
        ByteStream s;
        const Pic2Io io = byte_stream_io();
        Pic2File* f = pic2_create_io(&io, &s, nullptr, "", nullptr, "", 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(pic2_write_rgba(f, "P2SS", 0, 0, 2, 1, rgb, 6, 3, nullptr), 0);
        EXPECT_EQ(pic2_block(f)->flags & 1, 0);
        EXPECT_EQ(pic2_write_rgba(f, "P2BM", 0, 1, 2, 1, rgba, 8, 4, nullptr), 0);
        EXPECT_EQ(pic2_block(f)->flags & 1, 1);
        // 0 (black) is in use: the lowest free value is the next one up.
        EXPECT_EQ(pic2_block(f)->transparent, depth == 15 ? 2u : 1u);
        EXPECT_EQ(pic2_write_rgba(f, "P2BM", 0, 0, 2, 1, rgba, 8, 5, nullptr), -1);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        EXPECT_EQ(pic2_write_rgba(f, "NONE", 0, 0, 2, 1, rgba, 8, 4, nullptr), -1);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        EXPECT_EQ(pic2_close(f), 0);
        const Decoded d = decode(s.bytes, PIC2_DECODE_FULL_RANGE);
        ASSERT_EQ(d.result, 0);
        ASSERT_EQ(d.rgba.size(), 2u * 2 * 4);
        uint8_t r = 0, g = 0, b = 0;
        if (depth == 15)
            pic2_unpack15(pic2_pack15(40, 50, 60), &r, &g, &b, 1);
        else
            pic2_unpack24(pic2_pack24(40, 50, 60), &r, &g, &b);
        EXPECT_EQ(Rgba(d.rgba.begin() + 4, d.rgba.begin() + 8), (Rgba{r, g, b, 255}));
        EXPECT_EQ(Rgba(d.rgba.begin() + 8, d.rgba.end()), (Rgba{0, 0, 0, 255, 0, 0, 0, 0}));
    }
    // A handle that reads cannot take a block.
    const Bytes file = header(15, 1, 1, 124) + terminator();
    Pic2File* h = pic2_open_memory(file.data(), file.size());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pic2_write_rgba(h, "P2BM", 0, 0, 1, 1, rgb, 3, 3, nullptr), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(pic2_close(h), 0);
}

TEST(Pic2Pixels, PackAndUnpack) {
    uint8_t r = 0, g = 0, b = 0;
    EXPECT_EQ(pic2_pack15(255, 0, 0), 0x07C0);
    EXPECT_EQ(pic2_pack15(0, 255, 0), int32_t(int16_t(0xF800)));  // sign-extended
    EXPECT_EQ(pic2_pack24(1, 2, 3), 0x020103);
    pic2_unpack15(int32_t(int16_t(0xFFFF)), &r, &g, &b, 0);
    EXPECT_EQ((Rgba{r, g, b}), (Rgba{248, 248, 248}));
    pic2_unpack15(0xFFFE, &r, &g, &b, 1);
    EXPECT_EQ((Rgba{r, g, b}), (Rgba{255, 255, 255}));
    pic2_unpack15(pic2_pack15(0x80, 0x40, 0x08), &r, &g, &b, 1);
    EXPECT_EQ((Rgba{r, g, b}), (Rgba{0x84, 0x42, 0x08}));
    pic2_unpack24(0x7F020103, &r, &g, &b);  // the top byte is not a sample
    EXPECT_EQ((Rgba{r, g, b}), (Rgba{1, 2, 3}));
}

TEST(Pic2Version, AgreesWithTheMacros) {
    EXPECT_EQ(std::string(pic2_version()), std::to_string(PIC2_VERSION_MAJOR) + "." +
                                               std::to_string(PIC2_VERSION_MINOR) + "." +
                                               std::to_string(PIC2_VERSION_PATCH));
}

}  // namespace
