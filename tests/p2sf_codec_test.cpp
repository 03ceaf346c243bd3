// P2SF blocks at the bit level: streams worked out by hand from the block
// format, written by the encoder byte for byte and read back by the decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/p2sf.h"
#include "tests/support/p2sf_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2sf_test;

// Raw colour bits of a value at depth 15 (bits 15..1) as a string.
std::string raw15(int32_t v) {
    std::string s = "0";
    for (int b = 15; b >= 1; --b) s += (v >> b & 1) ? '1' : '0';
    return s;
}

// Concatenated code strings (kept out of operator+ chains, which trip a
// false -Wrestrict in GCC 12).
std::string cat(std::initializer_list<std::string> parts) {
    std::string s;
    for (const std::string& p : parts) s += p;
    return s;
}

struct StreamCase {
    const char* name;
    Picture pic;
    Bytes data;  // the block data the writer must produce
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

Picture pic(int depth, int w, int h, std::vector<int32_t> px) {
    Picture p;
    p.depth = depth;
    p.width = w;
    p.height = h;
    p.px = std::move(px);
    return p;
}

Picture zeros(int depth, int w, int h) {
    return pic(depth, w, h, std::vector<int32_t>(size_t(w) * size_t(h), 0));
}

constexpr int32_t A = 0x1002, B = 0x2004, C = 0x3006;  // keys 0x10, 0x20, 0x30

std::vector<StreamCase> stream_cases() {
    return {
        {"worked_example",
         pic(15, 4, 2, {0, 0, 0x14, 0x14, 0, 0x14, 0x14, 0x14}),
         {0xA0, 0x01, 0x57, 0x20, 0xA8, 0x00}},
        {"all_zero_640x400", zeros(15, 640, 400), {0xFF, 0xFF, 0xBD, 0x00, 0x40, 0x00}},
        {"single_zero_15", zeros(15, 1, 1), {0x80, 0x00}},
        {"single_zero_24", zeros(24, 1, 1), {0x80, 0x00}},
        {"single_0x14_15", pic(15, 1, 1, {0x14}), {0x00, 0x05, 0x00, 0x00}},
        {"single_0x123456_24", pic(24, 1, 1, {0x123456}), {0x04, 0x8D, 0x15, 0x80, 0x00}},
        // L = A B A over N = B B A: the pixel at 0 may not take x + 2, which
        // the A above it claims first.
        {"x_plus_2_kept_for_pixel_above", pic(15, 3, 2, {A, B, A, B, B, A}),
         closed_stream(cat(
             {"0", raw15(A), "0", "0", raw15(B), "1011", "0", raw15(A), "11", "100", "0", "0"}))},
        // The same with C above position 2: x + 2 is free for the pixel at 0.
        {"x_plus_2_taken", pic(15, 3, 2, {A, B, C, B, B, A}),
         closed_stream(cat(
             {"0", raw15(A), "1000", "0", raw15(B), "1011", "0", raw15(C), "0", "100", "0", "0"}))},
        // Colour 0 in a ring nothing was put into is entry 0; after one raw
        // colour it is entry 1.
        {"zero_at_entry_0_of_fresh_ring", pic(15, 2, 1, {0x1400, 0}),
         closed_stream(cat({"0", raw15(0x1400), "0", "0", "1000000", "0", "0"}))},
        {"zero_at_entry_1_after_one_put", pic(15, 3, 1, {0x1400, 0x1402, 0}),
         closed_stream(
             cat({"0", raw15(0x1400), "0", "0", raw15(0x1402), "0", "0", "1000001", "0", "0"}))},
        // Runs around the escape value: 1022 is itself, 1023 and 1024 are
        // written one higher; 1023 alone would be the escape.
        {"run_1022", zeros(24, 1022, 1),
         closed_stream("111111111"
                       "0"
                       "111111111")},
        {"run_1023", zeros(24, 1023, 1),
         closed_stream("1111111111"
                       "0"
                       "0000000001")},
        {"run_1024", zeros(15, 1024, 1),
         closed_stream("1111111111"
                       "0"
                       "0000000010")},
        // Codes ending exactly on a byte boundary (32 bits) get two zero bytes.
        {"codes_end_on_byte_boundary",
         pic(24, 5, 1, std::vector<int32_t>(5, 0x123456)),
         {0x04, 0x8D, 0x15, 0x99, 0x00, 0x00}},
        // A block without pixels is its one run code.
        {"width_0", zeros(15, 0, 5), {0x00, 0x00}},
        {"height_0", zeros(24, 7, 0), {0x00, 0x00}},
    };
}

class P2sfStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(P2sfStream, WriterProducesTheStreamAndReaderReturnsTheLines) {
    const StreamCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("S.p2");
    const WriteResult w = write_p2sf(path, c.pic);
    ASSERT_EQ(w.begin, 0);
    ASSERT_FALSE(w.lines.empty());
    EXPECT_EQ(w.lines.back(), -2);
    EXPECT_EQ(w.close, 0);
    const BlockData got = first_block_data(read_file(path));
    EXPECT_EQ(hex(got.data), hex(c.data));
    EXPECT_EQ(got.size, 26 + c.data.size());

