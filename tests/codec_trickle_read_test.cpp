// Compressed streams read through a file that delivers only a few bytes a
// call: each decoder then keeps meeting the end of io_buf with fewer bytes
// left than it takes at once (the P2SF line loop's whole codes, the P2SS bit
// reservoir), in the middle of every kind of code, and must go over to its
// careful reading and back without losing, doubling or reordering a bit.
// Both builds of each line loop are run, and each is what the begin
// functions install when asked for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "platform/fileio.h"
#include "tests/support/fault_io.h"
#include "tests/support/line_loops.h"
#include "tests/support/p2sf_pictures.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

using p2ss_test::coffee;
using p2ss_test::noise;
using p2ss_test::photo;
using pic2codec::LineLoops;

// Columns of two colours that alternate: from line 1 on every pixel is
// marked, so P2SF escapes follow one another across the lines.
Picture alternating(int depth, int w, int h) {
    Picture p = p2ss_test::blank("alternating" + std::to_string(depth), depth, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.px[size_t(y) * size_t(w) + size_t(x)] = x % 2 ? 0x7A52 : 0x1C;
    return p;
}

struct TrickleCase {
    Codec codec;
    std::vector<Picture> pictures;  // each needs more than one io_buf of stream
};

void PrintTo(const TrickleCase& c, std::ostream* os) {
    *os << (c.codec == Codec::P2SF ? "P2SF" : "P2SS");
}

class CodecTrickleReads : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(CodecTrickleReads, PiecesOfFewBytesDecodeTheSameLines) {
    const Codec codec = GetParam().codec;
    ScratchDir dir;
    const std::string path = dir.file("t.p2");
    for (const Picture& p : GetParam().pictures) {
        if (codec == Codec::P2SF)
            ASSERT_EQ(p2sf_test::write_p2sf(path, p).close, 0) << p.name;
        else
            ASSERT_TRUE(p2ss_test::write_p2ss(path, p)) << p.name;
        const size_t stream = first_block_data(read_file(path)).data.size();
        ASSERT_GT(stream, size_t(kPic2IoBufSize) + 256) << p.name << ": needs refills";
        for (const LineLoops l : {LineLoops::ForThisCpu, LineLoops::Portable}) {
            const char* loop = l == LineLoops::Portable ? ", portable line loop" : "";
            LineLoopsFor g(l);
            Pic2File* f = pic2_open(path.c_str());
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(pic2_first_block(f), 1);
            ASSERT_EQ(pic2_begin_read(f), 0);  // P2SS takes its first io_buf whole here
            pic2_drop_read_buffer(f);          // the rest from the stream itself
            const std::vector<int32_t> want = read_back(codec, p);
            {
                TrickleReads trickle;
                for (int y = 0; y < p.height; ++y) {
                    int32_t* buf = nullptr;
                    ASSERT_EQ(pic2_line(f, &buf), y) << p.name << loop << " error " << f->error;
                    const auto row = want.begin() + ptrdiff_t(y) * p.width;
                    ASSERT_EQ(std::vector<int32_t>(buf, buf + p.width),
                              std::vector<int32_t>(row, row + p.width))
                        << p.name << loop << " line " << y;
                }
                EXPECT_EQ(pic2_line(f, nullptr), -2) << p.name << loop;
                // The rest of the stream came in pieces of at most seven bytes.
                EXPECT_GE(trickle.reads(), long(stream - 256 - size_t(kPic2IoBufSize)) / 7 - 2)
                    << p.name << loop;
            }
            pic2_close(f);
        }
    }
}

// The tests read every block with each build: asking for the portable one
// must install another line function on a processor that has the other.
TEST(CodecLineLoops, PortableBuildIsAnotherLineFunction) {
    if (!pic2codec::cpu_has_lzcnt_bmi2()) GTEST_SKIP() << "only the portable build runs here";
    ScratchDir dir;
    for (const Codec codec : {Codec::P2SS, Codec::P2SF})
        for (const int depth : {15, 24}) {
            const std::string path = dir.file("l.p2");
            const Picture p = photo(depth, 20, 4, 3);
            if (codec == Codec::P2SF)
                ASSERT_EQ(p2sf_test::write_p2sf(path, p).close, 0);
            else
                ASSERT_TRUE(p2ss_test::write_p2ss(path, p));
            Pic2LineFn installed[2] = {};
            for (const LineLoops l : {LineLoops::ForThisCpu, LineLoops::Portable}) {
                LineLoopsFor g(l);
                Pic2File* f = pic2_open(path.c_str());
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(pic2_first_block(f), 1);
                ASSERT_EQ(pic2_begin_read(f), 0);
                installed[int(l)] = f->line_fn;
                pic2_close(f);
            }
            EXPECT_NE(installed[0], nullptr);
            EXPECT_NE(installed[1], nullptr);
            EXPECT_NE(installed[0], installed[1])
                << (codec == Codec::P2SF ? "P2SF" : "P2SS") << " at depth " << depth;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecTrickleReads,
    ::testing::Values(
        TrickleCase{Codec::P2SF,
                    {coffee(15, 0, 0, 320, 120), coffee(24, 40, 100, 200, 140),
                     noise(24, 150, 70, 11), photo(15, 160, 120, 5), alternating(15, 2100, 40)}},
        TrickleCase{Codec::P2SS,
                    {noise(24, 150, 70, 11), photo(15, 160, 120, 5), noise(15, 120, 60, 2)}}),
    [](const ::testing::TestParamInfo<TrickleCase>& i) {
        return std::string(i.param.codec == Codec::P2SF ? "P2SF" : "P2SS");
    });

}  // namespace
