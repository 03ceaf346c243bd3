// P2SS streams read through a file that delivers only a few bytes a call:
// the decoder's bit reservoir then keeps meeting the end of io_buf with
// fewer bytes left than it takes at once, and its refills must join the
// pieces without losing, doubling or reordering a bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "platform/fileio.h"
#include "tests/support/fault_io.h"
#include "tests/support/p2ss_pictures.h"
#include "tests/support/test_files.h"

namespace {

using namespace p2ss_test;

TEST(P2ssTrickleReads, PiecesOfFewBytesDecodeTheSameLines) {
    ScratchDir dir;
    const std::string path = dir.file("t.p2");
    for (const Picture& p :
         {noise(24, 150, 70, 11), photo(15, 160, 120, 5), noise(15, 120, 60, 2)}) {
        ASSERT_TRUE(write_p2ss(path, p)) << p.name;
        const size_t stream = first_block_data(read_file(path)).data.size();
        ASSERT_GT(stream, size_t(kPic2IoBufSize) + 256) << p.name << ": needs refills";
        Pic2File* f = pic2_open(path.c_str());
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(pic2_first_block(f), 1);
        ASSERT_EQ(pic2_begin_read(f), 0);  // the first io_buf comes whole
        pic2_drop_read_buffer(f);          // the rest from the stream itself
        const auto want = expected_lines(p);
        {
            TrickleReads trickle;
            int16_t got = 0;
            for (int y = 0; y < p.height; ++y) {
                int32_t* buf = nullptr;
                got = pic2_line(f, &buf);
                ASSERT_EQ(got, y) << p.name << " error " << f->error;
                ASSERT_EQ(std::vector<int32_t>(buf, buf + p.width), want[size_t(y)])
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