    const ReadResult r = read_p2sf(path);
    ASSERT_EQ(r.begin, 0);
    EXPECT_EQ(r.results, all_lines(c.pic.height));
    EXPECT_EQ(r.pixels(), read_back(Codec::P2SF, c.pic));
}

INSTANTIATE_TEST_SUITE_P(HandMade, P2sfStream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(P2sfWriter, LineNumbersAskedForAndHeightOneEndsAtOnce) {
    ScratchDir dir;
    Picture p = pic(15, 5, 4, std::vector<int32_t>(20, 0x14));
    WriteResult w = write_p2sf(dir.file("a.p2"), p);
    EXPECT_EQ(w.lines, (std::vector<int16_t>{1, 2, 3, -2}));
    p.height = 1;
    p.px.resize(5);
    w = write_p2sf(dir.file("b.p2"), p);
    EXPECT_EQ(w.lines, (std::vector<int16_t>{-2}));
}

// Bits the writer does not carry: bit 0 and bits 16..31 at depth 15, bits
// 24..31 at depth 24. Values that differ only there are still distinct
// colours to the writer, and come back without them.
TEST(P2sfWriter, BitsOutsideTheDepthAreDroppedButStillSeparateColours) {
    ScratchDir dir;
    Picture p15 = pic(15, 4, 1, {0x14, 0x15, int32_t(0xFFFF0014u), 0x14});
    ASSERT_EQ(write_p2sf(dir.file("a.p2"), p15).close, 0);
    // Every pixel is a change; the second and third find 0x14 cached.
    EXPECT_EQ(hex(first_block_data(read_file(dir.file("a.p2"))).data),
              hex(closed_stream(cat({"0", raw15(0x14), "0", "0", raw15(0x15), "0", "0", raw15(0x14),
                                     "0", "0", "1000010", "0", "0"}))));
    ReadResult r = read_p2sf(dir.file("a.p2"));
    EXPECT_EQ(r.pixels(), (std::vector<int32_t>{0x14, 0x14, 0x14, 0x14}));

    Picture p24 = pic(24, 2, 2, {0x123456, int32_t(0xAB123456u), 0x7F000001, 1});
    ASSERT_EQ(write_p2sf(dir.file("b.p2"), p24).close, 0);
    r = read_p2sf(dir.file("b.p2"));
    EXPECT_EQ(r.pixels(), (std::vector<int32_t>{0x123456, 0x123456, 1, 1}));
}

TEST(P2sfReader, StopsAtTheLastCodeAndNeverNeedsTheClosingBytes) {
    ScratchDir dir;
    const std::string path = dir.file("cut.p2");
    // The worked example's codes end in its fifth byte; the file ends there.
    write_file(path, make_file(15, 4, 2, {0xA0, 0x01, 0x57, 0x20, 0xA8}, false));
    ReadResult r = read_p2sf(path);
    EXPECT_EQ(r.results, all_lines(2));
    EXPECT_EQ(r.pixels(), (std::vector<int32_t>{0, 0, 0x14, 0x14, 0, 0x14, 0x14, 0x14}));
    EXPECT_EQ(r.error, 0);

    // Cut after four bytes: line 0 (26 bits) is delivered, line 1 runs out.
    write_file(path, make_file(15, 4, 2, {0xA0, 0x01, 0x57, 0x20}, false));
    r = read_p2sf(path);
    EXPECT_EQ(r.results, (std::vector<int16_t>{0, -1}));
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], (std::vector<int32_t>{0, 0, 0x14, 0x14}));
    EXPECT_EQ(r.error, PIC2_ESHORT);
    EXPECT_EQ(r.errno_after, PIC2_ESHORT);
}

