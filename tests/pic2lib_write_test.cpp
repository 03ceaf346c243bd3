// The write side: created files byte for byte, the settings, block sizes and
// extents, and every failure of create, line and close.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/fault_io.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

namespace {

// Takes n bytes by count, so NULs and padding stay in the result and are compared too. The caller
// has to keep at + n within b.
std::string text(const Bytes& b, size_t at, size_t n) {
    return std::string(b.begin() + long(at), b.begin() + long(at + n));
}

// resize also cuts, so a text longer than the width comes back shortened to it.
std::string padded(const char* t, size_t width) {
    std::string s = t;
    s.resize(width, ' ');
    return s;
}

// Resets the process-wide settings that each test relies on.
void fresh_settings(int16_t depth = 15, int16_t width = -1, int16_t height = -1) {
    // A count of 0 removes the palette, so files created next go straight from the 124-byte header
    // to the comment or blocks.
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("", depth, width, height, 0, 0, 0);
}

// Writes one block of the given size, every pixel 0x1234; returns the last
// pic2_line result (or the begin result when that failed).
int16_t write_block(Pic2File* h, int16_t x, int16_t y, int16_t w, int16_t ht,
                    const char* tag = "P2BM", int32_t transparent = -1) {
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(h, &buf, x, y, w, ht, tag, transparent);
    // Results from 0 up name a line to fill. Both -2 for a finished block and -1 for a failure end
    // the loop, and callers tell them apart by the returned value.
    while (line >= 0) {
        for (int i = 0; i < w; ++i) buf[i] = 0x1234;
        line = pic2_line(h, &buf);
    }
    return line;
}

TEST(Pic2Write, HeaderFieldsOfACreatedFile) {
    ScratchDir dir;
    const std::string path = dir.file("PIC001.BIN");
    pic2_set_palette(0, 0, nullptr);
    // Width is given and height is not, so one file shows both ways of settling the extents. The
    // negative arguments here and in pic2_create check the sign of the stored words.
    pic2_set_saver("the saver", 24, 640, -1, 0x1234, -2, 0);
    Pic2File* h = pic2_create(path.c_str(), "a text line", nullptr, "author", -3);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->mode, Pic2Mode::write);
    // With neither palette nor comment, the first block starts right after the 124-byte header.
    EXPECT_EQ(h->next_pos, 124);
    EXPECT_EQ(write_block(h, 0, 0, 700, 2), -2);
    ASSERT_EQ(pic2_close(h), 0);

    const Bytes b = read_file(path);
    // An assertion rather than an expectation, because the fixed offsets below would read past the
    // end of a shorter file. The sum is 124 + 26 + 4200 + 8 = 4358.
    ASSERT_EQ(b.size(), 124u + 26 + 700 * 2 * 3 + 8);
    // The first 32 bytes are 4 of tag, 18 of author, 8 of file name without folder or extension,
    // and CR LF.
    EXPECT_EQ(text(b, 0, 32), "P2DTauthor            PIC001  \r\n");
    EXPECT_EQ(text(b, 32, 32), "a text line" + std::string(19, ' ') + "\r\n");
    EXPECT_EQ(text(b, 64, 32), "the saver" + std::string(21, ' ') + "\r\n");
    EXPECT_EQ(b[96], 0x1A);
    EXPECT_EQ(b[97], 0);
    EXPECT_EQ(be16(b, 98), 0u);  // no palette
    EXPECT_EQ(be16(b, 100), 0xFFFDu);
    EXPECT_NE(be32(b, 102), 0u);  // stamped at close
    EXPECT_EQ(be32(b, 106), 124u);
    EXPECT_EQ(be16(b, 110), 24u);
    EXPECT_EQ(be16(b, 112), 0x1234u);
    EXPECT_EQ(be16(b, 114), 0xFFFEu);
    EXPECT_EQ(be16(b, 116), 640u);  // given, so kept although the block is wider
    EXPECT_EQ(be16(b, 118), 2u);    // negative, so taken from the block
    EXPECT_EQ(be32(b, 120), 0u);
    // The block header, completed when the block ended.
    EXPECT_EQ(text(b, 124, 4), "P2BM");
    // The block's size includes its own 26-byte header, so it is also the distance to the next
    // block or the terminator: 26 + 4200 = 4226.
    EXPECT_EQ(be32(b, 128), 26u + 700 * 2 * 3);
    EXPECT_EQ(be16(b, 132), 0u);
    EXPECT_EQ(be16(b, 134), 700u);
    EXPECT_EQ(be16(b, 136), 2u);
    EXPECT_EQ(be32(b, 142), 0u);
    EXPECT_EQ(be32(b, 146), 0u);
    // The file ends in eight zero bytes, standing where another block's tag and size would be.
    EXPECT_EQ(Bytes(b.end() - 8, b.end()), Bytes(8, 0));
}

