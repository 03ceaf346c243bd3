// The read side on hand-made files: the walk and its results, open failures,
// damaged fields and files cut short at every offset.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/fault_io.h"
#include "tests/support/pic2_bytes.h"
#include "tests/support/pic2_streams.h"
#include "tests/support/test_files.h"

namespace {

using namespace pic2_bytes;

Bytes line_data(int16_t w, int16_t h, int seed) {
    Bytes d;
    for (int i = 0; i < w * h; ++i) put_be16(d, uint32_t(seed * 1000 + i));
    return d;
}

// Header (width 10, height 4), a palette of 2, a 5-byte comment and two
// blocks of 2 x 2 and 3 x 1 at depth 15.
struct SmallFile {
    Bytes palette = {5, 0, 2, 1, 2, 3, 4, 5, 6};
    Bytes comment = {'a', 'b', '\r', '\n', 0};
    Bytes bytes;
    uint32_t data_offset = 0;
    SmallFile() {
        data_offset = uint32_t(124 + palette.size() + comment.size());
        bytes = header(15, 10, 4, data_offset, true) + palette + comment +
                block("P2BM", 2, 2, 0, 0, line_data(2, 2, 1)) +
                block("P2BI", 3, 1, 4, 6, line_data(3, 1, 2)) + terminator();
    }
};

// Walks the whole file and reads every known block; the last result of the
// walk or of a line (0 when everything was read).
int read_everything(Pic2File* h) {
    int r = pic2_first_block(h);
    while (r > 0) {
        if (r == 1) {
            if (pic2_begin_read(h) != 0) return -1;
            int32_t* buf = nullptr;
            int16_t line;
            while ((line = pic2_line(h, &buf)) >= 0) {
            }
            if (line == -1) return -1;
        }
        r = pic2_next_block(h);
    }
    return r;
}

// What became of reading a file: the open's code, then the walk's result,
// its code and a sum of every line delivered, and the close's result.
struct Outcome {
    int open_code = 0;
    int walk = 0;
    int walk_code = 0;
    uint64_t lines_sum = 0;
    int close = 0;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "open " << o.open_code << " walk " << o.walk << "/" << o.walk_code << " sum "
        << o.lines_sum << " close " << o.close;
}

Outcome outcome_of(Pic2File* h) {
    Outcome o;
    if (!h) {
        o.open_code = pic2_errno;
        return o;
    }
    int r = pic2_first_block(h);
    while (r > 0) {
        if (r == 1) {
            if (pic2_begin_read(h) != 0) {
                r = -1;
                break;
            }
            int32_t* buf = nullptr;
            int16_t line;
            while ((line = pic2_line(h, &buf)) >= 0)
                for (int x = 0; x < pic2_block(h)->width; ++x)
                    o.lines_sum = o.lines_sum * 31 + uint32_t(buf[x]) + uint32_t(line);
            if (line == -1) {
                r = -1;
                break;
            }
        }
        r = pic2_next_block(h);
    }
    o.walk = r;
    o.walk_code = r < 0 ? pic2_errno : 0;
    o.close = pic2_close(h);
    return o;
}

// The same bytes read by path, from memory and through a stream that
// delivers three bytes a read.
enum class Source { path, memory, stream };

class Pic2Read : public ::testing::Test {
  protected:
    void SetUp() override { pic2_set_saver("", 15, 0, 0, 0, 0, 0); }
    std::string put(const Bytes& b, const char* name = "f.p2") {
        const std::string p = dir_.file(name);
        write_file(p, b);
        return p;
    }
    Outcome read_as(Source source, const Bytes& b) {
        pic2_errno = 0;
        if (source == Source::path) return outcome_of(pic2_open(put(b).c_str()));
        if (source == Source::memory) return outcome_of(pic2_open_memory(b.data(), b.size()));
        ByteStream s;
        s.bytes = b;
        s.piece = 3;
        const Pic2Io io = byte_stream_io(true);
        return outcome_of(pic2_open_io(&io, &s));
    }
    // Reads the bytes all three ways and expects the same outcome of each.
    Outcome read_alike(const Bytes& b) {
        const Outcome by_path = read_as(Source::path, b);
        EXPECT_EQ(read_as(Source::memory, b), by_path) << "from memory";
        EXPECT_EQ(read_as(Source::stream, b), by_path) << "through a stream";
        return by_path;
    }
    ScratchDir dir_;
};

TEST_F(Pic2Read, SmallFileReadsCompletely) {
    const SmallFile f;
    Pic2File* h = pic2_open(put(f.bytes).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->palette_count, 2);
    EXPECT_EQ(pic2_palette_stated(h), 2);
    EXPECT_EQ(h->palette_bits, 5);
    EXPECT_EQ(h->palette[1][2], 6);
    EXPECT_EQ(std::string(h->comment, 6), std::string("ab\r\n\0\0", 6));
    EXPECT_EQ(h->header->user_word, 0x4242);
    EXPECT_EQ(h->header->time, 0x12345678u);
    EXPECT_EQ(read_everything(h), 0);
    EXPECT_EQ(h->max_width, 10);
    EXPECT_EQ(h->max_height, 7);  // y 6 + height 1
    EXPECT_EQ(pic2_close(h), 0);
}

TEST_F(Pic2Read, UnknownTagIsSteppedOverButCannotBeRead) {
    const Bytes unknown = block("XXXX", 77, 77, 500, 500, Bytes(10, 0xEE));
    const std::string path = put(header(15, 1, 1, 124) + block("P2BM", 2, 1, 0, 0, Bytes(4, 1)) +
                                 unknown + block("P2BM", 1, 1, 0, 0, Bytes(2, 2)) + terminator());
    Pic2File* h = pic2_open(path.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<int> walk = {pic2_first_block(h)};
    const int16_t first_width = h->block->width;
    walk.push_back(pic2_next_block(h));
    // Only tag and size of the unknown block were read.
    EXPECT_EQ(std::string(h->block->tag, 4), "XXXX");
    EXPECT_EQ(h->block->size, 36u);
    EXPECT_EQ(h->block->width, first_width);
    EXPECT_EQ(h->max_width, 2);  // its extents count for nothing
    walk.push_back(pic2_next_block(h));
    walk.push_back(pic2_next_block(h));
    walk.push_back(pic2_next_block(h));
    EXPECT_EQ(walk, (std::vector<int>{1, 2, 1, 0, 0}));

    // Reading the unknown block fails, and the handle stays failed.
    ASSERT_EQ(pic2_first_block(h), 1);
    ASSERT_EQ(pic2_next_block(h), 2);
    EXPECT_EQ(pic2_begin_read(h), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(h->error, PIC2_EFORMAT);
    pic2_errno = 0;
    EXPECT_EQ(pic2_next_block(h), -1);
    EXPECT_EQ(pic2_first_block(h), -1);
    EXPECT_EQ(pic2_close(h), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
}

TEST_F(Pic2Read, ExtentsFollowStoredPositions) {
    // Negative positions count as stored when reading.
    const std::string path = put(header(15, 10, -1, 124) + block("P2BM", 100, 1, -5, -3, {}, 26) +
                                 block("P2BI", 20, 2, 50, 1, {}, 26) + terminator());
    Pic2File* h = pic2_open(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->max_width, 10);
    EXPECT_EQ(h->max_height, -1);
    EXPECT_EQ(pic2_first_block(h), 1);
    EXPECT_EQ(pic2_next_block(h), 1);
    EXPECT_EQ(pic2_next_block(h), 0);
    EXPECT_EQ(h->max_width, 95);
    EXPECT_EQ(h->max_height, 3);
    EXPECT_EQ(pic2_close(h), 0);
}

TEST_F(Pic2Read, LeavingABlockHalfReadAndWalkingOn) {
    const SmallFile f;
    Pic2File* h = pic2_open(put(f.bytes).c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_first_block(h), 1);
    ASSERT_EQ(pic2_begin_read(h), 0);
    int32_t* buf = nullptr;
    ASSERT_EQ(pic2_line(h, &buf), 0);
    ASSERT_EQ(pic2_next_block(h), 1);
    ASSERT_EQ(pic2_begin_read(h), 0);
    ASSERT_EQ(pic2_line(h, &buf), 0);
    EXPECT_EQ(buf[0], int16_t(0xD007));  // P2BI: the bytes 07 D0 taken little-endian
    EXPECT_EQ(pic2_next_block(h), 0);
    EXPECT_EQ(pic2_close(h), 0);  // releases the set left by the second block
}

// A block gone to straight by its offset reads as the walk met it, lines
// included, and the walk goes on from there; the jump adds that block's
// extent alone.
TEST_F(Pic2Read, BlockAtGoesStraightToABlock) {
    const Bytes first = block("P2BM", 2, 1, 0, 0, Bytes(4, 1));
    const Bytes unknown = block("XXXX", 77, 77, 500, 500, Bytes(10, 0xEE));
    const Bytes file = header(15, 1, 1, 124) + first + unknown +
                       block("P2BM", 1, 1, 40, 0, {0x12, 0x34}) + terminator();
    const int32_t second = 124 + int32_t(first.size());
    const int32_t third = second + int32_t(unknown.size());
    const int32_t end = int32_t(file.size()) - 8;
    ByteStream s;
    s.bytes = file;
    const ::Pic2Io io = byte_stream_io(true);
    Pic2File* h = pic2_open_io(&io, &s);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_block_at(h, third), 1);
    EXPECT_EQ(pic2_block_offset(h), third);
    EXPECT_EQ(h->block->x, 40);
    EXPECT_EQ(h->max_width, 41);
    ASSERT_EQ(pic2_begin_read(h), 0);
    int32_t* line = nullptr;
    ASSERT_EQ(pic2_line(h, &line), 0);
    EXPECT_EQ(line[0], 0x1234);
    EXPECT_EQ(pic2_next_block(h), 0);
    EXPECT_EQ(pic2_block_at(h, end), 0);
    EXPECT_EQ(pic2_block_at(h, second), 2);
    EXPECT_EQ(pic2_next_block(h), 1);
    EXPECT_EQ(pic2_block_offset(h), third);
    // A walk from the start gathers the extent afresh.
    EXPECT_EQ(pic2_first_block(h), 1);
    EXPECT_EQ(h->max_width, 2);

    // Offsets that are no block's: before the blocks, a refusal that is
    // not recorded; past the end, a file that ends too soon.
    for (const int32_t bad : {-1, 0, 123}) {
        pic2_errno = 0;
        EXPECT_EQ(pic2_block_at(h, bad), -1);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        EXPECT_EQ(pic2_error(h), 0);
    }
    EXPECT_EQ(pic2_block_at(h, int32_t(file.size()) + 100), -1);
    EXPECT_EQ(pic2_error(h), PIC2_ESHORT);
    EXPECT_EQ(pic2_close(h), -1);
    EXPECT_EQ(pic2_block_at(nullptr, 124), -1);
    Pic2File* w = pic2_create(dir_.file("w.p2").c_str(), "", nullptr, "", 1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(pic2_block_at(w, 124), -1);
    EXPECT_EQ(pic2_close(w), 0);
}

TEST_F(Pic2Read, WalkOnAWriteHandleFails) {
    Pic2File* h = pic2_create(dir_.file("w.p2").c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pic2_first_block(h), -1);
    EXPECT_EQ(pic2_next_block(h), -1);
    EXPECT_EQ(pic2_begin_read(h), -1);
    EXPECT_EQ(h->error, 0);
    EXPECT_EQ(pic2_close(h), 0);
}

TEST_F(Pic2Read, OpenFailures) {
    const SmallFile f;
    Bytes cut_palette(f.bytes.begin(), f.bytes.begin() + 128);
    Bytes early_offset = f.bytes;
    set_be32(early_offset, 106, 124 + 8);  // inside the palette record
    Bytes late_offset = f.bytes;
    set_be32(late_offset, 106, uint32_t(f.bytes.size() + 1));
    Bytes huge_offset = f.bytes;
    set_be32(huge_offset, 106, 0xFFFFFFFF);
    Bytes zero_offset = f.bytes;
    set_be32(zero_offset, 106, 0);
    Bytes not_pic2(400, 'x');
    Bytes magic_late = Bytes(127, 0) + f.bytes;  // one byte short of a prefix
    struct Case {
        const char* what;
        Bytes bytes;
        int16_t code;
    };
    const Case cases[] = {
        {"empty file", {}, PIC2_EFORMAT},
        {"not a PIC2 file", not_pic2, PIC2_EFORMAT},
        {"magic at 127", magic_late, PIC2_EFORMAT},
        {"header cut short", Bytes(f.bytes.begin(), f.bytes.begin() + 100), PIC2_ESHORT},
        {"palette cut short", cut_palette, PIC2_ESHORT},
        {"data_offset inside the palette", early_offset, PIC2_EFORMAT},
        {"data_offset past the end", late_offset, PIC2_EFORMAT},
        {"data_offset 0xFFFFFFFF", huge_offset, PIC2_EFORMAT},
        {"data_offset 0", zero_offset, PIC2_EFORMAT},
    };
    // By path, from memory, and through a stream whole or a byte a read:
    // the same refusals with the same codes.
    const Pic2Io io = byte_stream_io(true);
    for (const Case& c : cases) {
        pic2_errno = 0;
        EXPECT_EQ(pic2_open(put(c.bytes).c_str()), nullptr) << c.what;
        EXPECT_EQ(pic2_errno, c.code) << c.what;
        pic2_errno = 0;
        EXPECT_EQ(pic2_open_memory(c.bytes.data(), c.bytes.size()), nullptr) << c.what;
        EXPECT_EQ(pic2_errno, c.code) << c.what;
        for (const size_t piece : {size_t(0), size_t(1)}) {
            ByteStream s;
            s.bytes = c.bytes;
            s.piece = piece;
            s.pos = 77;  // the library finds the start itself
            pic2_errno = 0;
            EXPECT_EQ(pic2_open_io(&io, &s), nullptr) << c.what;
            EXPECT_EQ(pic2_errno, c.code) << c.what << " in pieces of " << piece;
            EXPECT_EQ(s.closes, 0) << c.what;  // a failed open leaves the stream the caller's
        }
    }
    pic2_errno = 0;
    EXPECT_EQ(pic2_open(dir_.file("missing.p2").c_str()), nullptr);
    EXPECT_EQ(pic2_errno, PIC2_ENOENT);

    const std::string good = put(f.bytes, "good.p2");
    {
        FaultIo faults({.open_read_errno = EACCES});
        EXPECT_EQ(pic2_open(good.c_str()), nullptr);
        EXPECT_EQ(pic2_errno, PIC2_EACCES);
    }
    {
        // The front of a small file comes in one read.
        FaultIo faults({.read_at = 1, .read_errno = EIO});
        EXPECT_EQ(pic2_open(good.c_str()), nullptr);
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3));
    }
    // A read failing in the header, the palette bits, count and entries,
    // the comment, and a prefixed file's second header: the read's error.
    const Bytes prefixed = Bytes(128, 1) + f.bytes;
    struct Fault {
        const Bytes* bytes;
        int64_t at;
    };
    for (const Fault& fault : {Fault{&f.bytes, 0},
                               {&f.bytes, 124},
                               {&f.bytes, 125},
                               {&f.bytes, 127},
                               {&f.bytes, int64_t(f.data_offset) - 1},
                               {&prefixed, 0},
                               {&prefixed, 128 + 60}}) {
        ByteStream s;
        s.bytes = *fault.bytes;
        s.piece = 1;
        s.fail_from = fault.at;
        s.fail_errno = EIO;
        pic2_errno = 0;
        EXPECT_EQ(pic2_open_io(&io, &s), nullptr) << fault.at;
        EXPECT_STREQ(pic2_message(pic2_errno), pic2_message(3)) << fault.at;
        s.fail_from = -1;
        Pic2File* h = pic2_open_io(&io, &s);
        EXPECT_NE(h, nullptr) << "without the fault " << fault.at;
        EXPECT_EQ(pic2_close(h), 0);
    }
}

// Palette counts above 256: the first 256 entries are kept, the surplus is
// read past, and a file that ends inside the surplus is short.
TEST_F(Pic2Read, OversizedPaletteKeepsTheFirst256) {
    Bytes pal = {8};
    put_be16(pal, 300);
    for (int i = 0; i < 300 * 3; ++i) pal.push_back(uint8_t(i % 251));
    const Bytes comment = {'h', 'i', 0};
    const uint32_t offset = uint32_t(124 + pal.size() + comment.size());
    const Bytes file = header(15, 1, 1, offset, true) + pal + comment + terminator();
    Pic2File* h = pic2_open(put(file).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->palette_count, 256);
    EXPECT_EQ(pic2_palette_stated(h), 300);
    EXPECT_EQ(h->palette[255][2], uint8_t((255 * 3 + 2) % 251));
    EXPECT_EQ(std::string(h->comment), "hi");
    EXPECT_EQ(pic2_first_block(h), 0);
    EXPECT_EQ(pic2_close(h), 0);

    pic2_errno = 0;
    EXPECT_EQ(pic2_open(put(Bytes(file.begin(), file.begin() + 124 + 3 + 280 * 3)).c_str()),
              nullptr);
    EXPECT_EQ(pic2_errno, PIC2_ESHORT);
}

// Block sizes that cannot be walked end the walk for good with 258; one
// that runs past the end of the file is found short at the next step.
TEST_F(Pic2Read, DamagedBlockSizes) {
    struct Case {
        uint32_t size;
        int16_t code;
    };
    const Case cases[] = {{0, PIC2_EFORMAT},          {1, PIC2_EFORMAT},
                          {25, PIC2_EFORMAT},         {0xFFFFFFFF, PIC2_EFORMAT},
                          {0xFFFFFF84, PIC2_EFORMAT}, {0x7FFFFFFF, PIC2_EFORMAT},
                          {1000, PIC2_ESHORT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const Bytes file = header(15, 1, 1, 124) + block("P2BM", 1, 1, 0, 0, {0, 0}, c.size) +
                           block("P2BM", 1, 1, 0, 0, {0, 0}) + terminator();
        Pic2File* h = pic2_open(put(file).c_str());
        ASSERT_NE(h, nullptr);
        pic2_errno = 0;
        int r = pic2_first_block(h);
        int steps = 0;
        while (r > 0 && ++steps < 10) r = pic2_next_block(h);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(pic2_errno, c.code);
        EXPECT_EQ(pic2_next_block(h), -1);
        EXPECT_EQ(pic2_close(h), -1);
    }
    // Unknown tags are held to the same rule.
    const Bytes file =
        header(15, 1, 1, 124) + block("ABCD", 1, 1, 0, 0, {}, 0) + block("P2BM", 1, 1, 0, 0, {});
    Pic2File* h = pic2_open(put(file).c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(pic2_first_block(h), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    pic2_close(h);
}

TEST_F(Pic2Read, NegativeBlockWidthIsRefused) {
    Pic2File* h = pic2_open(
        put(header(15, 1, 1, 124) + block("P2BM", -4, 1, 0, 0, Bytes(8, 0)) + terminator())
            .c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(pic2_first_block(h), 1);
    EXPECT_EQ(pic2_begin_read(h), -1);
    EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
    EXPECT_EQ(h->wide_buf[0], nullptr);
    EXPECT_EQ(pic2_close(h), -1);
}

TEST_F(Pic2Read, WorkAreaTooSmallForTheBlock) {
    const SmallFile f;
    Pic2File* h = pic2_open(put(f.bytes).c_str());
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> area(17 * (3 + 8) + 99328);
    pic2_set_work_buffer(h, area.data(), int32_t(area.size()) - 17);  // fits width 2, not 3
    ASSERT_EQ(pic2_first_block(h), 1);
    EXPECT_EQ(pic2_begin_read(h), 0);
    EXPECT_EQ(pic2_next_block(h), 1);
    pic2_errno = 0;
    EXPECT_EQ(pic2_begin_read(h), -1);
    EXPECT_EQ(pic2_errno, PIC2_ENOMEM);
    pic2_set_work_buffer(h, area.data(), int32_t(area.size()));
    EXPECT_EQ(pic2_begin_read(h), 0);
    int32_t* buf = nullptr;
    EXPECT_EQ(pic2_line(h, &buf), 0);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(buf), area.data() + 4 * 11);
    EXPECT_EQ(pic2_close(h), 0);
}

// Every cut of a small file, with and without a prefix, is refused with its
// error: 258 while no header can be found or the comment runs past the end,
// 257 for a header or palette cut short and for anything cut from the blocks
// on. Nothing crashes, hangs or reads out of bounds.
TEST_F(Pic2Read, CutAtEveryOffset) {
    const SmallFile f;
    for (size_t prefix : {size_t(0), size_t(128)}) {
        Bytes whole = f.bytes;
        if (prefix) whole = Bytes(prefix, 0x55) + whole;
        for (size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE("prefix " + std::to_string(prefix) + " cut " + std::to_string(cut));
            const std::string path = put(Bytes(whole.begin(), whole.begin() + long(cut)));
            const size_t at = cut < prefix ? 0 : cut - prefix;  // where the cut falls
            pic2_errno = 0;
            Pic2File* h = pic2_open(path.c_str());
            if (cut < prefix + 4) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
            } else if (at < 124 + f.palette.size()) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(pic2_errno, PIC2_ESHORT);
            } else if (at < f.data_offset) {
                EXPECT_EQ(h, nullptr);
                EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
            } else {
                ASSERT_NE(h, nullptr);
                EXPECT_EQ(read_everything(h), -1);
                EXPECT_EQ(pic2_errno, PIC2_ESHORT);
                EXPECT_EQ(pic2_close(h), -1);
            }
        }
        Pic2File* h = pic2_open(put(whole).c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->prefixed, prefix ? 1 : 0);
        EXPECT_EQ(read_everything(h), 0);
        EXPECT_EQ(pic2_close(h), 0);
    }
}

// Cut and damaged files read from memory and through a stream end as they
// do by path: the same lines, the same results and codes.
TEST_F(Pic2Read, MemoryAndStreamReadAsThePathDoes) {
    const SmallFile f;
    int failures = 0;
    for (const Bytes& whole : {f.bytes, Bytes(128, 0x55) + f.bytes}) {
        for (size_t cut = 0; cut <= whole.size(); ++cut) {
            SCOPED_TRACE("cut " + std::to_string(cut));
            failures += read_alike(Bytes(whole.begin(), whole.begin() + long(cut))).close != 0;
        }
        for (size_t at = 0; at < whole.size(); ++at)
            for (uint8_t v : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
                SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(v));
                Bytes b = whole;
                b[at] = v;
                read_alike(b);
            }
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(read_alike(f.bytes), (Outcome{0, 0, 0, read_as(Source::path, f.bytes).lines_sum, 0}));
}

// Every byte of the small file damaged in turn: the reader either reads the
// file through or stops with one of its own two codes.
TEST_F(Pic2Read, EveryByteDamaged) {
    const SmallFile f;
    for (size_t at = 0; at < f.bytes.size(); ++at) {
        for (uint8_t v : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
            Bytes b = f.bytes;
            if (b[at] == v) continue;
            b[at] = v;
            SCOPED_TRACE("byte " + std::to_string(at) + " = " + std::to_string(v));
            pic2_errno = 0;
            Pic2File* h = pic2_open(put(b).c_str());
            if (!h) {
                EXPECT_TRUE(pic2_errno == PIC2_ESHORT || pic2_errno == PIC2_EFORMAT) << pic2_errno;
                continue;
            }
            const int r = read_everything(h);
            EXPECT_TRUE(r == 0 || pic2_errno == PIC2_ESHORT || pic2_errno == PIC2_EFORMAT)
                << pic2_errno;
            EXPECT_EQ(pic2_close(h), r == 0 ? 0 : -1);
        }
    }
}

}  // namespace
