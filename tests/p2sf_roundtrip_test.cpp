// P2SF round trips, and the writer's bytes against the independent reference
// coder in tests/reference/p2sf_ref.py (Python, standard library only).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/p2sf_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2sf_test;

const std::string kReference = std::string(GLIMCON_SOURCE_DIR) + "/tests/reference/p2sf_ref.py";

void save_picture(const std::string& path, const Picture& p) {
    Bytes b;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    put32(uint32_t(p.depth));
    put32(uint32_t(p.width));
    put32(uint32_t(p.height));
    for (int32_t v : p.px) put32(uint32_t(v));
    write_file(path, b);
}

std::vector<int32_t> load_pixels(const std::string& path) {
    const Bytes b = read_file(path);
    std::vector<int32_t> px;
    for (size_t i = 12; i + 4 <= b.size(); i += 4)
        px.push_back(int32_t(uint32_t(b[i]) | uint32_t(b[i + 1]) << 8 | uint32_t(b[i + 2]) << 16 |
                             uint32_t(b[i + 3]) << 24));
    return px;
}

int run_reference(const std::string& args) {
    const std::string cmd = "python3 '" + kReference + "' " + args;
    return std::system(cmd.c_str());
}

Picture make(int depth, int w, int h, const std::function<uint32_t(int, int)>& f) {
    Picture p;
    p.depth = depth;
    p.width = w;
    p.height = h;
    p.px.reserve(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.px.push_back(int32_t(f(x, y)));
    return p;
}

// A 15-bit pixel word from 5-bit green, red, blue.
uint32_t word15(uint32_t g, uint32_t r, uint32_t b) {
    return (g & 31) << 11 | (r & 31) << 6 | (b & 31) << 1;
}

struct PictureCase {
    std::string name;
    Picture pic;
};

void PrintTo(const PictureCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<PictureCase> pictures() {
    std::vector<PictureCase> v;
    for (int depth : {15, 24}) {
        const std::string d = std::to_string(depth);
        Lcg rng{uint64_t(depth)};  // one running sequence; make() calls its function at once
        auto colour = [depth](uint32_t r, uint32_t g, uint32_t b) {
            return depth == 15 ? word15(g >> 3, r >> 3, b >> 3)
                               : (r & 255) << 16 | (g & 255) << 8 | (b & 255);
        };
        // Photo-like: smooth shading, soft edges and a little grain, so that
        // runs, cache hits, raw colours and carried changes all occur.
        v.push_back({"photo" + d, make(depth, 97, 61, [&](int x, int y) {
                         const uint32_t grain = rng.next() % 3;
                         const uint32_t r = uint32_t(x * 2 + (y / 8) * 8) + grain;
                         const uint32_t gg = uint32_t((x + y) / 3 * 5);
                         const uint32_t b = ((x / 10 + y / 10) & 1) ? 200 : 40;
                         return colour(r, gg, b);
                     })});
        v.push_back(
            {"flat" + d, make(depth, 50, 40, [=](int, int) { return colour(90, 10, 200); })});
        // Noise over every bit the caller may set, including those the
        // depth drops; large enough to cross several io_buf boundaries.
        v.push_back({"noise" + d, make(depth, 120, 90,
                                       [&](int, int) { return rng.next() ^ rng.next() << 16; })});
        // Few colours: many cache hits, many carried changes.
        v.push_back({"fewcolours" + d, make(depth, 64, 64, [&](int, int) {
                         return colour(rng.next() % 4 * 60, 0, 0);
                     })});
        // Stripes that shift by -2..2 per line: every propagation choice.
        v.push_back({"shifted" + d, make(depth, 80, 30, [=](int x, int y) {
                         int shift = 0;
                         for (int i = 1; i <= y; ++i) shift += int(Lcg(uint64_t(i)).next() % 5) - 2;
                         return colour(uint32_t(((x + shift + 400) / 3) % 5) * 50, 7, 7);
                     })});
        v.push_back({"width1_" + d, make(depth, 1, 37, [=](int, int y) {
                         return colour(uint32_t(y / 3 * 20), 1, 2);
                     })});
        v.push_back({"height1_" + d, make(depth, 53, 1, [=](int x, int) {
                         return colour(uint32_t(x / 4 * 20), 1, 2);
                     })});
        v.push_back({"height0_" + d, make(depth, 10, 0, [](int, int) { return 0u; })});
        v.push_back({"width0_" + d, make(depth, 0, 7, [](int, int) { return 0u; })});
        // Runs of exactly 1022, 1023 and 1024 repeating pixels between two
        // changes, and one running across a line end.
        for (int run : {1022, 1023, 1024}) {
            v.push_back(
                {"run" + std::to_string(run) + "_" + d, make(depth, run + 2, 2, [=](int x, int y) {
                     if (y == 1) return colour(0, 0, 9);
                     return x == run + 1 ? colour(0, 9, 0) : colour(9, 0, 0);
                 })});
        }
        // Columns alternating between two colours: from line 1 on every
        // pixel is marked, so escapes are in force.
        v.push_back({"alternating2100_" + d, make(depth, 2100, 4, [=](int x, int) {
                         return (x & 1) ? colour(255, 0, 0) : colour(0, 0, 255);
                     })});
    }
    return v;
}

class P2sfPictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(P2sfPictures, RoundTripAndReferenceBytes) {
    const Picture& pic = GetParam().pic;
    ScratchDir dir;
    const std::string file = dir.file("p.p2");
    const WriteResult w = write_p2sf(file, pic);
    ASSERT_EQ(w.begin, 0);
    ASSERT_EQ(w.close, 0);
    EXPECT_EQ(w.lines.back(), -2);
    const BlockData mine = first_block_data(read_file(file));

    // The reader returns the caller's lines without the dropped bits.
    const ReadResult r = read_p2sf(file);
    EXPECT_EQ(r.results, all_lines(pic.height));
    EXPECT_EQ(r.pixels(), read_back(Codec::P2SF, pic));

    // The reference writer produces the same bytes.
    const std::string pic_path = dir.file("pic.bin");
    const std::string ref_path = dir.file("ref.bin");
    save_picture(pic_path, pic);
    ASSERT_EQ(run_reference("encode '" + pic_path + "' '" + ref_path + "'"), 0);
    const Bytes ref = read_file(ref_path);
    EXPECT_EQ(mine.data.size(), ref.size());
    EXPECT_TRUE(mine.data == ref) << "the writer's bytes differ from the reference";

    // The reader reads the reference writer's stream...
    const std::string ref_file = dir.file("ref.p2");
    write_file(ref_file, make_file(pic.depth, pic.width, pic.height, ref));
    const ReadResult rr = read_p2sf(ref_file);
    EXPECT_EQ(rr.results, all_lines(pic.height));
    EXPECT_EQ(rr.pixels(), read_back(Codec::P2SF, pic));

    // ...and the reference reader reads the writer's.
    const std::string data_path = dir.file("mine.bin");
    const std::string out_path = dir.file("out.bin");
    write_file(data_path, mine.data);
    ASSERT_EQ(run_reference("decode '" + pic_path + "' '" + data_path + "' '" + out_path + "'"), 0);
    EXPECT_EQ(load_pixels(out_path), read_back(Codec::P2SF, pic));
}

INSTANTIATE_TEST_SUITE_P(Set, P2sfPictures, ::testing::ValuesIn(pictures()),
                         [](const auto& info) { return info.param.name; });

// Carved buffers are not cleared: whatever the caller's work area holds must
// not reach the stream or the lines.
TEST(P2sfWorkArea, GarbageInCarvedBuffersChangesNothing) {
    for (const PictureCase& c : pictures()) {
        if (c.pic.width > 200) continue;
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_EQ(write_p2sf(dir.file("heap.p2"), c.pic).close, 0);
        std::vector<uint8_t> area(17 * size_t(c.pic.width + 8) + 99328);
        for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(i * 37 + 11);
        ASSERT_EQ(write_p2sf(dir.file("area.p2"), c.pic, area.data(), int32_t(area.size())).close,
                  0);
        EXPECT_TRUE(first_block_data(read_file(dir.file("heap.p2"))).data ==
                    first_block_data(read_file(dir.file("area.p2"))).data);
        for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(i * 53 + 200);
        const ReadResult r = read_p2sf(dir.file("heap.p2"), area.data(), int32_t(area.size()));
        EXPECT_EQ(r.results, all_lines(c.pic.height));
        EXPECT_EQ(r.pixels(), read_back(Codec::P2SF, c.pic));
    }
}

// The whole state of a block lies in its handle: two blocks written and read
// line by line in alternation give what each gives alone.
TEST(P2sfHandles, TwoBlocksInterleavedLineByLine) {
    const std::vector<PictureCase> all = pictures();
    const Picture& a = all[0].pic;  // photo15
    Picture b = all[2].pic;         // noise15, cut to the same height
    b.height = a.height;
    b.px.resize(size_t(b.width) * size_t(b.height));
    ScratchDir dir;
    ASSERT_EQ(write_p2sf(dir.file("a1.p2"), a).close, 0);
    ASSERT_EQ(write_p2sf(dir.file("b1.p2"), b).close, 0);

    pic2_set_saver("", 15, -1, -1, 1, 1, 0);
    Pic2File* ha = pic2_create(dir.file("a2.p2").c_str(), "", nullptr, "", 1);
    Pic2File* hb = pic2_create(dir.file("b2.p2").c_str(), "", nullptr, "", 1);
    ASSERT_TRUE(ha && hb);
    int32_t *ba = nullptr, *bb = nullptr;
    int16_t la = pic2_begin_write(ha, &ba, 0, 0, int16_t(a.width), int16_t(a.height), "P2SF", -1);
    int16_t lb = pic2_begin_write(hb, &bb, 0, 0, int16_t(b.width), int16_t(b.height), "P2SF", -1);
    while (la >= 0 && lb >= 0) {
        for (int x = 0; x < a.width; ++x) ba[x] = a.at(x, la);
        for (int x = 0; x < b.width; ++x) bb[x] = b.at(x, lb);
        la = pic2_line(ha, &ba);
        lb = pic2_line(hb, &bb);
    }
    EXPECT_EQ(la, -2);
    EXPECT_EQ(lb, -2);
    ASSERT_EQ(pic2_close(ha), 0);
    ASSERT_EQ(pic2_close(hb), 0);
    EXPECT_TRUE(first_block_data(read_file(dir.file("a1.p2"))).data ==
                first_block_data(read_file(dir.file("a2.p2"))).data);
    EXPECT_TRUE(first_block_data(read_file(dir.file("b1.p2"))).data ==
                first_block_data(read_file(dir.file("b2.p2"))).data);

    Pic2File* ra = pic2_open(dir.file("a2.p2").c_str());
    Pic2File* rb = pic2_open(dir.file("b2.p2").c_str());
    ASSERT_TRUE(ra && rb);
    ASSERT_EQ(pic2_first_block(ra), 1);
    ASSERT_EQ(pic2_first_block(rb), 1);
    ASSERT_EQ(pic2_begin_read(ra), 0);
    ASSERT_EQ(pic2_begin_read(rb), 0);
    const std::vector<int32_t> wa = read_back(Codec::P2SF, a), wb = read_back(Codec::P2SF, b);
    for (int y = 0; y < a.height; ++y) {
        int32_t *ga = nullptr, *gb = nullptr;
        ASSERT_EQ(pic2_line(ra, &ga), y);
        ASSERT_EQ(pic2_line(rb, &gb), y);
        ASSERT_EQ(std::vector<int32_t>(ga, ga + a.width),
                  std::vector<int32_t>(wa.begin() + y * a.width, wa.begin() + (y + 1) * a.width));
        ASSERT_EQ(std::vector<int32_t>(gb, gb + b.width),
                  std::vector<int32_t>(wb.begin() + y * b.width, wb.begin() + (y + 1) * b.width));
    }
    pic2_close(ra);
    pic2_close(rb);
}

// Each block starts afresh: the reader of the first block reads ahead into
// the second, and neither the cache nor the buffered bytes may carry over.
TEST(P2sfBlocks, TwoBlocksInOneFile) {
    const std::vector<PictureCase> all = pictures();
    const Picture& a = all[0].pic;  // photo15
    const Picture& b = all[2].pic;  // noise15
    ASSERT_EQ(a.depth, b.depth);
    ScratchDir dir;
    const std::string path = dir.file("two.p2");
    pic2_set_saver("", int16_t(a.depth), -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "", 1);
    ASSERT_NE(h, nullptr);
    for (const Picture* p : {&a, &b}) {
        int32_t* buf = nullptr;
        int16_t line =
            pic2_begin_write(h, &buf, 0, 0, int16_t(p->width), int16_t(p->height), "P2SF", -1);
        while (line >= 0) {
            for (int x = 0; x < p->width; ++x) buf[x] = p->at(x, line);
            line = pic2_line(h, &buf);
        }
        ASSERT_EQ(line, -2);
    }
    ASSERT_EQ(pic2_close(h), 0);

    Pic2File* r = pic2_open(path.c_str());
    ASSERT_NE(r, nullptr);
    int walk = pic2_first_block(r);
    for (const Picture* p : {&a, &b}) {
        ASSERT_EQ(walk, 1);
        ASSERT_EQ(pic2_begin_read(r), 0);
        std::vector<int32_t> got;
        for (int y = 0; y < p->height; ++y) {
            int32_t* buf = nullptr;
            ASSERT_EQ(pic2_line(r, &buf), y);
            got.insert(got.end(), buf, buf + p->width);
        }
        int32_t* buf = nullptr;
        EXPECT_EQ(pic2_line(r, &buf), -2);
        EXPECT_EQ(got, read_back(Codec::P2SF, *p));
        walk = pic2_next_block(r);
    }
    EXPECT_EQ(walk, 0);
    pic2_close(r);
}

}  // namespace
