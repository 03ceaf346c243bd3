// The codec against the independent reference coder (tests/reference/
// p2ss_ref.py): the encoder's bytes equal the reference encoder's, each
// decoder reads the other side's files, and the reference decoder's trace of
// the encoder's stream shows the choices the writer must make.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2ss_test;

// Few colours in slanted bands: many run starts that line up between lines,
// so the propagation codes and the cache get exercised.
Picture bands(int depth, int w, int h) {
    Picture p = blank("bands" + std::to_string(depth), depth, w, h);
    const int32_t c15[4] = {0x7C1E, 0x03E0, 0x0042, int32_t(0xFFFF8001)};
    const int32_t c24[4] = {0x00FF0000, 0x0000FF00, 0x7F10203, 0x00ABCDEF};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int k = ((x + (y * 3) / 4) / 3 + (y / 5)) % 4;
            const int32_t v = depth == 15 ? c15[k] : c24[k];
            p.px[size_t(y) * size_t(w) + size_t(x)] = (x * 7 + y) % 23 == 0 ? v ^ 0x10 : v;
        }
    return p;
}

std::vector<Picture> reference_pictures() {
    std::vector<Picture> v;
    for (int d : {15, 24}) {
        v.push_back(coffee(d, 100, 90, 48, 32));
        v.push_back(photo(d, 40, 30, 21));
        v.push_back(flat(d, 30, 9, d == 15 ? 0x4211 : 0x01808080));
        v.push_back(noise(d, 23, 17, 22));
        v.push_back(bands(d, 57, 40));
        v.push_back(noise(d, 1, 12, 23));
        v.push_back(photo(d, 33, 1, 24));
        v.push_back(noise(d, 7, 0, 25));
    }
    // Streams past an io_buf fill, the boundary inside a line.
    v.push_back(noise(24, 160, 24, 26));
    v.push_back(noise(15, 170, 30, 27));
    // More than 32767 decisions in one context: its counts are halved
    // before the probability is taken; above 65535 twice.
    v.push_back(flat(15, 301, 111, 0x4211));
    v.push_back(flat(24, 301, 222, 0x01808080));
    return v;
}

class P2ssReference : public ::testing::TestWithParam<Picture> {};

TEST_P(P2ssReference, SameBytesAndEachReadsTheOther) {
    const Picture& p = GetParam();
    ScratchDir dir;
    const std::string pic = dir.file("pic.bin"), ours = dir.file("ours.p2");
    write_reference_picture(pic, p);
    ASSERT_TRUE(write_p2ss(ours, p));
    const std::vector<uint8_t> data = first_block_data(read_file(ours)).data;
    ASSERT_GE(data.size(), 259u);

    ASSERT_TRUE(run_reference("encode '" + pic + "' '" + dir.file("ref.data") + "'"));
    EXPECT_EQ(data, read_file(dir.file("ref.data")));

    // The reference decoder reads our stream and nothing past its end.
    write_file(dir.file("ours.data"), data);
    ASSERT_TRUE(run_reference("decode '" + dir.file("ours.data") + "' " + std::to_string(p.width) +
                              " " + std::to_string(p.height) + " " + std::to_string(p.depth) +
                              " '" + dir.file("decoded.bin") + "'"));
    const auto want = expected_lines(p);
    const auto theirs = read_reference_picture(dir.file("decoded.bin"));
    EXPECT_EQ(theirs, want);

    // Our decoder reads the reference writer's file.
    ASSERT_TRUE(run_reference("p2file '" + pic + "' '" + dir.file("ref.p2") + "'"));
    const ReadBack r = read_p2ss(dir.file("ref.p2"));
    ASSERT_EQ(r.begin, 0);
    EXPECT_EQ(r.lines, want);
    ASSERT_FALSE(r.results.empty());
    EXPECT_EQ(r.results.back(), -2);
    if (p.width >= 160 && p.name.rfind("noise", 0) == 0) {
        EXPECT_GT(data.size(), size_t(kPic2IoBufSize + 256));
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, P2ssReference, ::testing::ValuesIn(reference_pictures()),
                         [](const auto& info) { return info.param.name; });

// --- What the reference decoder sees in our streams ---

struct Event {
    std::string kind;  // D, F, H, M, P, L
    std::vector<int> v;
};

std::vector<Event> trace_of(const Picture& p) {
    ScratchDir dir;
    const std::string file = dir.file("t.p2");
    EXPECT_TRUE(write_p2ss(file, p));
    write_file(dir.file("t.data"), first_block_data(read_file(file)).data);
    const std::string out = dir.file("trace.txt");
    EXPECT_TRUE(run_reference("trace '" + dir.file("t.data") + "' " + std::to_string(p.width) +
                              " " + std::to_string(p.height) + " " + std::to_string(p.depth) +
                              " > '" + out + "'"));
    std::vector<Event> events;
    const std::vector<uint8_t> text = read_file(out);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        Event e;
        ls >> e.kind;
        for (int x; ls >> x;) e.v.push_back(x);
        events.push_back(e);
    }
    return events;
}