// The time is the clock's at close, or the one given; a read handle has none to set.
TEST(Pic2Write, TimeStampedAtCloseOrGiven) {
    ScratchDir dir;
    fresh_settings();
    // The clock's time, not a build's fixed one.
    const ScopedEnv clock("SOURCE_DATE_EPOCH", kUnset);
    struct Case {
        bool give;
        uint32_t time;
    };
    // A given 0 has to be stored as 0 and not be taken for "no time given"; 0xFFFFFFFF is the
    // largest value the 32-bit field holds.
    for (const Case c :
         {Case{false, 0}, Case{true, 0}, Case{true, 1600000000}, Case{true, 0xFFFFFFFF}}) {
        const std::string path = dir.file("T.p2");
        // Taken before the file exists, so the stamp must lie between this and a reading made
        // after closing. Exact equality could fail when the clock ticks in between.
        const uint32_t before = uint32_t(std::time(nullptr));
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 0);
        ASSERT_NE(h, nullptr);
        if (c.give) pic2_set_time(h, c.time);
        ASSERT_EQ(pic2_close(h), 0);
        const uint32_t stamped = be32(read_file(path), 102);
        if (c.give) {
            EXPECT_EQ(stamped, c.time);
        } else {
            EXPECT_GE(stamped, before);
            EXPECT_LE(stamped, uint32_t(std::time(nullptr)));
        }
        Pic2File* r = pic2_open(path.c_str());
        ASSERT_NE(r, nullptr);
        // Neither the header in memory nor, after closing, the file may show the 5.
        pic2_set_time(r, 5);
        EXPECT_EQ(pic2_header(r)->time, stamped);
        ASSERT_EQ(pic2_close(r), 0);
        EXPECT_EQ(be32(read_file(path), 102), stamped);
    }
    pic2_set_time(nullptr, 1);  // no handle: nothing happens
}

TEST(Pic2Write, WithoutSettingsEverythingIsZero) {
    ScratchDir dir;
    const std::string path = dir.file("z.p2");
    pic2_set_palette(0, 0, nullptr);
    // Null texts have to end up as fields of spaces, just as empty ones do.
    pic2_set_saver(nullptr, 0, 0, 0, 0, 0, 0);
    Pic2File* h = pic2_create(path.c_str(), nullptr, nullptr, nullptr, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 3, 4, 5, 6), -2);  // depth 0: lines only counted
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    ASSERT_EQ(b.size(), 124u + 26 + 8);
    EXPECT_EQ(text(b, 4, 18), std::string(18, ' '));
    EXPECT_EQ(text(b, 32, 30), std::string(30, ' '));
    EXPECT_EQ(text(b, 64, 30), std::string(30, ' '));
    // A width and height setting of 0 counts as given. The block's far edges, 3 + 5 = 8 and 4 + 6
    // = 10, therefore do not replace it, as they would for -1.
    for (size_t at : {110, 112, 114, 116, 118}) EXPECT_EQ(be16(b, at), 0u) << at;
    EXPECT_EQ(be32(b, 128), 26u);
}

