// The uncompressed codec: the bytes of each depth, tag and raw-lines setting,
// in both directions, and the line counting of its line functions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/fault_io.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/test_files.h"

namespace {

using namespace pic2_bytes;

// Checks the P2BM and P2BI codecs through the library's public calls. The table-driven test writes
// a one-line block, compares the stored bytes and then reads them back, while the other tests read
// files built by hand or count lines. Each test sets the depth and raw mode through
// pic2_set_saver, which keeps them outside the file handle, so they carry over from writing to
// reading and to whatever runs next until set again. Line calls follow a fixed order: open or
// create, find or begin the block, then pic2_line until it returns a negative value.
struct CodecCase {
    const char* name;
    int16_t depth;
    const char* tag;
    // When set, values and read stay empty: the stored bytes themselves go into the line buffer
    // and are expected back from it.
    bool raw;
    std::vector<int32_t> values;  // the line buffer as the caller fills it
    Bytes stored;                 // the data bytes of the block
    std::vector<int32_t> read;    // the values delivered reading the bytes back
};

class P2bmBytes : public ::testing::TestWithParam<CodecCase> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CodecCase. Failures then show the case name instead of a dump of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(P2bmBytes, WrittenAndReadBack) {
    const CodecCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("c.p2");
    // A raw case has no values to count, so its width comes from the bytes: raw_bi24 has 6 bytes
    // at 3 per pixel, which makes 2 pixels. At depth 15 a pixel takes 2 bytes.
    const int16_t width =
        int16_t(c.raw ? c.stored.size() / (c.depth == 24 ? 3 : 2) : c.values.size());
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("", c.depth, -1, -1, 0, 0, c.raw ? 1 : 0);

    Pic2File* w = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(w, nullptr);
    int32_t* buf = nullptr;
    ASSERT_EQ(pic2_begin_write(w, &buf, 0, 0, width, 1, c.tag, -1), 0);
    if (c.raw)
        std::memcpy(buf, c.stored.data(), c.stored.size());
    else
        for (size_t i = 0; i < c.values.size(); ++i) buf[i] = c.values[i];
    // The block is one line high, so the first line handed over also completes it and the result
    // is -2, not a next line number.
    ASSERT_EQ(pic2_line(w, &buf), -2);
    ASSERT_EQ(pic2_close(w), 0);
    const Bytes file = read_file(path);
    // 124 bytes of file header, 26 of block header, the data, then 8 of terminator. For bm15 with
    // its 8 data bytes that is 166.
    ASSERT_EQ(file.size(), 124 + 26 + c.stored.size() + 8);
    // The block starts at 124 and its size field lies 4 bytes in. The size counts the 26 header
    // bytes as well as the data, so bm15 gives 34.
    EXPECT_EQ(be32(file, 128), 26 + c.stored.size());
    EXPECT_EQ(Bytes(file.begin() + 150, file.end() - 8), c.stored);

    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_begin_read(r), 0);
    int32_t* got = nullptr;
    ASSERT_EQ(pic2_line(r, &got), 0);
    // The raw setting made before writing is still in force here, so the buffer holds file bytes,
    // not one int32_t for each pixel.
    if (c.raw) {
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(got),
                        reinterpret_cast<uint8_t*>(got) + c.stored.size()),
                  c.stored);
    } else {
        for (size_t i = 0; i < c.read.size(); ++i) EXPECT_EQ(got[i], c.read[i]) << i;
    }
    EXPECT_EQ(pic2_line(r, &got), -2);
    EXPECT_EQ(pic2_close(r), 0);
    // Put back only after the read, which depends on the same depth and raw mode as the write.
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
}

// The 16-bit word 0x8001 with its top bit extended through bits 16 to 31, as a depth 15 read
// delivers it. Writing 0xABCD8001 stores the same word, so it comes back as this value too.
const int32_t kNeg = int32_t(0xFFFF8001);

