// P2SS failure paths: depths without a P2SS form, full disks and failing
// writes, failing reads, and cut or damaged streams, which must fail cleanly
// or decode to wrong pixels, never crash, hang or leave the buffers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "codecs/p2ss.h"
#include "pic2lib/pic2_codec.h"
#include "tests/support/fault_io.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2ss_test;

// Writes p as a P2SS block under the given fault plan (armed after
// pic2_create); returns the pic2_line results and the errors seen.
struct WriteOutcome {
    std::vector<int16_t> results;
    int16_t handle_error = 0;
    int16_t last_errno = 0;
};

WriteOutcome write_with_faults(const std::string& path, const Picture& p, const FaultPlan& plan) {
    WriteOutcome o;
    pic2_set_saver("", p.depth, -1, -1, 0, 0, 0);
    Pic2File* f = pic2_create(path.c_str(), "", nullptr, "", 0);
    EXPECT_NE(f, nullptr);
    if (!f) return o;
    {
        FaultIo faults(plan);
        int32_t* buf = nullptr;
        int16_t line = pic2_begin_write(f, &buf, 0, 0, p.width, p.height, "P2SS", -1);
        EXPECT_EQ(line, 0);
        while (line >= 0) {
            for (int x = 0; x < p.width; ++x) buf[x] = p.at(x, line);
            line = pic2_line(f, &buf);
            o.results.push_back(line);
        }
        o.handle_error = f->error;
        o.last_errno = pic2_errno;
    }
    pic2_close(f);
    return o;
}

TEST(P2ssDepth, OtherDepthsHaveNoP2ssForm) {
    ScratchDir dir;
    for (int16_t depth : {0, 8, 16, 32}) {
        pic2_set_saver("", depth, -1, -1, 0, 0, 0);
        Pic2File* f = pic2_create(dir.file("d.p2").c_str(), "", nullptr, "", 0);
        ASSERT_NE(f, nullptr);
        int32_t* buf = nullptr;
        EXPECT_EQ(pic2_begin_write(f, &buf, 0, 0, 4, 4, "P2SS", -1), -1) << depth;
        EXPECT_EQ(f->error, PIC2_EFORMAT);
        EXPECT_EQ(pic2_errno, PIC2_EFORMAT);
        pic2_close(f);
    }
    // A file of depth 15 whose header is then made to say 16.
    const std::string path = dir.file("r.p2");
    ASSERT_TRUE(write_p2ss(path, photo(15, 6, 3, 1)));
    std::vector<uint8_t> bytes = read_file(path);
    bytes[110] = 0;
    bytes[111] = 16;
    write_file(path, bytes);
    const ReadBack r = read_p2ss(path);
    EXPECT_EQ(r.begin, -1);
    EXPECT_EQ(r.error, PIC2_EFORMAT);
}

// A full io_buf that the disk takes only in part ends the call at once with
// 28, whatever the system said; so does the probability table and, keeping
// the system's own code, the final write.
TEST(P2ssWriteFaults, ShortAndFailingWrites) {
    ScratchDir dir;
    const Picture big = noise(24, 200, 30, 5);  // several io_buf fills
    const Picture small = photo(15, 20, 6, 2);  // one partial io_buf
    struct Case {
        const char* name;
        const Picture* pic;
        FaultPlan plan;
        int16_t error;
    };
    // Writes after begin: 1 the probabilities, then whole io_bufs, then the
    // flush of the rest (and the block header after -2).
    const Case cases[] = {
        {"io_buf_short", &big, {.write_at = 2, .write_keep = 100}, PIC2_ENOSPC},
        {"io_buf_nothing", &big, {.write_at = 2, .write_keep = 0}, PIC2_ENOSPC},
        {"io_buf_eio", &big, {.write_at = 3, .write_keep = -1, .write_errno = EIO}, PIC2_ENOSPC},
        {"io_buf_full_disk",
         &big,
         {.write_at = 2, .write_keep = 8191, .disk_full = true},
         PIC2_ENOSPC},
        {"probabilities_short", &small, {.write_at = 1, .write_keep = 10}, PIC2_ENOSPC},
        {"flush_short", &small, {.write_at = 2, .write_keep = 3}, PIC2_ENOSPC},
        {"flush_eacces",
         &small,
         {.write_at = 2, .write_keep = -1, .write_errno = EACCES},
         PIC2_EACCES},
    };
    for (const Case& c : cases) {
        const WriteOutcome o = write_with_faults(dir.file("w.p2"), *c.pic, c.plan);
        ASSERT_FALSE(o.results.empty()) << c.name;
        EXPECT_EQ(o.results.back(), -1) << c.name;
        EXPECT_EQ(o.handle_error, c.error) << c.name;
        EXPECT_EQ(o.last_errno, c.error) << c.name;
        // The statistics pass wrote nothing, so the failure is in the coding
        // pass: after the call that ended the first pass with 0.
        const size_t first_pass = size_t(c.pic->height);
        EXPECT_GT(o.results.size(), first_pass) << c.name;
        if (o.results.size() > first_pass) {
            EXPECT_EQ(o.results[first_pass - 1], 0) << c.name;
        }
    }
    // A failing io_buf write happens in the middle of the coding pass, not at
    // its end.
    const WriteOutcome mid =
        write_with_faults(dir.file("m.p2"), big, {.write_at = 2, .write_keep = 5});
    EXPECT_LT(mid.results.size(), size_t(2 * big.height));
}