TEST(Pic2Write, EmptyFileIsHeaderAndTerminator) {
    ScratchDir dir;
    const std::string path = dir.file("e.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    // 124 bytes of header and 8 of terminator, with nothing in between.
    ASSERT_EQ(b.size(), 132u);
    EXPECT_EQ(Bytes(b.begin() + 124, b.end()), Bytes(8, 0));
    EXPECT_EQ(be16(b, 116), 0u);  // -1 and nothing covered: extents of 0
}

// 320 x 224 at depth 15: data_offset 124, block size 143386, terminator at
// 143510, 143518 bytes.
TEST(Pic2Write, ConverterSizedBlock) {
    ScratchDir dir;
    const std::string path = dir.file("c.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 0, 0, 320, 224), -2);
    // Once the block has ended, next_pos has moved by its size, 124 + 143386 = 143510, which is
    // where close puts the terminator.
    EXPECT_EQ(h->next_pos, 143510);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    ASSERT_EQ(b.size(), 143518u);
    EXPECT_EQ(be32(b, 106), 124u);
    EXPECT_EQ(be32(b, 128), 143386u);
    EXPECT_EQ(be32(b, 143510), 0u);
    EXPECT_EQ(be16(b, 116), 320u);
    EXPECT_EQ(be16(b, 118), 224u);
    EXPECT_EQ(be16(b, 150), 0x1234u);  // first pixel, high byte first
}

TEST(Pic2Write, ExtentsGrowWithBlocksAndIgnoreNegativePositions) {
    ScratchDir dir;
    const std::string path = dir.file("x.p2");
    fresh_settings(8);  // no pixel bytes: only the headers matter here
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 0, 0, 100, 10), -2);
    // The right edge is 100 + 100 = 200, which sets the width until the 250-pixel block below.
    EXPECT_EQ(write_block(h, 100, -7, 100, 20), -2);
    // Its edges, 50 across and 3 + 4 = 7 down, lie inside the extents reached so far and change
    // nothing.
    EXPECT_EQ(write_block(h, -5, 3, 50, 4), -2);
    EXPECT_EQ(h->max_width, 200);
    EXPECT_EQ(h->max_height, 20);  // y -7 counts as 0
    EXPECT_EQ(write_block(h, -9, 0, 250, 1), -2);
    EXPECT_EQ(h->max_width, 250);  // the widest block, its x -9 counted as 0
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    EXPECT_EQ(be16(b, 116), 250u);
    EXPECT_EQ(be16(b, 118), 20u);
    // At depth 8 a block is just its 26-byte header, so the second starts at 124 + 26 and the
    // third at 124 + 52. Within the header x is at 14 and y at 16.
    EXPECT_EQ(be16(b, 124 + 26 + 16), uint16_t(-7));  // stored unchanged
    EXPECT_EQ(be16(b, 124 + 52 + 14), uint16_t(-5));

    // The widest block itself at a negative position: its whole width counts.
    h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, -5, -3, 50, 4), -2);
    // This block reaches 10 + 30 = 40 across and 2 down, so the first one's 50 and 4 must stand.
    EXPECT_EQ(write_block(h, 10, 0, 30, 2), -2);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes c = read_file(path);
    EXPECT_EQ(be16(c, 116), 50u);
    EXPECT_EQ(be16(c, 118), 4u);
}

TEST(Pic2Write, FarEdgesSaturateInsteadOfWrapping) {
    ScratchDir dir;
    const std::string path = dir.file("far.p2");
    fresh_settings(8);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    // 30000 + 30000 = 60000 does not fit a 16-bit signed extent and stops at 32767, while 30000 +
    // 5 = 30005 fits and is kept exactly.
    EXPECT_EQ(write_block(h, 30000, 30000, 30000, 5), -2);
    EXPECT_EQ(h->max_width, 32767);
    EXPECT_EQ(h->max_height, 30005);
    ASSERT_EQ(pic2_close(h), 0);
}