INSTANTIATE_TEST_SUITE_P(
    Table, P2bmBytes,
    ::testing::Values(
        // Only the bits the depth stores are written; reading sign-extends
        // 15-bit words and leaves bits 24 to 31 of 24-bit values clear.
        CodecCase{"bm15",
                  15,
                  "P2BM",
                  false,
                  {0x1234, 0x00AB, kNeg, int32_t(0xABCD8001)},
                  {0x12, 0x34, 0x00, 0xAB, 0x80, 0x01, 0x80, 0x01},
                  {0x1234, 0x00AB, kNeg, kNeg}},
        CodecCase{"bi15",
                  15,
                  "P2BI",
                  false,
                  {0x1234, 0x00AB, kNeg},
                  {0x34, 0x12, 0xAB, 0x00, 0x01, 0x80},
                  {0x1234, 0x00AB, kNeg}},
        CodecCase{"bm24",
                  24,
                  "P2BM",
                  false,
                  {0x123456, int32_t(0xFFFF0080)},
                  {0x12, 0x34, 0x56, 0xFF, 0x00, 0x80},
                  {0x123456, 0x00FF0080}},
        CodecCase{"bi24",
                  24,
                  "P2BI",
                  false,
                  {0x123456, int32_t(0x80000001)},
                  {0x12, 0x34, 0x56, 0x00, 0x00, 0x01},
                  {0x123456, 0x000001}},
        // Raw lines move the bytes unchanged, P2BI included.
        CodecCase{"raw_bi15", 15, "P2BI", true, {}, {0x12, 0x34, 0x56, 0x78}, {}},
        CodecCase{"raw_bm15", 15, "P2BM", true, {}, {0x80, 0x01}, {}},
        CodecCase{"raw_bi24", 24, "P2BI", true, {}, {0x12, 0x34, 0x56, 0xFE, 0xDC, 0xBA}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Hand-made bytes read at depth 15 and 24 under each tag.
TEST(P2bmRead, ValuesFromStoredBytes) {
    struct Case {
        int16_t depth;
        const char* tag;
        Bytes data;
        std::vector<int32_t> want;
    };
    // The tag changes the byte order of 15-bit words only. Both 24-bit rows use the same bytes and
    // expect the same value.
    const Case cases[] = {
        {24, "P2BM", {0xFF, 0x00, 0x80}, {0x00FF0080}},
        {24, "P2BI", {0xFF, 0x00, 0x80}, {0x00FF0080}},
        {15, "P2BM", {0x80, 0x01, 0x12, 0x34}, {kNeg, 0x1234}},
        {15, "P2BI", {0x01, 0x80, 0x34, 0x12}, {kNeg, 0x1234}},
    };
    ScratchDir dir;
    const std::string path = dir.file("r.p2");
    // Depth 0 asks for no particular depth, so one setting serves the rows of both depths and the
    // values follow the depth in each file's header.
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + " " + std::to_string(c.depth));
        const int16_t w = int16_t(c.want.size());
        write_file(path,
                   header(c.depth, w, 1, 124) + block(c.tag, w, 1, 0, 0, c.data) + terminator());
        Pic2File* r = pic2_open(path.c_str());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(pic2_first_block(r), 1);
        ASSERT_EQ(pic2_begin_read(r), 0);
        int32_t* got = nullptr;
        ASSERT_EQ(pic2_line(r, &got), 0);
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << i;
        EXPECT_EQ(pic2_close(r), 0);
    }
}

// Many lines through the rotating buffers: every delivered line is right
// although the next one is read into the buffer delivered before.
TEST(P2bmRead, LinesThroughTheBufferRotation) {
    ScratchDir dir;
    const std::string path = dir.file("rot.p2");
    const int16_t w = 3, h = 7;
    Bytes data;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put_be16(data, uint32_t(y * 16 + x));
    write_file(path, header(15, w, h, 124) + block("P2BM", w, h, 0, 0, data) + terminator());
    pic2_set_saver("", 15, 0, 0, 0, 0, 0);
    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_begin_read(r), 0);
    int32_t* prev = nullptr;
    for (int y = 0; y < h; ++y) {
        int32_t* got = nullptr;
        ASSERT_EQ(pic2_line(r, &got), y);
        // Two successive lines must come in different buffers. On the first pass prev is null, so
        // this also checks that a buffer was delivered.
        EXPECT_NE(got, prev);
        for (int x = 0; x < w; ++x) ASSERT_EQ(got[x], y * 16 + x) << x << "," << y;
        prev = got;
    }
    int32_t* got = nullptr;
    EXPECT_EQ(pic2_line(r, &got), -2);
    EXPECT_EQ(pic2_line(r, &got), -2);  // and again, with the buffers released
    EXPECT_EQ(pic2_close(r), 0);
}