// The block of a failed write is dropped: the file closes with the
// terminator at the block's place.
TEST(P2ssWriteFaults, FailedBlockLeavesNoBlock) {
    ScratchDir dir;
    const std::string path = dir.file("f.p2");
    write_with_faults(path, noise(24, 200, 30, 5), {.write_at = 2, .write_keep = 100});
    Pic2File* f = pic2_open(path.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pic2_first_block(f), 0);
    pic2_close(f);
}

// A read that fails (rather than ends) inside the stream ends the line call
// with -1 and keeps the read's own error.
TEST(P2ssReadFaults, FailingReadKeepsItsError) {
    ScratchDir dir;
    const std::string path = dir.file("r.p2");
    const Picture p = noise(24, 150, 40, 6);
    ASSERT_TRUE(write_p2ss(path, p));
    Pic2File* f = pic2_open(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pic2_first_block(f), 1);
    ASSERT_EQ(pic2_begin_read(f), 0);  // holds the first io_buf of the stream
    pic2_drop_read_buffer(f);          // the next refill reads the stream
    const auto want = expected_lines(p);
    {
        FaultIo faults({.read_at = 1, .read_errno = EACCES});
        int y = 0;
        int16_t got = 0;
        for (; y < p.height; ++y) {
            int32_t* buf = nullptr;
            got = pic2_line(f, &buf);
            if (got < 0) break;
            ASSERT_EQ(got, y);
            EXPECT_EQ(std::vector<int32_t>(buf, buf + p.width), want[size_t(y)]);
        }
        EXPECT_EQ(got, -1);
        EXPECT_GT(y, 0);
        EXPECT_EQ(f->error, PIC2_EACCES);
        EXPECT_EQ(pic2_errno, PIC2_EACCES);
    }
    pic2_close(f);
}

// The stream cut at every length: the lines that need no byte past the cut
// come out right, the first call that needs one gives -1 with 257, and a
// stream cut right after its own last byte still decodes completely: the
// writer's end of stream leaves the reader nothing to fetch beyond it.
TEST(P2ssCutStreams, EveryCutFailsCleanlyAfterCorrectLines) {
    ScratchDir dir;
    for (const Picture& p : {photo(24, 31, 9, 3), noise(15, 12, 10, 4), flat(15, 40, 20, 0x1234)}) {
        const std::string full = dir.file("full.p2"), cut = dir.file("cut.p2");
        ASSERT_TRUE(write_p2ss(full, p));
        const std::vector<uint8_t> bytes = read_file(full);
        const size_t data_at = size_t(PIC2_HEADER_SIZE + PIC2_BLOCK_HEADER_SIZE);
        const size_t data_end = bytes.size() - 8;  // before the terminator
        const auto want = expected_lines(p);
        size_t delivered_before = 0;
        for (size_t len = data_at; len <= data_end; ++len) {
            write_file(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(len)));
            const ReadBack r = read_p2ss(cut);
            if (len < data_at + 256 + 2) {
                EXPECT_EQ(r.begin, -1) << p.name << " " << len;
                EXPECT_EQ(r.error, PIC2_ESHORT) << p.name << " " << len;
                continue;
            }
            ASSERT_EQ(r.begin, 0) << p.name << " " << len;
            ASSERT_FALSE(r.results.empty());
            for (size_t y = 0; y < r.lines.size(); ++y) {
                EXPECT_EQ(r.results[y], int16_t(y));
                EXPECT_EQ(r.lines[y], want[y]) << p.name << " cut " << len << " line " << y;
            }
            EXPECT_GE(r.lines.size(), delivered_before) << p.name << " " << len;
            delivered_before = r.lines.size();
            if (len < data_end) {
                if (r.results.back() == -1) {
                    EXPECT_EQ(r.error, PIC2_ESHORT) << p.name << " " << len;
                }
            } else {
                EXPECT_EQ(r.results.back(), -2) << p.name;
                EXPECT_EQ(r.lines.size(), size_t(p.height)) << p.name;
            }
        }
    }
}