TEST(Pic2Write, TransparentColourFlags) {
    ScratchDir dir;
    const std::string path = dir.file("t.p2");
    fresh_settings(8);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    // Of these only -1 means "no transparent colour". 0 is a real colour, and so is 0xFFFFFFFE,
    // although it is negative as an int32_t; a test for values below zero would lose it.
    const int32_t colours[] = {-1, 0, 0x7FFE, int32_t(0xFFFFFFFE)};
    for (int32_t c : colours) EXPECT_EQ(write_block(h, 0, 0, 1, 1, "P2BM", c), -2);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    for (int i = 0; i < 4; ++i) {
        const size_t at = 124 + 26 * size_t(i);
        // The flag is what separates colour 0 from no colour, since both store 0 in the colour
        // field.
        EXPECT_EQ(be16(b, at + 8), colours[i] == -1 ? 0u : 1u) << i;
        EXPECT_EQ(be32(b, at + 18), colours[i] == -1 ? 0u : uint32_t(colours[i])) << i;
    }
}

TEST(Pic2Write, NoLinesTakenAfterTheBlockEnded) {
    ScratchDir dir;
    const std::string path = dir.file("end.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 0, 0, 3, 1), -2);
    int32_t* buf = nullptr;
    // Cleared first, so that the code checked below must come from this call and not from an
    // earlier one.
    pic2_errno = 0;
    EXPECT_EQ(pic2_line(h, &buf), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    // The refusal is not recorded in the handle. If it were, the close below could not be expected
    // to succeed.
    EXPECT_EQ(h->error, 0);
    ASSERT_EQ(pic2_close(h), 0);
    // One line of 3 pixels at 2 bytes each: the refused line added nothing to the file.
    EXPECT_EQ(read_file(path).size(), 124u + 26 + 6 + 8);
}

// Read and write for all, as the process's mask allows.
TEST(Pic2Write, CreatedFilePermissions) {
    ScratchDir dir;
    fresh_settings();
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        const std::string path = dir.file("perm" + std::to_string(mask) + ".p2");
        const mode_t old = ::umask(mask);
        // The mask matters when the file is created, so it is put back right after this call,
        // before an assertion can leave the test with it changed.
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
        ::umask(old);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pic2_close(h), 0);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Mask 022 gives 0644, 077 gives 0600, and 0 leaves 0666.
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
    }
}

