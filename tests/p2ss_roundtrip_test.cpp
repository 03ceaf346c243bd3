// P2SS blocks written through the library read back as the writer's lines
// (bit 0 cleared at depth 15, the top byte at depth 24), and the call
// sequences of both sides.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "codecs/p2ss.h"
#include "pic2lib/pic2_codec.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2ss_test;

std::vector<int16_t> line_numbers_then(int height, int16_t end) {
    std::vector<int16_t> v;
    for (int y = 0; y < height; ++y) v.push_back(int16_t(y));
    v.push_back(end);
    return v;
}

std::vector<Picture> round_trip_pictures() {
    std::vector<Picture> v;
    for (int d : {15, 24}) {
        v.push_back(coffee(d, 0, 0, 320, 240));
        v.push_back(photo(d, 97, 61, 7));
        v.push_back(flat(d, 50, 30, int32_t(0x92345679)));  // upper bits and bit 0 set
        v.push_back(noise(d, 37, 23, 11));
        v.push_back(stripes(d, 45, 33));
        v.push_back(noise(d, 1, 40, 3));
        v.push_back(photo(d, 1, 29, 4));
        v.push_back(noise(d, 70, 1, 5));
        v.push_back(photo(d, 60, 1, 6));
        v.push_back(noise(d, 9, 0, 8));
        v.push_back(noise(d, 0, 5, 9));
        // Streams several io_buf fills long: boundaries fall inside lines.
        v.push_back(noise(d, 301, 41, 10));
    }
    return v;
}

class P2ssRoundTrip : public ::testing::TestWithParam<Picture> {};