// A block 0 lines high still takes one line when written; reading it ends
// at once. At depth 8 lines are counted and no bytes move.
TEST(P2bmLines, ZeroHeightAndUncountedDepths) {
    ScratchDir dir;
    struct Case {
        int16_t depth;
        int16_t width, height;
        // The result of each pic2_line call in turn: the number of the next line wanted, then -2
        // once the block is complete.
        std::vector<int16_t> write_results;
        uint32_t size;
    };
    // The size is 26 plus the data written. Height 0 at width 4 still stores one line, 8 bytes at
    // depth 15 and 12 at depth 24, while depth 8 or width 0 adds nothing.
    const Case cases[] = {
        {15, 4, 0, {-2}, 26 + 8}, {24, 4, 0, {-2}, 26 + 12}, {8, 4, 3, {1, 2, -2}, 26},
        {8, 0, 0, {-2}, 26},      {15, 0, 2, {1, -2}, 26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.depth) + " " + std::to_string(c.height));
        const std::string path = dir.file("z.p2");
        pic2_set_saver("", c.depth, -1, -1, 0, 0, 0);
        Pic2File* w = pic2_create(path.c_str(), "", nullptr, "", 1);
        ASSERT_NE(w, nullptr);
        int32_t* buf = nullptr;
        ASSERT_EQ(pic2_begin_write(w, &buf, 0, 0, c.width, c.height, "P2BM", -1), 0);
        std::vector<int16_t> results;
        int16_t r = 0;
        while (r >= 0) results.push_back(r = pic2_line(w, &buf));
        EXPECT_EQ(results, c.write_results);
        ASSERT_EQ(pic2_close(w), 0);
        const Bytes file = read_file(path);
        EXPECT_EQ(be32(file, 128), c.size);

        Pic2File* rd = pic2_open(path.c_str());
        ASSERT_NE(rd, nullptr);
        ASSERT_EQ(pic2_first_block(rd), 1);
        ASSERT_EQ(pic2_begin_read(rd), 0);
        std::vector<int16_t> reads;
        do {
            reads.push_back(r = pic2_line(rd, &buf));
        } while (r >= 0 && reads.size() < 10);
        // Reading returns the number of the line just delivered, counted from 0, where writing
        // returns the next one. Height 3 gives 0, 1, 2, -2 and height 0 gives -2 alone.
        std::vector<int16_t> want;
        for (int16_t y = 0; y < c.height; ++y) want.push_back(y);
        want.push_back(-2);
        EXPECT_EQ(reads, want);
        // The terminator must be found even after the height 0 blocks, whose stored line was never
        // delivered by the reads above.
        EXPECT_EQ(pic2_next_block(rd), 0);
        EXPECT_EQ(pic2_close(rd), 0);
    }
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
}

// Reads that fall short or fail inside a line.
TEST(P2bmRead, LineCutShortOrFailing) {
    ScratchDir dir;
    const std::string path = dir.file("cut.p2");
    pic2_set_saver("", 15, 0, 0, 0, 0, 0);
    // Two lines of 2 pixels declared, one and a half present, no terminator.
    write_file(path, header(15, 2, 2, 124) + block("P2BM", 2, 2, 0, 0, {1, 2, 3, 4, 5, 6}));
    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_begin_read(r), 0);
    int32_t* got = nullptr;
    EXPECT_EQ(pic2_line(r, &got), 0);
    EXPECT_EQ(pic2_line(r, &got), -1);
    EXPECT_EQ(pic2_errno, PIC2_ESHORT);
    EXPECT_EQ(r->wide_buf[0], nullptr);  // released at the failure
    // The handle remembers the failed read, so closing reports it again with the same error code.
    EXPECT_EQ(pic2_close(r), -1);
    EXPECT_EQ(pic2_errno, PIC2_ESHORT);

    // Bytes(8, 7) is eight bytes of value 7, exactly the two lines of 2 pixels declared, so a
    // failure here cannot come from missing data.
    write_file(path, header(15, 2, 2, 124) + block("P2BI", 2, 2, 0, 0, Bytes(8, 7)) + terminator());
    r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_begin_read(r), 0);
    {
        // Line 0 from what the open read; line 1 has to go to the stream.
        FaultIo faults({.read_at = 1, .read_errno = EIO});
        EXPECT_EQ(pic2_line(r, &got), 0);
        pic2_drop_read_buffer(r);
        EXPECT_EQ(pic2_line(r, &got), -1);
    }
    // A failing read must be told apart from a file that merely ends early.
    EXPECT_NE(pic2_errno, PIC2_ESHORT);
    EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
    // The injected fault ended with the scope above, so this -1 comes from the error kept in the
    // handle.
    EXPECT_EQ(pic2_close(r), -1);
    pic2_set_saver("", 0, 0, 0, 0, 0, 0);
}

}  // namespace