TEST(Pic2Write, UnfinishedBlockIsDroppedAtClose) {
    ScratchDir dir;
    const std::string path = dir.file("u.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(write_block(h, 0, 0, 4, 2), -2);
    int32_t* buf = nullptr;
    // Begins a block of three lines and hands in one, so close finds it incomplete.
    ASSERT_EQ(pic2_begin_write(h, &buf, 0, 0, 4, 3, "P2BM", -1), 0);
    buf[0] = 0x5555;
    ASSERT_EQ(pic2_line(h, &buf), 1);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    // The finished block takes 26 + 4 * 2 * 2 = 42 bytes, so the dropped one began at 166. The
    // terminator has to be written there, over whatever the dropped block left, or a reader would
    // go on into it.
    const size_t term = 124 + 26 + 16;
    EXPECT_EQ(Bytes(b.begin() + long(term), b.begin() + long(term + 8)), Bytes(8, 0));
    EXPECT_EQ(be16(b, 118), 3u);  // the extents still saw the begun block
}

TEST(Pic2Write, PaletteRecordAndLimits) {
    ScratchDir dir;
    struct Case {
        int16_t count, bits;
        uint32_t kept_count, kept_bits;
    };
    // A count of 300 is cut to 256 and 12 bits to 8, while a count of 0 or below means no palette
    // at all, whatever the bits say.
    for (const Case& c :
         {Case{3, 5, 3, 5}, Case{300, 12, 256, 8}, Case{0, 4, 0, 0}, Case{-2, 4, 0, 0}}) {
        const std::string path = dir.file("palette.p2");
        uint8_t entries[300 * 3];
        for (size_t i = 0; i < sizeof entries; ++i) entries[i] = uint8_t(i * 7);
        pic2_set_palette(c.count, c.bits, entries);
        pic2_set_saver("", 15, -1, -1, 0, 0, 0);
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
        ASSERT_NE(h, nullptr);
        // The limit already holds in the handle after create, not just in the finished file.
        EXPECT_EQ(h->palette_count, int16_t(c.kept_count));
        ASSERT_EQ(pic2_close(h), 0);
        const Bytes b = read_file(path);
        SCOPED_TRACE(c.count);
        if (c.kept_count == 0) {
            EXPECT_EQ(be16(b, 98), 0u);
            EXPECT_EQ(be32(b, 106), 124u);
            EXPECT_EQ(b.size(), 132u);
            continue;
        }
        EXPECT_EQ(be16(b, 98), 1u);
        // The record follows the header: one byte of bits at 124, the count in two bytes at 125,
        // then three bytes per entry from 127.
        EXPECT_EQ(b[124], c.kept_bits);
        EXPECT_EQ(be16(b, 125), c.kept_count);
        EXPECT_EQ(Bytes(b.begin() + 127, b.begin() + 127 + long(c.kept_count) * 3),
                  Bytes(entries, entries + c.kept_count * 3));
        // The first block's offset moves past the palette: 127 + 9 = 136 for 3 entries and 127 +
        // 768 = 895 for 256.
        EXPECT_EQ(be32(b, 106), 127u + c.kept_count * 3);
    }
    // Later tests may create files without setting a palette themselves, so this one is removed.
    pic2_set_palette(0, 0, nullptr);
}

TEST(Pic2Write, CommentLineEndsAndTerminatingNul) {
    ScratchDir dir;
    struct Case {
        const char* comment;
        // A std::string built with its length, because the closing NUL is part of what is
        // compared.
        std::string stored;
    };
    // An empty comment still stores its NUL, unlike a null one. In "\r\r\n\n" both CRs are dropped
    // and each LF becomes CR LF, which gives five bytes with the NUL.
    const Case cases[] = {
        {"", std::string(1, '\0')},
        {"A\nB", std::string("A\r\nB\0", 5)},
        {"A\r\nB", std::string("A\r\nB\0", 5)},
        {"\r\r\n\n", std::string("\r\n\r\n\0", 5)},
        {"\x83\x74 x", std::string("\x83\x74 x\0", 5)},
    };
    fresh_settings();
    for (const Case& c : cases) {
        const std::string path = dir.file("c.p2");
        Pic2File* h = pic2_create(path.c_str(), "", c.comment, "", 1);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(pic2_close(h), 0);
        const Bytes b = read_file(path);
        // The offset of the first block counts the comment with its NUL, so "A\nB" gives 124 + 5 =
        // 129.
        EXPECT_EQ(be32(b, 106), 124u + c.stored.size()) << c.comment;
        EXPECT_EQ(text(b, 124, c.stored.size()), c.stored) << c.comment;
    }
}

TEST(Pic2Write, TextFieldsAndFileNames) {
    ScratchDir dir;
    struct Case {
        const char* name;  // inside the scratch folder
        const char* author;
        std::string file_name, author_field;
    };
    // The stored name starts after the last backslash, ends at the first dot and is cut or padded
    // to 8 bytes. "a.b.c" gives "a" and ".hidden" nothing but spaces. The author is cut at 18
    // bytes in the same way.
    const Case cases[] = {
        {"C:\\CG\\PIC001.BIN", "", "PIC001  ", std::string(18, ' ')},
        {"a.b.c", "exactly eighteen b", "a       ", "exactly eighteen b"},
        {"DIR\\SUB\\NAME.EXT", "longer than eighteen bytes", "NAME    ", "longer than eighte"},
        {"LONGFILENAME.X", "x", "LONGFILE", padded("x", 18)},
        {"nodot", nullptr, "nodot   ", std::string(18, ' ')},
        {".hidden", "a", "        ", padded("a", 18)},
    };
    fresh_settings();
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, c.author, 1);
        ASSERT_NE(h, nullptr) << c.name;
        ASSERT_EQ(pic2_close(h), 0);
        const Bytes b = read_file(path);
        EXPECT_EQ(text(b, 22, 8), c.file_name) << c.name;
        EXPECT_EQ(text(b, 4, 18), c.author_field) << c.name;
    }
}

