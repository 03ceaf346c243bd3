// Writers of the uncompressed blocks (P2BM, P2BI) and of P2SF blocks.
#include <cstring>

#include "pic2lib/pic2.h"

// --- Uncompressed blocks ---

namespace {

int32_t p2bm_bytes_per_pixel(const Pic2File* h) {
    switch (h->header->depth) {
        case 24: return 3;
        case 15: return 2;
        default: return 0;  // other depths only count their lines
    }
}

}  // namespace

int16_t p2bm_begin_write(Pic2File* h, int32_t** line_buf) {
    h->line_no = 0;
    if (line_buf) *line_buf = h->wide_buf[1];
    h->line_fn = p2bm_write_line;
    pic2_errno = 0;
    pic2_seek(h, h->next_pos + kPic2BlockHeaderSize, 0);
    return pic2_errno != 0 ? -1 : 0;
}

int16_t p2bm_write_line(Pic2File* h, int32_t** line_buf) {
    const int32_t w = h->block->width;
    const int32_t bpp = p2bm_bytes_per_pixel(h);
    const int32_t n = w * bpp;
    if (bpp != 0) {
        const void* out = h->wide_buf[1];
        if (!pic2_raw_lines()) {
            const int32_t* src = h->wide_buf[1];
            uint8_t* dst = reinterpret_cast<uint8_t*>(h->wide_buf[0]);
            if (bpp == 3) {
                for (int32_t x = 0; x < w; ++x, dst += 3) {
                    const uint32_t v = uint32_t(src[x]);
                    dst[0] = uint8_t(v >> 16);
                    dst[1] = uint8_t(v >> 8);
                    dst[2] = uint8_t(v);
                }
            } else if (std::memcmp(h->block->tag, "P2BM", 4) == 0) {
                for (int32_t x = 0; x < w; ++x, dst += 2) {
                    dst[0] = uint8_t(uint32_t(src[x]) >> 8);
                    dst[1] = uint8_t(src[x]);
                }
            } else {
                for (int32_t x = 0; x < w; ++x, dst += 2) {
                    dst[0] = uint8_t(src[x]);
                    dst[1] = uint8_t(uint32_t(src[x]) >> 8);
                }
            }
            out = h->wide_buf[0];
        }
        if (pic2_write(h, out, n) != n) return -1;
    }
    if (line_buf) *line_buf = h->wide_buf[1];
    h->line_no += 1;
    return h->line_no >= h->block->height ? int16_t(-2) : h->line_no;
}

// --- P2SF blocks ---

// Placeholder until the P2SF codec lands: the tag is refused cleanly.
int16_t p2sf_begin_write(Pic2File* h, int32_t**) {
    pic2_set_error(h, PIC2_EFORMAT);
    return -1;
}
