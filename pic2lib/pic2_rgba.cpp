// Whole pictures in one call: composing a file's blocks onto an 8-bit RGBA
// canvas, and writing one block from 8-bit RGB or RGBA pixels. Also the
// library's version.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pic2lib/pic2_codec.h"

#define PIC2_STRINGIFY2(x) #x
#define PIC2_STRINGIFY(x) PIC2_STRINGIFY2(x)

const char* pic2_version(void) {
    return PIC2_STRINGIFY(PIC2_VERSION_MAJOR) "." PIC2_STRINGIFY(
        PIC2_VERSION_MINOR) "." PIC2_STRINGIFY(PIC2_VERSION_PATCH);
}

namespace {

bool readable(const Pic2File* h) {
    return h && h->mode == Pic2Mode::read;
}

// The canvas a decode composes onto.
struct Canvas {
    uint8_t* rgba;
    size_t stride;
    int32_t width;
    int32_t height;
    int depth;
    bool full_range;
};

// One decoded line of a block onto its row of the canvas, cut to the canvas;
// the block's transparent pixels leave the canvas as it was.
void put_line(const Canvas& c, const Pic2BlockHeader& b, int32_t y, const int32_t* line) {
    const int64_t cy = int64_t(b.y) + y;
    if (cy < 0 || cy >= c.height) return;
    const int64_t from = std::max<int64_t>(0, -int64_t(b.x));
    const int64_t to = std::min<int64_t>(b.width, int64_t(c.width) - b.x);
    if (from >= to) return;
    uint8_t* d = c.rgba + size_t(cy) * c.stride + size_t(int64_t(b.x) + from) * 4;
    const int32_t* src = line + from;
    const int64_t n = to - from;
    const bool keyed = (b.flags & 1) != 0;
    if (c.depth == 15) {
        const uint32_t key = b.transparent & 0xFFFEu;
        const int full = c.full_range ? 1 : 0;
        for (int64_t i = 0; i < n; ++i, d += 4) {
            const int32_t v = src[i];
            if (keyed && (uint32_t(v) & 0xFFFEu) == key) continue;
            pic2_unpack15(v, &d[0], &d[1], &d[2], full);
            d[3] = 255;
        }
    } else {
        const uint32_t key = b.transparent & 0xFFFFFFu;
        for (int64_t i = 0; i < n; ++i, d += 4) {
            const int32_t v = src[i];
            if (keyed && (uint32_t(v) & 0xFFFFFFu) == key) continue;
            pic2_unpack24(v, &d[0], &d[1], &d[2]);
            d[3] = 255;
        }
    }
}

// Decodes the handle's current block, a known one, onto the canvas: 0, or -1
// with pic2_errno (a block whose lines do not come as its header says is
// damaged: 258).
int decode_block(Pic2File* h, const Canvas& c) {
    const Pic2BlockHeader b = *h->block;
    if (b.width < 0 || b.height < 0) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    if (pic2_begin_read(h) != 0) return -1;
    int32_t expected = 0;
    for (;;) {
        int32_t* line = nullptr;
        const int16_t n = pic2_line(h, &line);
        if (n == PIC2_LINE_END) break;
        if (n < 0) return -1;
        if (n != expected || expected >= b.height || !line) {
            pic2_set_error(h, PIC2_EFORMAT);
            return -1;
        }
        put_line(c, b, n, line);
        ++expected;
    }
    if (expected != b.height) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    return 0;
}

}  // namespace