TEST(Pic2Write, BeginWriteRefusalsLeaveTheHandleUsable) {
    ScratchDir dir;
    const std::string path = dir.file("r.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    struct Case {
        const char* tag;
        int16_t width, height;
    };
    // Tags are matched with their case. The last pair is there because -32768 * -32768 is
    // positive, so a check of the product alone would let it through.
    for (const Case& c : {Case{"XXXX", 4, 4}, Case{"p2bm", 4, 4}, Case{"P2BM", -1, 4},
                          Case{"P2BM", 4, -1}, Case{"P2BI", -32768, -32768}}) {
        pic2_errno = 0;
        int32_t* buf = nullptr;
        EXPECT_EQ(pic2_begin_write(h, &buf, 0, 0, c.width, c.height, c.tag, -1), -1);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        EXPECT_EQ(h->error, 0);
        EXPECT_EQ(h->wide_buf[0], nullptr);  // no buffer set was sized from it
    }
    pic2_errno = 0;
    int32_t* buf = nullptr;
    EXPECT_EQ(pic2_line(h, &buf), -1);  // no block begun
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    // After the refusals an ordinary block still has to go through on the same handle.
    EXPECT_EQ(write_block(h, 0, 0, 2, 2), -2);
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    // 2 x 2 pixels at 2 bytes are 8 bytes, and the refused blocks left not even a header behind.
    EXPECT_EQ(b.size(), 124u + 26 + 8 + 8);
    EXPECT_EQ(be16(b, 116), 2u);  // refused blocks add no extents
}

// --- Failures ---

struct HostErrorCase {
    // The errno value the faked file creation fails with; code is what pic2_errno must then hold.
    int host;
    int16_t code;
};

// The host's causes that have a message of their own, and causes that must
// not borrow one (EIO is 5 on Linux, ENOEXEC 8).
TEST(Pic2Write, HostErrorsAtCreate) {
    ScratchDir dir;
    const std::string path = dir.file("h.p2");
    fresh_settings();
    // Several host causes share a library code: missing permission and a read-only file system
    // both give 5, a full disk and an exhausted quota both give 28.
    const HostErrorCase cases[] = {{ENOENT, 2}, {EACCES, 5},  {EPERM, 5},  {EROFS, 5},
                                   {ENOMEM, 8}, {ENOSPC, 28}, {EDQUOT, 28}};
    for (const HostErrorCase& c : cases) {
        // Made anew in each pass, so its fault covers this case's create and is gone before the
        // next.
        FaultIo faults({.create_errno = c.host});
        pic2_errno = 0;
        EXPECT_EQ(pic2_create(path.c_str(), "", nullptr, "", 1), nullptr);
        EXPECT_EQ(pic2_errno, c.code) << c.host;
    }
    for (int host : {EIO, ENOEXEC, EISDIR, ENAMETOOLONG, EMFILE}) {
        FaultIo faults({.create_errno = host});
        EXPECT_EQ(pic2_create(path.c_str(), "", nullptr, "", 1), nullptr);
        // A copy: GCC's null check takes a thread-local's reference in this
        // loop for a null one.
        const int16_t code = pic2_errno;
        // These are the codes that must not turn up for an unrelated cause. The message has to be
        // the general one, which the next line compares with that of code 3.
        for (int16_t own : {2, 5, 8, 28, 257, 258}) EXPECT_NE(code, own) << host;
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3)) << host;
    }
}

TEST(Pic2Write, CreateInMissingFolderGivesTwo) {
    ScratchDir dir;
    fresh_settings();
    // No fault is injected here: the code has to come from the real file system.
    pic2_errno = 0;
    EXPECT_EQ(pic2_create(dir.file("none/x.p2").c_str(), "", nullptr, "", 1), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_ENOENT);
}