TEST(P2sfReader, EmptyBlocks) {
    ScratchDir dir;
    const std::string path = dir.file("e.p2");
    // Height 0 reads nothing at all: no byte after the block header.
    write_file(path, make_file(15, 9, 0, {}, false));
    ReadResult r = read_p2sf(path);
    EXPECT_EQ(r.results, (std::vector<int16_t>{-2}));
    EXPECT_EQ(r.error, 0);

    // Width 0 reads the one run code in the call for line 0.
    write_file(path, make_file(24, 0, 3, {0x00}, false));
    r = read_p2sf(path);
    EXPECT_EQ(r.results, all_lines(3));
    EXPECT_EQ(r.error, 0);
    write_file(path, make_file(24, 0, 3, {}, false));
    r = read_p2sf(path);
    EXPECT_EQ(r.results, (std::vector<int16_t>{-1}));
    EXPECT_EQ(r.error, PIC2_ESHORT);
}

// An escape read right after a change pixel: the unmarked pixels repeat
// without a count until the 1023rd marked pixel, after whose propagation
// code the next run code is read.
TEST(P2sfReader, EscapeCoversTheNext1023MarkedPixels) {
    // Line 0 alternates P and Q, every pixel a change pixel carried straight
    // down except at the positions in unmarked; the run code after line 0's
    // last pixel is the escape. Line 1 then holds 1026 marked pixels; the
    // 1023rd of them is at 1025, after which a run of 1 covers position 1029.
    const int w = 1030;
    const uint32_t P = 0x0100, Q = 0x0200;  // keys 1 and 2
    const std::vector<int> unmarked = {5, 6, 100, 1029};
    auto is_unmarked = [&](int x) {
        for (int u : unmarked)
            if (u == x) return true;
        return false;
    };
    std::vector<int32_t> line0(w), line1(w);
    std::string bits = "0";  // run 0: (0,0) differs from the 0 before it
    for (int x = 0; x < w; ++x) {
        const uint32_t v = (x & 1) ? Q : P;
        line0[size_t(x)] = int32_t(v);
        // Rings 0, 1 and 2 first see their colour raw; afterwards it is the
        // newest entry of its ring.
        bits += x < 3 ? raw15(v) : "1000000";
        bits += is_unmarked(x) ? "0" : "11";
        bits += x < w - 1 ? "0"
                          : "1111111111"
                            "0"
                            "0000000000";
    }
    int marked_seen = 0;
    for (int x = 0; x < w; ++x) {
        if (is_unmarked(x)) {
            line1[size_t(x)] = line1[size_t(x) - 1];
            continue;
        }
        line1[size_t(x)] = line0[size_t(x)];
        bits += "0";  // last line: not carried
        if (++marked_seen == 1023) {
            EXPECT_EQ(x, 1025);
            bits += "100";  // run of 1 for the unmarked 1029
        }
    }
    ScratchDir dir;
    const std::string path = dir.file("esc.p2");
    write_file(path, make_file(15, w, 2, closed_stream(bits)));
    const ReadResult r = read_p2sf(path);
    ASSERT_EQ(r.results, all_lines(2));
    EXPECT_EQ(r.lines[0], line0);
    EXPECT_EQ(r.lines[1], line1);
    EXPECT_EQ(r.error, 0);
}

