// Files written through the library read back through it unchanged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/test_files.h"

namespace {

// Value of pixel (x, y) in the test pictures: distinct per position.
int32_t pixel15(int x, int y) {
    // The cast through uint16_t and int16_t wraps values above 0x7FFF to negative ones: (0, 0)
    // gives 0x8001, which is -32767. A reader that failed to extend the sign would return 32769
    // and fail the comparison.
    return int16_t(uint16_t(x * 2311 + y * 977 + 0x8001));
}
int32_t pixel24(int x, int y) {
    // The mask keeps the value non-negative and within three bytes. From x = 1 on it needs more
    // than 16 bits, as in (1, 0) = 70001 = 0x11171, so a lost high byte shows.
    return int32_t(uint32_t(x * 70001 + y * 313) & 0xFFFFFF);
}

struct RoundTripCase {
    const char* name;
    int16_t depth;
    const char* tag;
    bool palette;
    const char* comment;  // null: none
    bool prefix;          // 128 bytes put in front after closing
};

// GoogleTest finds this overload by argument lookup and prints the name on failure instead of the
// raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.name;
}

class Pic2RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Two blocks with distinct headers, read back with header, palette,
// comment, block headers and every pixel intact.
TEST_P(Pic2RoundTrip, HeaderPaletteCommentBlocksAndLines) {
    const RoundTripCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("RT.p2");
    uint8_t entries[4 * 3];
    for (int i = 0; i < 12; ++i) entries[i] = uint8_t(i * 19 + 3);
    // The settings outlast a test, so a case without a palette has to pass 0 to drop one set
    // earlier.
    pic2_set_palette(c.palette ? 4 : 0, 6, entries);
    // The two -1 values leave width and height to be worked out from the blocks, while 3 and -4
    // have to come back as given, sign included.
    pic2_set_saver("saver", c.depth, -1, -1, 3, -4, 0);
    Pic2File* w = pic2_create(path.c_str(), "text", c.comment, "me", 7);
    ASSERT_NE(w, nullptr);
    struct Blk {
        int16_t x, y, width, height;
        int32_t transparent;
    };
    // The first block reaches 2 + 5 = 7 across and 1 + 3 = 4 down. The second starts at x -3,
    // counted as 0, and reaches 4 across and 4 + 2 = 6 down. The picture's width and height thus
    // come from different blocks.
    const Blk blocks[2] = {{2, 1, 5, 3, -1}, {-3, 4, 4, 2, 0x1234}};
    // Shifting x by the block number gives the second block other pixels than the first, so
    // reading the same block twice cannot pass.
    auto pixel = [&](int b, int x, int y) {
        return c.depth == 24 ? pixel24(x + b, y) : pixel15(x + b, y);
    };
    for (int b = 0; b < 2; ++b) {
        const Blk& k = blocks[b];
        int32_t* buf = nullptr;
        int16_t line = pic2_begin_write(w, &buf, k.x, k.y, k.width, k.height, c.tag, k.transparent);
        ASSERT_EQ(line, 0);
        std::vector<int16_t> asked;
        // On writing, pic2_line takes the filled line and returns the number of the next one
        // wanted. For height 3 the answers are 1, 2, -2.
        while (line >= 0) {
            for (int x = 0; x < k.width; ++x) buf[x] = pixel(b, x, line);
            line = pic2_line(w, &buf);
            asked.push_back(line);
        }
        std::vector<int16_t> want;
        for (int i = 1; i < k.height; ++i) want.push_back(int16_t(i));
        want.push_back(-2);
        EXPECT_EQ(asked, want);
    }
    ASSERT_EQ(pic2_close(w), 0);

    if (c.prefix) {
        auto bytes = read_file(path);
        std::vector<uint8_t> junk(128);
        for (int i = 0; i < 128; ++i) junk[i] = uint8_t(i * 7);
        bytes.insert(bytes.begin(), junk.begin(), junk.end());
        // The stream truncates the file, which is why its bytes were read beforehand. Being a
        // temporary, it is flushed and closed at the end of this statement, before pic2_open reads
        // the path.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->mode, Pic2Mode::read);
    EXPECT_EQ(r->prefixed, c.prefix ? 1 : 0);
    EXPECT_EQ(r->header->width, 7);   // right edge of the first block
    EXPECT_EQ(r->header->height, 6);  // bottom edge of the second
    EXPECT_EQ(r->header->depth, c.depth);
    EXPECT_EQ(r->header->aux1, 3);
    EXPECT_EQ(r->header->aux2, -4);
    EXPECT_EQ(r->header->user_word, 7);
    EXPECT_EQ(r->header->flags, c.palette ? 1 : 0);
    // The text fields are padded with spaces and have no NUL, so the length is passed explicitly.
    EXPECT_EQ(std::string(r->header->author, 18), "me" + std::string(16, ' '));
    EXPECT_EQ(std::string(r->header->file_name, 8), "RT      ");
    EXPECT_EQ(std::string(r->header->saver, 30), "saver" + std::string(25, ' '));
    if (c.palette) {
        EXPECT_EQ(r->palette_count, 4);
        EXPECT_EQ(r->palette_bits, 6);
        EXPECT_EQ(std::memcmp(r->palette, entries, sizeof entries), 0);
    } else {
        EXPECT_EQ(r->palette_count, 0);
    }
    ASSERT_NE(r->comment, nullptr);
    if (c.comment) {
        // CR LF line ends and the NUL of the file, then the NUL added on reading.
        std::string stored;
        // Rebuilds what the file should hold: a CR is dropped and an LF becomes CR LF, so
        // "two\nlines\r\n" is expected as "two\r\nlines\r\n".
        for (const char* p = c.comment; *p; ++p) {
            if (*p == '\r') continue;
            if (*p == '\n') stored += '\r';
            stored += *p;
        }
        stored += '\0';
        EXPECT_EQ(std::string(r->comment, stored.size()), stored);
        EXPECT_EQ(r->comment[stored.size()], '\0');
    } else {
        EXPECT_EQ(r->comment[0], '\0');
    }

    int result = pic2_first_block(r);
    for (int b = 0; b < 2; ++b) {
        const Blk& k = blocks[b];
        ASSERT_EQ(result, 1) << "block " << b;
        EXPECT_EQ(std::memcmp(r->block->tag, c.tag, 4), 0);
        const int bpp = c.depth == 24 ? 3 : 2;
        // The size counts the 26-byte block header as well as the pixels. The first block gives 26
        // + 2 * 15 = 56 at depth 15 and 26 + 3 * 15 = 71 at depth 24.
        EXPECT_EQ(r->block->size, uint32_t(26 + bpp * k.width * k.height));
        EXPECT_EQ(r->block->x, k.x);
        EXPECT_EQ(r->block->y, k.y);
        EXPECT_EQ(r->block->width, k.width);
        EXPECT_EQ(r->block->height, k.height);
        EXPECT_EQ(r->block->flags, k.transparent == -1 ? 0 : 1);
        EXPECT_EQ(r->block->transparent, k.transparent == -1 ? 0u : uint32_t(k.transparent));
        ASSERT_EQ(pic2_begin_read(r), 0);
        for (int y = 0; y < k.height; ++y) {
            int32_t* got = nullptr;
            // On reading, the result is the number of the line just delivered, not of the next one
            // as on writing.
            ASSERT_EQ(pic2_line(r, &got), y);
            for (int x = 0; x < k.width; ++x) ASSERT_EQ(got[x], pixel(b, x, y)) << x << "," << y;
        }
        int32_t* got = nullptr;
        EXPECT_EQ(pic2_line(r, &got), -2);
        // The result is checked at the top of the next pass, and after the last block it has to be
        // 0.
        result = pic2_next_block(r);
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pic2_next_block(r), 0);  // the terminator stays the end
    EXPECT_EQ(r->max_width, 7);
    EXPECT_EQ(r->max_height, 6);
    EXPECT_EQ(pic2_close(r), 0);
}

// The generator turns the name field into the test's suffix, so names have to be unique and made
// of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Files, Pic2RoundTrip,
    ::testing::Values(RoundTripCase{"plain15", 15, "P2BM", false, nullptr, false},
                      RoundTripCase{"little15", 15, "P2BI", false, nullptr, false},
                      RoundTripCase{"palette24", 24, "P2BM", true, nullptr, false},
                      RoundTripCase{"comment15", 15, "P2BM", false, "two\nlines\r\n", false},
                      RoundTripCase{"prefix15", 15, "P2BM", false, nullptr, true},
                      RoundTripCase{"everything24", 24, "P2BI", true, "A\nB", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