std::vector<std::vector<int>> events_of(const std::vector<Event>& t, const std::string& kind) {
    std::vector<std::vector<int>> out;
    for (const Event& e : t)
        if (e.kind == kind) out.push_back(e.v);
    return out;
}

Picture from_rows(const std::string& name, int depth,
                  const std::vector<std::vector<int32_t>>& rows) {
    Picture p = blank(name, depth, int(rows.empty() ? 0 : rows[0].size()), int(rows.size()));
    for (size_t y = 0; y < rows.size(); ++y)
        for (size_t x = 0; x < rows[y].size(); ++x) p.px[y * rows[0].size() + x] = rows[y][x];
    return p;
}

// The context of the last decision before the event (kind, v).
int context_before(const std::vector<Event>& t, const std::string& kind,
                   const std::vector<int>& v) {
    int ctx = -1;
    for (const Event& e : t) {
        if (e.kind == "D") ctx = e.v[0];
        if (e.kind == kind && e.v == v) return ctx;
    }
    return -2;
}

TEST(P2ssTrace, AllZeroBlockCodesOnlyChangeFlagsOfZero) {
    const auto t = trace_of(flat(24, 9, 4, 0));
    const auto flags = events_of(t, "F");
    EXPECT_EQ(flags.size(), 36u);
    for (const auto& f : flags) EXPECT_EQ(f[2], 0);
    EXPECT_TRUE(events_of(t, "H").empty());
    EXPECT_TRUE(events_of(t, "M").empty());
    EXPECT_TRUE(events_of(t, "P").empty());
}