TEST(Pic2Write, CreateFailsWhenThePaletteCannotBeWritten) {
    ScratchDir dir;
    const std::string path = dir.file("pw.p2");
    // With a palette set, create has a record to write at once. Without one the first write would
    // be a line of pixels, and create could not fail this way.
    pic2_set_palette(2, 8, nullptr);
    pic2_set_saver("", 15, -1, -1, 0, 0, 0);
    {
        // A write that keeps 3 bytes and names no errno is a short write, and it has to be
        // reported as a full disk.
        FaultIo faults({.write_at = 1, .write_keep = 3});
        EXPECT_EQ(pic2_create(path.c_str(), "", nullptr, "", 1), nullptr);
        EXPECT_EQ(pic2_errno, PIC2_ENOSPC);
    }
    {
        // Here the write fails with an errno of its own, which has to lead to the general message
        // instead.
        FaultIo faults({.write_at = 1, .write_errno = EIO});
        EXPECT_EQ(pic2_create(path.c_str(), "", "comment", "", 1), nullptr);
        EXPECT_NE(pic2_errno, 0);
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
    }
    pic2_set_palette(0, 0, nullptr);
}

// Disk full at any write of a 3-line block: the line (or the end of the
// block) reports it and close fails with 28 all the same.
TEST(Pic2Write, DiskFullAtEveryWrite) {
    ScratchDir dir;
    const std::string path = dir.file("full.p2");
    fresh_settings();
    // Writes: 3 lines, the block header, 2 terminator words, the header. A
    // block whose header did not reach the file fails its last line too.
    for (int at = 1; at <= 7; ++at) {
        SCOPED_TRACE(at);
        FaultIo faults({.write_at = at, .write_keep = 1, .disk_full = true});
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
        ASSERT_NE(h, nullptr);
        const int16_t last = write_block(h, 0, 0, 10, 3);
        // Failures 1 to 4 show up in pic2_line. Failures 5 to 7 happen during close, so the block
        // itself still ends normally with -2.
        EXPECT_EQ(last, at <= 4 ? -1 : -2);
        if (at <= 4) {
            EXPECT_EQ(pic2_errno, PIC2_ENOSPC);
        }
        EXPECT_EQ(h->wide_buf[1], nullptr);  // the set is released either way
        EXPECT_EQ(pic2_close(h), -1);
        EXPECT_EQ(pic2_errno, PIC2_ENOSPC);
        // After a failed line the rest of the block is skipped, but close still tries its three
        // writes: a failure at the first gives 1 + 3 = 4. From the fourth on, the full seven are
        // tried.
        EXPECT_EQ(faults.writes(), at <= 3 ? at + 3 : 7);  // nothing more after a failed line
    }
}

TEST(Pic2Write, FailingCloseOfTheFileIsReported) {
    ScratchDir dir;
    const std::string path = dir.file("cl.p2");
    fresh_settings();
    // The writes succeed and just closing the file fails, so this covers an error that close would
    // miss if it checked its writes alone.
    FaultIo faults({.close_errno = EIO});
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    pic2_errno = 0;
    EXPECT_EQ(pic2_close(h), -1);
    EXPECT_NE(pic2_errno, 0);
    // EIO is 5 on Linux, the number the library uses for denied access, so the host's value must
    // not be passed through as it is.
    EXPECT_NE(pic2_errno, PIC2_EACCES);
}

// --- Buffer sets ---