TEST(P2sfReader, RunCodeOfMoreThan31OnesIsRefused) {
    ScratchDir dir;
    const std::string path = dir.file("g.p2");
    // 31 ones, a zero and 31 value bits is the longest code: a run that
    // covers the single pixel.
    write_file(path, make_file(15, 1, 1, {0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x00}, false));
    ReadResult r = read_p2sf(path);
    EXPECT_EQ(r.results, all_lines(1));
    EXPECT_EQ(r.pixels(), (std::vector<int32_t>{0}));
    EXPECT_EQ(r.error, 0);

    // 32 ones: refused as soon as the 32nd is seen, even with the file
    // ending right there.
    write_file(path, make_file(15, 1, 1, {0xFF, 0xFF, 0xFF, 0xFF}, false));
    r = read_p2sf(path);
    EXPECT_EQ(r.results, (std::vector<int16_t>{-1}));
    EXPECT_EQ(r.error, PIC2_EFORMAT);
    EXPECT_EQ(r.errno_after, PIC2_EFORMAT);

    // The same code later in the stream, after a change pixel of line 1.
    write_file(path, make_file(15, 1, 2,
                               closed_stream(cat({"0", raw15(0x14), "0", std::string(40, '1')}))));
    r = read_p2sf(path);
    EXPECT_EQ(r.results, (std::vector<int16_t>{-1}));
    EXPECT_EQ(r.error, PIC2_EFORMAT);
}

// The reader's pixel routine reads one colour code from wherever the stream
// stands, against the ring of the value it is given.
TEST(P2sfReader, PixelRoutineReadsColourCodes) {
    ScratchDir dir;
    const std::string path = dir.file("px.p2");
    // Raw 0x123456 into ring 0x00, then entry 0 of ring 0x00, then raw 0x7F
    // into ring 0x12, then entry 1 of ring 0x12 (its old zeros).
    // 64 bits, and the file ends right after them.
    write_file(path, make_file(24, 1, 1,
                               bits_to_bytes(cat({"0", "000100100011010001010110", "1000000", "0",
                                                  "000000000000000001111111", "1000001"})),
                               false));
    Pic2File* h = pic2_open(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_first_block(h), 1);
    ASSERT_EQ(pic2_begin_read(h), 0);
    ASSERT_EQ(h->pixel_fn, p2sf_read_pixel24);
    EXPECT_EQ(h->pixel_fn(h, 0x00FFFF), 0x123456);
    EXPECT_EQ(h->pixel_fn(h, 0x000000), 0x123456);
    EXPECT_EQ(h->pixel_fn(h, 0x12FFFF), 0x7F);
    EXPECT_EQ(h->pixel_fn(h, 0x120000), 0);
    // The next code runs off the end of the file.
    EXPECT_EQ(h->pixel_fn(h, 0), -1);
    EXPECT_EQ(h->error, PIC2_ESHORT);
    pic2_close(h);
}

// The writer's pixel routine codes the colour of pixel x of the line held
// for coding, into the same stream and cache as the line calls.
TEST(P2sfWriter, PixelRoutineCodesIntoTheStream) {
    ScratchDir dir;
    const std::string path = dir.file("wp.p2");
    pic2_set_saver("", 15, -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    int32_t* buf = nullptr;
    ASSERT_EQ(pic2_begin_write(h, &buf, 0, 0, 1, 2, "P2SF", -1), 0);
    ASSERT_EQ(h->pixel_fn, p2sf_write_pixel15);
    buf[0] = A;
    ASSERT_EQ(pic2_line(h, &buf), 1);  // line 0 is now held for coding
    EXPECT_EQ(h->pixel_fn(h, 0), 0);   // A raw into ring 0
    buf[0] = A;
    ASSERT_EQ(pic2_line(h, &buf), -2);
    ASSERT_EQ(pic2_close(h), 0);
    // The routine's raw A, then the block's own codes, which now find A as
    // entry 0 of ring 0.
    EXPECT_EQ(hex(first_block_data(read_file(path)).data),
              hex(closed_stream(cat({raw15(A), "0", "1000000", "0", "100"}))));
}

}  // namespace