// Pixel (0, 1) changes to 0 under a colour whose bucket was never used: a hit
// at index 0. The first cache flag of a block is in context 16, the flag
// after a miss too, the flag after a hit in 15.
TEST(P2ssTrace, FreshBucketHitsZeroAndHitContexts) {
    const int32_t x = 0x00E0E0E0;
    const auto t = trace_of(from_rows("fresh", 24, {{x, x}, {0, 0}, {x, 5}}));
    EXPECT_EQ(events_of(t, "M"), (std::vector<std::vector<int>>{{0, 0}, {2, 1}}));
    EXPECT_EQ(events_of(t, "H"), (std::vector<std::vector<int>>{{1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(context_before(t, "M", {0, 0}), 16);
    EXPECT_EQ(context_before(t, "H", {1, 0, 0}), 17);  // index 0: one decision in 17
    // The cache flags themselves: the decisions right after the change flags.
    int after_flag = -1;
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i].kind == "F" && t[i].v == std::vector<int>{1, 0, 1}) after_flag = t[i + 1].v[0];
    EXPECT_EQ(after_flag, 16);
    for (size_t i = 0; i + 1 < t.size(); ++i)
        if (t[i].kind == "F" && t[i].v == std::vector<int>{2, 0, 1}) after_flag = t[i + 1].v[0];
    EXPECT_EQ(after_flag, 15);
}

// Line 1 starts with the colour that line 0 ended with: flag 0.
TEST(P2ssTrace, LineStartsAgainstThePreviousLinesLastPixel) {
    const auto t = trace_of(from_rows("carry", 15, {{0x0840, 0x1082}, {0x1082, 0x2104}}));
    const auto flags = events_of(t, "F");
    ASSERT_EQ(flags.size(), 4u);
    EXPECT_EQ(flags[2], (std::vector<int>{1, 0, 0}));
}

// Depth 15 values that differ only in bit 0 are different pixels to the
// writer: the second is a change and a cache miss, and reads back equal.
TEST(P2ssTrace, BitZeroMakesAChange) {
    const Picture p = from_rows("bit0", 15, {{0x0002, 0x0003, 0x0003}});
    const auto t = trace_of(p);
    EXPECT_EQ(events_of(t, "F"), (std::vector<std::vector<int>>{{0, 0, 1}, {0, 1, 1}, {0, 2, 0}}));
    EXPECT_EQ(events_of(t, "M"), (std::vector<std::vector<int>>{{0, 0}, {0, 1}}));
    ScratchDir dir;
    ASSERT_TRUE(write_p2ss(dir.file("b.p2"), p));
    EXPECT_EQ(read_p2ss(dir.file("b.p2")).lines, (std::vector<std::vector<int32_t>>{{2, 2, 2}}));
}

// Recency order of one bucket: A B A B hits B at index 1 twice only when a
// hit at 1 swaps; 31 misses put c0 at index 30, whose hit sends entry 0 to 15
// and entry 15 to 30.
TEST(P2ssTrace, CacheIndexMoves) {
    auto t = trace_of(from_rows("swap", 24, {{1, 2, 1, 2}}));
    EXPECT_EQ(events_of(t, "H"), (std::vector<std::vector<int>>{{0, 2, 1}, {0, 3, 1}}));

    std::vector<int32_t> row;
    for (int i = 0; i < 31; ++i) row.push_back(i + 1);  // c0..c30, all in bucket 0
    row.push_back(1);                                   // c0: index 30
    row.push_back(31);                                  // c30: was entry 0, now 15
    row.push_back(16);                                  // c15: was entry 15, now 30
    row.push_back(1);  // c0: entry 0 again... after two moves it is at 7
    t = trace_of(from_rows("thirty", 24, {row}));
    EXPECT_EQ(events_of(t, "H"),
              (std::vector<std::vector<int>>{{0, 31, 30}, {0, 32, 15}, {0, 33, 30}, {0, 34, 7}}));
}

// Propagation choices of the writer, as (y, x, mark, code) of each run start.
struct PropagationCase {
    const char* name;
    std::vector<std::vector<int32_t>> rows;
    std::vector<std::vector<int>> codes;
};

TEST(P2ssTrace, PropagationChoices) {
    const int32_t A = 0x00A00000, B = 0x0000B000, C = 0x000000C0, D = 0x00D0D000, E = 0x00E000E0;
    const PropagationCase cases[] = {
        // x + 2 of line 1 has A, but x + 2 of line 0 is a run start of A
        // nearer to it: x = 0 refuses c = 5, x = 2 takes it with c = 1.
        {"refused_at_x_plus_2", {{A, B, A}, {C, C, A}}, {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 1}}},
        // Without a run start at x + 2 the candidate c = 5 is taken.
        {"taken_at_x_plus_2", {{A, B, B}, {C, C, A}}, {{0, 0, 0, 5}, {0, 1, 0, 0}}},
        // A run start of A at x + 3 refuses as well; x = 3 then claims
        // position 2 with c = 2.
        {"refused_at_x_plus_3",
         {{A, B, D, A}, {C, C, A, E}},
         {{0, 0, 0, 0}, {0, 1, 0, 0}, {0, 2, 0, 0}, {0, 3, 0, 2}}},
        // x - 1 is tried before x + 1.
        {"left_before_right", {{C, A, B}, {A, D, A}}, {{0, 0, 0, 0}, {0, 1, 0, 2}, {0, 2, 0, 0}}},
        // A pixel of line 1 already claimed is not claimed again.
        {"claimed_once", {{A, E, A}, {C, A, C}}, {{0, 0, 0, 3}, {0, 1, 0, 0}, {0, 2, 0, 0}}},
    };
    for (const auto& c : cases) {
        const auto t = trace_of(from_rows(c.name, 24, c.rows));
        EXPECT_EQ(events_of(t, "P"), c.codes) << c.name;
    }
}

// A mark at position 0 of line 1 set from x = 1 with c = 2 makes a run start
// with mark 2, whose own code uses contexts 92 to 96; the last line has none.
TEST(P2ssTrace, MarkedRunStartUsesItsMarksContexts) {
    const int32_t A = 0x00A00000, B = 0x0000B000, C = 0x000000C0, E = 0x00E000E0;
    const auto t = trace_of(from_rows("mark2", 24, {{A, B, E}, {B, C, C}, {A, A, A}}));
    const auto p = events_of(t, "P");
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[1], (std::vector<int>{0, 1, 0, 2}));
    bool found = false;
    int ctx = -1;
    for (const Event& e : t) {
        if (e.kind == "D") ctx = e.v[0];
        if (e.kind == "P" && e.v[0] == 1 && e.v[1] == 0) {
            found = true;
            EXPECT_EQ(e.v[2], 2);
            EXPECT_GE(ctx, 92);
            EXPECT_LE(ctx, 96);
        }
        if (e.kind == "P") {
            EXPECT_LT(e.v[0], 2) << "a propagation code on the last line";
        }
    }
    EXPECT_TRUE(found);
}

}  // namespace
