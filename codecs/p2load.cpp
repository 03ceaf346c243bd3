// Readers of the uncompressed blocks (P2BM, P2BI) and of P2SS blocks.
#include <cstring>

#include "pic2lib/pic2.h"

// --- Uncompressed blocks ---

int16_t p2bm_begin_read(Pic2File* h) {
    h->line_no = 0;
    h->line_fn = p2bm_read_line;
    pic2_seek(h, h->block_pos + kPic2BlockHeaderSize, 0);
    return 0;
}

int16_t p2bm_read_line(Pic2File* h, int32_t** line_buf) {
    const int32_t w = h->block->width;
    if (h->line_no >= h->block->height) return -2;
    pic2_errno = 0;
    const int depth = h->header->depth;
    const int32_t bpp = depth == 24 ? 3 : depth == 15 ? 2 : 0;
    const int32_t n = w * bpp;
    if (bpp != 0) {
        if (pic2_raw_lines()) {
            if (pic2_read(h, h->wide_buf[1], n) != n) return -1;
        } else {
            const uint8_t* src = reinterpret_cast<const uint8_t*>(h->wide_buf[0]);
            if (pic2_read(h, h->wide_buf[0], n) != n) return -1;
            int32_t* dst = h->wide_buf[1];
            if (bpp == 3) {
                for (int32_t x = 0; x < w; ++x, src += 3)
                    dst[x] = int32_t(src[0]) << 16 | int32_t(src[1]) << 8 | src[2];
            } else if (std::memcmp(h->block->tag, "P2BM", 4) == 0) {
                for (int32_t x = 0; x < w; ++x, src += 2)
                    dst[x] = int16_t(uint16_t(src[0] << 8 | src[1]));
            } else {
                for (int32_t x = 0; x < w; ++x, src += 2)
                    dst[x] = int16_t(uint16_t(src[1] << 8 | src[0]));
            }
        }
    }
    if (line_buf) *line_buf = h->wide_buf[1];
    // The next line is read into the buffer delivered before this one.
    int32_t* delivered = h->wide_buf[1];
    h->wide_buf[1] = h->wide_buf[2];
    h->wide_buf[2] = h->wide_buf[0];
    h->wide_buf[0] = delivered;
    h->line_no += 1;
    return int16_t(h->line_no - 1);
}

// --- P2SS blocks ---

// Placeholder until the P2SS codec lands: the tag is refused cleanly.
int16_t p2ss_begin_read(Pic2File* h) {
    pic2_set_error(h, PIC2_EFORMAT);
    return -1;
}