// Damaged streams decode to something, within the buffers, and end: every
// call gives the next line number, then -2, or -1 when the file runs out.
TEST(P2ssDamagedStreams, FlippedBytesStayInBounds) {
    ScratchDir dir;
    uint64_t seed = 99;
    for (const Picture& p : {stripes(24, 29, 21), noise(15, 1, 30, 8), photo(24, 2, 25, 9),
                             photo(15, 45, 12, 10), noise(24, 33, 7, 11)}) {
        const std::string full = dir.file("full.p2"), bad = dir.file("bad.p2");
        ASSERT_TRUE(write_p2ss(full, p));
        const std::vector<uint8_t> bytes = read_file(full);
        const size_t data_at = size_t(PIC2_HEADER_SIZE + PIC2_BLOCK_HEADER_SIZE);
        for (int trial = 0; trial < 60; ++trial) {
            std::vector<uint8_t> b = bytes;
            const int flips = 1 + int(next_random(seed) % 6);
            for (int i = 0; i < flips; ++i) {
                const size_t at = data_at + size_t(next_random(seed) % (b.size() - 8 - data_at));
                b[at] ^= uint8_t(1 + next_random(seed) % 255);
            }
            // Now and then garbage for the whole stream after the table.
            if (trial % 10 == 9)
                for (size_t i = data_at + 256; i < b.size() - 8; ++i)
                    b[i] = uint8_t(next_random(seed));
            write_file(bad, b);
            const ReadBack r = read_p2ss(bad, p.height + 2);
            ASSERT_EQ(r.begin, 0);
            ASSERT_FALSE(r.results.empty());
            for (size_t y = 0; y < r.lines.size(); ++y) EXPECT_EQ(r.results[y], int16_t(y));
            EXPECT_TRUE(r.results.back() == -2 || r.results.back() == -1) << r.results.back();
            if (r.results.back() == -2) {
                EXPECT_EQ(r.lines.size(), size_t(p.height));
            } else {
                EXPECT_EQ(r.error, PIC2_ESHORT);
            }
            for (const auto& line : r.lines)
                for (int32_t v : line)
                    if (p.depth == 15) {
                        EXPECT_EQ(v & 1, 0);
                        EXPECT_EQ(v, int32_t(int16_t(v)));
                    } else {
                        EXPECT_EQ(v & ~0xFFFFFF, 0);
                    }
        }
    }
}

// Extreme probability tables: every context 0, or every context 65535, with
// a random stream; both still decode within bounds.
TEST(P2ssDamagedStreams, ExtremeProbabilityTables) {
    ScratchDir dir;
    uint64_t seed = 7;
    const Picture p = noise(24, 17, 9, 12);
    const std::string full = dir.file("full.p2"), bad = dir.file("bad.p2");
    ASSERT_TRUE(write_p2ss(full, p));
    const std::vector<uint8_t> bytes = read_file(full);
    const size_t data_at = size_t(PIC2_HEADER_SIZE + PIC2_BLOCK_HEADER_SIZE);
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0x80)}) {
        std::vector<uint8_t> b = bytes;
        for (size_t i = 0; i < 256; ++i) b[data_at + i] = fill;
        for (size_t i = data_at + 256; i < b.size() - 8; ++i) b[i] = uint8_t(next_random(seed));
        write_file(bad, b);
        const ReadBack r = read_p2ss(bad, p.height + 2);
        ASSERT_EQ(r.begin, 0);
        ASSERT_FALSE(r.results.empty());
        EXPECT_TRUE(r.results.back() == -2 || r.results.back() == -1);
    }
}

}  // namespace
