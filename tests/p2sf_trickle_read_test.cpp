// P2SF streams read through a file that delivers only a few bytes a call:
// the decoder then keeps meeting the end of io_buf with fewer bytes left
// than its line loop takes at once, in the middle of every kind of code, and
// must go over to its careful reading and back without losing, doubling or
// reordering a bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "platform/fileio.h"
#include "tests/support/fault_io.h"
#include "tests/support/p2sf_pictures.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

// Columns of two colours that alternate: from line 1 on every pixel is
// marked, so escapes follow one another across the lines.
Picture alternating(int depth, int w, int h) {
    Picture p = p2ss_test::blank("alternating" + std::to_string(depth), depth, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.px[size_t(y) * size_t(w) + size_t(x)] = x % 2 ? 0x7A52 : 0x1C;
    return p;
}

TEST(P2sfTrickleReads, PiecesOfFewBytesDecodeTheSameLines) {
    ScratchDir dir;
    const std::string path = dir.file("t.p2");
    for (const Picture& p :
         {p2ss_test::coffee(15, 0, 0, 320, 120), p2ss_test::coffee(24, 40, 100, 200, 140),
          p2ss_test::noise(24, 150, 70, 11), p2ss_test::photo(15, 160, 120, 5),
          alternating(15, 2100, 40)}) {
        ASSERT_EQ(p2sf_test::write_p2sf(path, p).close, 0) << p.name;
        const size_t stream = first_block_data(read_file(path)).data.size();
        ASSERT_GT(stream, size_t(kPic2IoBufSize) + 256) << p.name << ": needs refills";
        Pic2File* f = pic2_open(path.c_str());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pic2_first_block(f), 1);
        ASSERT_EQ(pic2_begin_read(f), 0);
        pic2_drop_read_buffer(f);  // the rest from the stream itself
        const std::vector<int32_t> want = p2sf_test::carried(p);
        {
            TrickleReads trickle;
            for (int y = 0; y < p.height; ++y) {
                int32_t* buf = nullptr;
                ASSERT_EQ(pic2_line(f, &buf), y) << p.name << " error " << f->error;
                const auto row = want.begin() + ptrdiff_t(y) * p.width;
                ASSERT_EQ(std::vector<int32_t>(buf, buf + p.width),
                          std::vector<int32_t>(row, row + p.width))
                    << p.name << " line " << y;
            }
            EXPECT_EQ(pic2_line(f, nullptr), -2) << p.name;
            // The rest of the stream came in pieces of at most seven bytes.
            EXPECT_GE(trickle.reads(), long(stream - 256 - size_t(kPic2IoBufSize)) / 7 - 2)
                << p.name;
        }
        pic2_close(f);
    }
}

}  // namespace
