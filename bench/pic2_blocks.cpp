// Writes a PIC2 file of many small P2SS blocks at depth 24 in one pass
// through the library's writer, for bench/append_ratio.sh: building the same
// file with one append per block would itself take time growing with the
// square of the blocks.
//   pic2_blocks OUT COUNT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pic2lib/pic2.h"

namespace {
constexpr int kSide = 16;     // each block 16 x 16
constexpr int kColumns = 64;  // laid out in rows of 64
}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (count < 1 || count > 32767 / kSide * kColumns) {
        std::fprintf(stderr, "usage: pic2_blocks OUT COUNT (1 to %d)\n", 32767 / kSide * kColumns);
        return 2;
    }
    pic2_set_saver("glimcon bench", 24, -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(argv[1], "", nullptr, "bench", 1);
    if (!h) {
        pic2_perror(argv[1]);
        return 1;
    }
    bool ok = true;
    for (long i = 0; ok && i < count; ++i) {
        int32_t* line = nullptr;
        const auto x = int16_t(i % kColumns * kSide), y = int16_t(i / kColumns * kSide);
        int16_t n = pic2_begin_write(h, &line, x, y, kSide, kSide, "P2SS", -1);
        while (n >= 0) {
            // A gradient that changes from block to block, so no two blocks are alike.
            for (int px = 0; px < kSide; ++px)
                line[px] = int32_t((i * 7 + px * 13) & 0xFF) << 16 |
                           int32_t((i * 3 + n * 11) & 0xFF) << 8 | int32_t((px ^ n) * 16 & 0xFF);
            n = pic2_line(h, &line);
        }
        ok = n == -2;
    }
    if (pic2_close(h) != 0 || !ok) {
        pic2_perror(argv[1]);
        return 1;
    }
    return 0;
}