int pic2_canvas_size(Pic2File* h, int32_t* width, int32_t* height) {
    if (!readable(h)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    int32_t w = h->header->width, ht = h->header->height;
    if (w <= 0 || ht <= 0) {
        // No size in the header (never closed, or written without one): the
        // extent of the blocks, from the canvas origin.
        int32_t ew = 0, eh = 0;
        int r = pic2_first_block(h);
        for (; r > 0; r = pic2_next_block(h)) {
            if (r != PIC2_BLOCK_KNOWN) continue;
            const Pic2BlockHeader& b = *h->block;
            ew = std::max<int32_t>(ew, std::max<int32_t>(b.x, 0) + b.width);
            eh = std::max<int32_t>(eh, std::max<int32_t>(b.y, 0) + b.height);
        }
        if (r < 0) return -1;
        if (w <= 0) w = ew;
        if (ht <= 0) ht = eh;
    }
    if (width) *width = w;
    if (height) *height = ht;
    return 0;
}

int pic2_decode_rgba(Pic2File* h, uint8_t* rgba, size_t stride, unsigned flags,
                     int64_t max_pixels) {
    if (!readable(h)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const int depth = h->header->depth;
    if (depth != 15 && depth != 24) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    Canvas c{rgba, stride, 0, 0, depth, (flags & PIC2_DECODE_FULL_RANGE) != 0};
    if (pic2_canvas_size(h, &c.width, &c.height) != 0) return -1;
    const int64_t limit = max_pixels > 0 ? max_pixels : PIC2_DEFAULT_MAX_PIXELS;
    // A refusal of the caller's: the file itself is sound, so the handle
    // keeps no error.
    if (int64_t(c.width) * c.height > limit) {
        pic2_errno = PIC2_ELIMIT;
        return -1;
    }
    if (c.width > 0 && c.height > 0 && (!rgba || stride < size_t(c.width) * 4)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    for (int32_t y = 0; y < c.height; ++y)
        std::memset(rgba + size_t(y) * stride, 0, size_t(c.width) * 4);
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h))
        if (r == PIC2_BLOCK_KNOWN && decode_block(h, c) != 0) return -1;
    return r < 0 ? -1 : 0;
}

// --- One block from 8-bit pixels ---

namespace {

struct Pixels {
    const uint8_t* data;
    size_t stride;
    int channels;
    int32_t width;

    const uint8_t* at(int32_t x, int32_t y) const {
        return data + size_t(y) * stride + size_t(x) * size_t(channels);
    }
};

int32_t pack(int depth, const uint8_t* p) {
    return depth == 15 ? pic2_pack15(p[0], p[1], p[2]) : pic2_pack24(p[0], p[1], p[2]);
}

// The code of a packed value among all values of the depth (bit 0 of a
// 15-bit word is not one of its colour bits).
uint32_t code_of(int depth, int32_t v) {
    return depth == 15 ? (uint32_t(v) & 0xFFFFu) >> 1 : uint32_t(v);
}

// The transparent colour for pixels of alpha 0: the lowest value no other
// pixel takes; -1 when there is no pixel of alpha 0, -2 when every value is
// in use, -3 without memory.
int64_t transparent_key(int depth, const Pixels& px, int32_t height) {
    bool any_clear = false;
    for (int32_t y = 0; y < height && !any_clear; ++y)
        for (int32_t x = 0; x < px.width && !any_clear; ++x) any_clear = px.at(x, y)[3] == 0;
    if (!any_clear) return -1;
    const uint32_t values = depth == 15 ? 1u << 15 : 1u << 24;
    uint64_t* used = static_cast<uint64_t*>(std::calloc(values / 64, sizeof(uint64_t)));
    if (!used) return -3;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < px.width; ++x) {
            const uint8_t* p = px.at(x, y);
            if (p[3] == 0) continue;
            const uint32_t code = code_of(depth, pack(depth, p));
            used[code / 64] |= uint64_t(1) << (code % 64);
        }
    int64_t key = -2;
    for (uint32_t word = 0; word < values / 64 && key == -2; ++word)
        if (used[word] != ~uint64_t(0))
            for (uint32_t bit = 0; bit < 64; ++bit)
                if (!(used[word] & (uint64_t(1) << bit))) {
                    const uint32_t code = word * 64 + bit;
                    key = depth == 15 ? int64_t(code) << 1 : int64_t(code);
                    break;
                }
    std::free(used);
    return key;
}

}  // namespace

int pic2_write_rgba(Pic2File* h, const char* tag, int16_t x, int16_t y, int16_t width,
                    int16_t height, const uint8_t* pixels, size_t stride, int channels,
                    int* alpha_dropped) {
    if (alpha_dropped) *alpha_dropped = 0;
    if (!h || h->mode != Pic2Mode::write || (channels != 3 && channels != 4) || width < 0 ||
        height < 0 || (!pixels && width > 0 && height > 0) ||
        (height > 0 && stride < size_t(width) * size_t(channels))) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const int depth = h->header->depth;
    if (depth != 15 && depth != 24) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const Pixels px{pixels, stride, channels, width};
    int64_t key = channels == 4 ? transparent_key(depth, px, height) : -1;
    if (key == -3) {
        pic2_errno = PIC2_ENOMEM;
        return -1;
    }
    if (key == -2 && alpha_dropped) *alpha_dropped = 1;
    const bool keyed = key >= 0;
    // A depth-15 key goes in the slots as the readers deliver words:
    // sign-extended.
    const int32_t key_slot = !keyed        ? 0
                             : depth == 15 ? int32_t(int16_t(uint16_t(key)))
                                           : int32_t(key);
    int32_t* line = nullptr;
    int32_t n = pic2_begin_write(h, &line, x, y, width, height, tag, keyed ? int32_t(key) : -1);
    if (n < 0) return -1;
    // A two-pass coder asks for every line twice; far more than that means
    // the codec lost its way.
    const int64_t limit = 4 * (int64_t(height) + 1);
    for (int64_t supplied = 0; n >= 0; n = pic2_line(h, &line)) {
        if (!line || ++supplied > limit) {
            pic2_set_error(h, PIC2_EFORMAT);
            return -1;
        }
        if (n >= height) {
            // A block of no lines still takes one line of zeros.
            std::memset(line, 0, sizeof(int32_t) * size_t(width));
            continue;
        }
        for (int32_t i = 0; i < width; ++i) {
            const uint8_t* p = px.at(i, n);
            line[i] = keyed && p[3] == 0 ? key_slot : pack(depth, p);
        }
    }
    return n == PIC2_LINE_END ? 0 : -1;
}