TEST_P(P2ssRoundTrip, ReadsBackTheWritersLines) {
    const Picture& p = GetParam();
    ScratchDir dir;
    const std::string path = dir.file("RT.p2");
    std::vector<int16_t> written;
    ASSERT_TRUE(write_p2ss(path, p, &written));
    // Statistics pass, then the coding pass from line 0 again.
    std::vector<int16_t> want;
    for (int y = 1; y < p.height; ++y) want.push_back(int16_t(y));
    want.push_back(0);
    for (int y = 1; y < p.height; ++y) want.push_back(int16_t(y));
    want.push_back(-2);
    EXPECT_EQ(written, want);

    const ReadBack r = read_p2ss(path);
    ASSERT_EQ(r.begin, 0);
    EXPECT_EQ(r.results, line_numbers_then(p.height, -2));
    EXPECT_EQ(r.lines, expected_lines(p));
    EXPECT_EQ(r.error, 0);
    if (p.width > 300) {
        EXPECT_GT(first_block_data(read_file(path)).data.size(), size_t(2 * kPic2IoBufSize));
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, P2ssRoundTrip, ::testing::ValuesIn(round_trip_pictures()),
                         [](const auto& info) { return info.param.name; });

off_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Height 3 asks for lines 0, 1, 2 twice; nothing reaches the file during
// the statistics pass, the probabilities come first in the coding pass.
TEST(P2ssWrite, TwoPassesOneLineBehind) {
    ScratchDir dir;
    const std::string path = dir.file("H3.p2");
    const Picture p = photo(24, 5, 3, 1);
    pic2_set_saver("", 24, -1, -1, 0, 0, 0);
    Pic2File* f = pic2_create(path.c_str(), "", nullptr, "", 0);
    ASSERT_NE(f, nullptr);
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(f, &buf, 0, 0, 5, 3, "P2SS", -1);
    ASSERT_EQ(line, 0);
    std::vector<int16_t> results;
    std::vector<off_t> sizes;
    while (line >= 0) {
        for (int x = 0; x < 5; ++x) buf[x] = p.at(x, line);
        line = pic2_line(f, &buf);
        results.push_back(line);
        sizes.push_back(file_size(path));
    }
    EXPECT_EQ(results, (std::vector<int16_t>{1, 2, 0, 1, 2, -2}));
    const off_t data_start = PIC2_HEADER_SIZE + PIC2_BLOCK_HEADER_SIZE;
    EXPECT_EQ(sizes[0], 0);
    EXPECT_EQ(sizes[2], 0);
    EXPECT_EQ(sizes[3], data_start + 256);  // probabilities; the stream waits in io_buf
    EXPECT_EQ(sizes[4], data_start + 256);
    ASSERT_EQ(pic2_close(f), 0);
    EXPECT_EQ(read_p2ss(path).lines, expected_lines(p));
}

TEST(P2ssWrite, HeightOneAndZeroCallResults) {
    ScratchDir dir;
    std::vector<int16_t> one, zero;
    ASSERT_TRUE(write_p2ss(dir.file("H1.p2"), photo(15, 8, 1, 2), &one));
    ASSERT_TRUE(write_p2ss(dir.file("H0.p2"), photo(15, 8, 0, 2), &zero));
    EXPECT_EQ(one, (std::vector<int16_t>{0, -2}));
    EXPECT_EQ(zero, (std::vector<int16_t>{0, -2}));
}

// Height 0: probabilities all 65535 and the stream of a coder that made no
// decision: three zero bytes. The reader reads them and delivers nothing.
TEST(P2ssWrite, HeightZeroData) {
    ScratchDir dir;
    for (int depth : {15, 24}) {
        const std::string path = dir.file("H0_" + std::to_string(depth) + ".p2");
        ASSERT_TRUE(write_p2ss(path, blank("h0", depth, 12, 0)));
        std::vector<uint8_t> want(256 + 3, 0xFF);
        want[256] = want[257] = want[258] = 0;
        EXPECT_EQ(first_block_data(read_file(path)).data, want);
        const ReadBack r = read_p2ss(path);
        EXPECT_EQ(r.begin, 0);
        EXPECT_EQ(r.results, (std::vector<int16_t>{-2}));
    }
}

// The reader's line stays intact through the next call and is reused by the
// call after it; further calls after the last line keep returning -2.
TEST(P2ssRead, LineBufferLifetimeAndEnd) {
    ScratchDir dir;
    const std::string path = dir.file("LB.p2");
    const Picture p = photo(15, 16, 4, 3);
    ASSERT_TRUE(write_p2ss(path, p));
    const auto want = expected_lines(p);
    Pic2File* f = pic2_open(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(pic2_first_block(f), 1);
    ASSERT_EQ(pic2_begin_read(f), 0);
    int32_t* prev = nullptr;
    for (int y = 0; y < 4; ++y) {
        int32_t* buf = nullptr;
        ASSERT_EQ(pic2_line(f, &buf), y);
        if (prev) {
            EXPECT_EQ(std::vector<int32_t>(prev, prev + 16), want[size_t(y - 1)]) << y;
        }
        EXPECT_NE(buf, prev);
        prev = buf;
    }
    // Past the last line the codec reads nothing and keeps answering -2.
    EXPECT_EQ(f->line_fn(f, nullptr), -2);
    EXPECT_EQ(f->line_fn(f, nullptr), -2);
    EXPECT_EQ(f->error, 0);
    int32_t* buf = nullptr;
    EXPECT_EQ(pic2_line(f, &buf), -2);
    EXPECT_EQ(pic2_close(f), 0);
}

// Buffers carved from a work area start at offsets that depend on the width
// (here odd ones) and are not cleared: the codec must neither rely on their
// contents nor on their alignment.
TEST(P2ssWorkArea, OddWidthFromDirtyArea) {
    ScratchDir dir;
    const std::string path = dir.file("WA.p2");
    for (int depth : {15, 24}) {
        const Picture p = stripes(depth, 13, 17);
        std::vector<uint8_t> area(17 * (13 + 8) + 99328 + 64, 0xA5);
        pic2_set_saver("", int16_t(depth), -1, -1, 0, 0, 0);
        Pic2File* f = pic2_create(path.c_str(), "", nullptr, "", 0);
        ASSERT_NE(f, nullptr);
        pic2_set_work_buffer(f, area.data(), int32_t(area.size()));
        int32_t* buf = nullptr;
        int16_t line = pic2_begin_write(f, &buf, 0, 0, p.width, p.height, "P2SS", -1);
        while (line >= 0) {
            for (int x = 0; x < p.width; ++x) buf[x] = p.at(x, line);
            line = pic2_line(f, &buf);
        }
        EXPECT_EQ(line, -2);
        ASSERT_EQ(pic2_close(f), 0);

        std::fill(area.begin(), area.end(), 0x5A);
        Pic2File* r = pic2_open(path.c_str());
        ASSERT_NE(r, nullptr);
        pic2_set_work_buffer(r, area.data() + 4, int32_t(area.size() - 4));
        ASSERT_EQ(pic2_first_block(r), 1);
        ASSERT_EQ(pic2_begin_read(r), 0);
        const auto want = expected_lines(p);
        for (int y = 0; y < p.height; ++y) {
            ASSERT_EQ(pic2_line(r, &buf), y);
            EXPECT_EQ(std::vector<int32_t>(buf, buf + p.width), want[size_t(y)]) << y;
        }
        EXPECT_EQ(pic2_line(r, &buf), -2);
        EXPECT_EQ(pic2_close(r), 0);
    }
}

// All coder state lives in the handle: two blocks written and read line by
// line in alternation come out as when done one after the other.
TEST(P2ssHandles, InterleavedWritersAndReaders) {
    ScratchDir dir;
    const Picture a = photo(24, 40, 12, 1), b = noise(24, 33, 9, 2);
    pic2_set_saver("", 24, -1, -1, 0, 0, 0);
    Pic2File* fa = pic2_create(dir.file("A.p2").c_str(), "", nullptr, "", 0);
    Pic2File* fb = pic2_create(dir.file("B.p2").c_str(), "", nullptr, "", 0);
    ASSERT_TRUE(fa && fb);
    int32_t *ba = nullptr, *bb = nullptr;
    int16_t la = pic2_begin_write(fa, &ba, 0, 0, a.width, a.height, "P2SS", -1);
    int16_t lb = pic2_begin_write(fb, &bb, 0, 0, b.width, b.height, "P2SS", -1);
    while (la >= 0 || lb >= 0) {
        if (la >= 0) {
            for (int x = 0; x < a.width; ++x) ba[x] = a.at(x, la);
            la = pic2_line(fa, &ba);
        }
        if (lb >= 0) {
            for (int x = 0; x < b.width; ++x) bb[x] = b.at(x, lb);
            lb = pic2_line(fb, &bb);
        }
    }
    EXPECT_EQ(la, -2);
    EXPECT_EQ(lb, -2);
    ASSERT_EQ(pic2_close(fa), 0);
    ASSERT_EQ(pic2_close(fb), 0);
    ASSERT_TRUE(write_p2ss(dir.file("A1.p2"), a));
    EXPECT_EQ(read_file(dir.file("A.p2")).size(), read_file(dir.file("A1.p2")).size());
    EXPECT_EQ(first_block_data(read_file(dir.file("A.p2"))).data,
              first_block_data(read_file(dir.file("A1.p2"))).data);

    Pic2File* ra = pic2_open(dir.file("A.p2").c_str());
    Pic2File* rb = pic2_open(dir.file("B.p2").c_str());
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(pic2_first_block(ra), 1);
    ASSERT_EQ(pic2_first_block(rb), 1);
    ASSERT_EQ(pic2_begin_read(ra), 0);
    ASSERT_EQ(pic2_begin_read(rb), 0);
    const auto wa = expected_lines(a), wb = expected_lines(b);
    for (int y = 0; y < a.height; ++y) {
        ASSERT_EQ(pic2_line(ra, &ba), y);
        EXPECT_EQ(std::vector<int32_t>(ba, ba + a.width), wa[size_t(y)]);
        if (y < b.height) {
            ASSERT_EQ(pic2_line(rb, &bb), y);
            EXPECT_EQ(std::vector<int32_t>(bb, bb + b.width), wb[size_t(y)]);
        }
    }
    pic2_close(ra);
    pic2_close(rb);
}

// A file with a P2SS block between two others: the walk steps over it by its
// size, whatever the decoder read ahead.
TEST(P2ssRead, NextBlockAfterReadAhead) {
    ScratchDir dir;
    const std::string path = dir.file("MB.p2");
    const Picture p = photo(15, 50, 10, 4);
    pic2_set_saver("", 15, -1, -1, 0, 0, 0);
    Pic2File* f = pic2_create(path.c_str(), "", nullptr, "", 0);
    ASSERT_NE(f, nullptr);
    for (const char* tag : {"P2SS", "P2BM"}) {
        int32_t* buf = nullptr;
        int16_t line = pic2_begin_write(f, &buf, 0, 0, p.width, p.height, tag, -1);
        while (line >= 0) {
            for (int x = 0; x < p.width; ++x) buf[x] = p.at(x, line);
            line = pic2_line(f, &buf);
        }
        ASSERT_EQ(line, -2) << tag;
    }
    ASSERT_EQ(pic2_close(f), 0);
    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_begin_read(r), 0);
    int32_t* buf = nullptr;
    ASSERT_EQ(pic2_line(r, &buf), 0);
    ASSERT_EQ(pic2_next_block(r), 1);
    EXPECT_EQ(std::string(r->block->tag, 4), "P2BM");
    ASSERT_EQ(pic2_begin_read(r), 0);
    const auto want = expected_lines(p);
    for (int y = 0; y < p.height; ++y) {
        ASSERT_EQ(pic2_line(r, &buf), y);
        EXPECT_EQ(std::vector<int32_t>(buf, buf + p.width), want[size_t(y)]);
    }
    EXPECT_EQ(pic2_next_block(r), 0);
    EXPECT_EQ(pic2_close(r), 0);
}

// A P2SS block behind another block, in a file with a 128-byte prefix: the
// decoder finds its data from the block's position, not the file's start.
TEST(P2ssRead, SecondBlockOfPrefixedFile) {
    ScratchDir dir;
    const std::string path = dir.file("PF.p2");
    const Picture first = photo(24, 21, 5, 1), second = noise(24, 30, 8, 2);
    pic2_set_saver("", 24, -1, -1, 0, 0, 0);
    Pic2File* f = pic2_create(path.c_str(), "", "a comment", "", 0);
    ASSERT_NE(f, nullptr);
    for (const auto& [p, tag] : {std::pair{&first, "P2BM"}, std::pair{&second, "P2SS"}}) {
        int32_t* buf = nullptr;
        int16_t line = pic2_begin_write(f, &buf, 0, 0, p->width, p->height, tag, -1);
        while (line >= 0) {
            for (int x = 0; x < p->width; ++x) buf[x] = p->at(x, line);
            line = pic2_line(f, &buf);
        }
        ASSERT_EQ(line, -2) << tag;
    }
    ASSERT_EQ(pic2_close(f), 0);
    std::vector<uint8_t> bytes(128, 0x55);
    const std::vector<uint8_t> file = read_file(path);
    bytes.insert(bytes.end(), file.begin(), file.end());
    write_file(path, bytes);

    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->prefixed, 1);
    ASSERT_EQ(pic2_first_block(r), 1);
    ASSERT_EQ(pic2_next_block(r), 1);
    ASSERT_EQ(std::string(r->block->tag, 4), "P2SS");
    ASSERT_EQ(pic2_begin_read(r), 0);
    const auto want = expected_lines(second);
    int32_t* buf = nullptr;
    for (int y = 0; y < second.height; ++y) {
        ASSERT_EQ(pic2_line(r, &buf), y);
        EXPECT_EQ(std::vector<int32_t>(buf, buf + second.width), want[size_t(y)]) << y;
    }
    EXPECT_EQ(pic2_line(r, &buf), -2);
    EXPECT_EQ(pic2_close(r), 0);
}

}  // namespace