TEST(Pic2Write, WorkAreaCarving) {
    ScratchDir dir;
    const std::string path = dir.file("w.p2");
    fresh_settings();
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    // The 16 bytes past the area keep the value 0xEE as a guard, checked once the block is
    // written.
    std::vector<uint8_t> area(104768 + 16, 0xEE);
    uint8_t* base = area.data();

    // One byte less than a 312-pixel line needs. The block is refused with PIC2_ENOMEM, but the
    // handle stays usable and no buffer pointer is set.
    pic2_set_work_buffer(h, base, 104767);
    pic2_errno = 0;
    int32_t* buf = nullptr;
    EXPECT_EQ(pic2_begin_write(h, &buf, 0, 0, 312, 2, "P2BM", -1), -1);
    EXPECT_EQ(pic2_errno, PIC2_ENOMEM);
    EXPECT_EQ(h->error, 0);
    EXPECT_EQ(h->wide_buf[0], nullptr);

    // Exactly enough. A line has room for 320 pixels: three wide buffers of 1280 bytes end at 3840
    // and five narrow ones of 320 at 5440. The tables of 65536, 1024 and 32768 bytes then end at
    // 70976, 72000 and 104768.
    pic2_set_work_buffer(h, base, 104768);
    ASSERT_EQ(pic2_begin_write(h, &buf, 0, 0, 312, 2, "P2BM", -1), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->wide_buf[0]), base);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->wide_buf[1]), base + 1280);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(h->wide_buf[2]), base + 2560);
    EXPECT_EQ(h->narrow_buf[0], base + 3840);
    EXPECT_EQ(h->narrow_buf[4], base + 3840 + 4 * 320);
    EXPECT_EQ(h->table_64k, base + 5440);
    EXPECT_EQ(h->table_1k, base + 70976);
    EXPECT_EQ(h->table_32k, base + 72000);
    // The caller's first line goes into the second wide buffer, not the one at the start of the
    // area.
    EXPECT_EQ(buf, h->wide_buf[1]);
    for (int i = 0; i < 312; ++i) buf[i] = 0x0102;
    ASSERT_EQ(pic2_line(h, &buf), 1);
    ASSERT_EQ(pic2_line(h, &buf), -2);
    // The end of the block clears the handle's pointers into the area, so nothing refers to it
    // afterwards.
    EXPECT_EQ(h->table_64k, nullptr);
    for (size_t i = 104768; i < area.size(); ++i) ASSERT_EQ(area[i], 0xEE) << i;
    ASSERT_EQ(pic2_close(h), 0);
    const Bytes b = read_file(path);
    EXPECT_EQ(b.size(), 124u + 26 + 312 * 4 + 8);
    EXPECT_EQ(be16(b, 150), 0x0102u);
}

// --- Messages ---

TEST(Pic2Perror, MessageTextAndLineEnd) {
    struct Case {
        int16_t code;
        const char* text;
        std::string out;
    };
    // The expected text comes from pic2_message itself, so this test checks how the line is put
    // together; two other cases spell their message out in bytes.
    const std::string general = pic2_message(3);
    // A null text gives the message and a line end, whereas an empty one still gets the colon.
    const Case cases[] = {
        {258, "X", std::string(pic2_message(258)) + ":X\n"},
        {3, nullptr, general + "\n"},
        {2, nullptr,
         "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\n"},
        {28, "", "\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xaa\x88\xea\x94\x74\x82\xc5\x82\xb7:\n"},
    };
    for (const Case& c : cases) {
        pic2_errno = c.code;
        ::testing::internal::CaptureStderr();
        pic2_perror(c.text);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.out) << c.code;
    }
    // If these were equal, the case with 258 would pass even when that code had no message of its
    // own.
    EXPECT_NE(general, pic2_message(258));
}

// In a UTF-8 locale the message is converted; the caller's text is not.
TEST(Pic2Perror, Utf8LocaleConvertsOnlyTheMessage) {
    // Copied into a string, because the buffer setlocale returns may be overwritten by the next
    // call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // A failed setlocale leaves the locale as it was, so skipping here needs no restoring.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    pic2_errno = 2;
    ::testing::internal::CaptureStderr();
    pic2_perror("\x83\x74.p2");
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Put back before comparing, so that later tests do not get converted messages.
    std::setlocale(LC_ALL, saved.c_str());
    // The message bytes change to UTF-8, while the two bytes before ".p2" must come out exactly as
    // passed in, even though they are not valid UTF-8.
    EXPECT_EQ(out,
              "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x81\x8c\xe3\x81\x82"
              "\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x9b\xe3\x82\x93:\x83\x74.p2\n");
}

}  // namespace
