// Writers of the uncompressed blocks (P2BM, P2BI) and of P2SF blocks. The
// plain model of the P2SF writer is tests/reference/p2sf_ref.py (its
// encode), that of the P2BM one tests/reference/pic2_write.py; the speed
// figures are in the README's Benchmarks section.
#include <array>
#include <bit>
#include <cstring>

#include "codecs/codec_common.h"
#include "codecs/p2sf.h"
#include "pic2lib/pic2_codec.h"

// --- Uncompressed blocks ---

namespace {

int32_t p2bm_bytes_per_pixel(const Pic2File* h) {
    switch (h->header->depth) {
        case 24:
            return 3;
        case 15:
            return 2;
        default:
            return 0;  // other depths only count their lines
    }
}

}  // namespace

int16_t p2bm_begin_write(Pic2File* h, int32_t** line_buf) {
    h->line_no = 0;
    if (line_buf) *line_buf = h->wide_buf[1];
    h->line_fn = p2bm_write_line;
    return pic2codec::seek_to_write_data(h);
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

namespace {

using namespace p2sf;

// Run codes of the values below this come from a table.
constexpr uint32_t kGammaTableSize = 64;

struct GammaCode {
    uint16_t bits;
    uint8_t len;
};

constexpr std::array<GammaCode, kGammaTableSize> make_gamma_table() {
    std::array<GammaCode, kGammaTableSize> t{};
    for (uint32_t v = 0; v < kGammaTableSize; ++v) {
        const uint32_t n = v + 1;
        const int k = std::bit_width(n) - 1;
        // k ones, a zero, then the k bits of n below its leading 1.
        t[v].bits = uint16_t((((1u << k) - 1) << (k + 1)) | (n - (1u << k)));
        t[v].len = uint8_t(2 * k + 1);
    }
    return t;
}
constexpr auto kGamma = make_gamma_table();
static_assert(kGamma[0].len == 1 && kGamma[0].bits == 0b0);
static_assert(kGamma[3].len == 5 && kGamma[3].bits == 0b11000);
static_assert(kGamma[6].len == 5 && kGamma[6].bits == 0b11011);

// Output side: bits are collected in a 64-bit accumulator and moved to io_buf
// a byte at a time in stream order; io_buf goes to the file as soon as its
// last byte is stored.
struct BitSink {
    Pic2File* h;
    uint8_t* ptr;
    int32_t count;
    int32_t nbits;
    uint64_t acc;

    void byte(uint8_t b) {
        *ptr++ = b;
        if (--count == 0) {
            write_full_io_buf(h);
            ptr = h->io_buf;
            count = kPic2IoBufSize;
        }
    }

    // Moves every whole byte of the accumulator into io_buf.
    void drain() {
        if (nbits >= 32 && count > 4) {
            const uint32_t w = uint32_t(acc >> (nbits - 32));
            ptr[0] = uint8_t(w >> 24);
            ptr[1] = uint8_t(w >> 16);
            ptr[2] = uint8_t(w >> 8);
            ptr[3] = uint8_t(w);
            ptr += 4;
            count -= 4;
            nbits -= 32;
        }
        while (nbits >= 8) {
            nbits -= 8;
            byte(uint8_t(acc >> nbits));
        }
    }

    // Appends the n (1..32) bits of v, which has no bits above them.
    void put(uint32_t v, int n) {
        if (nbits + n > 64) drain();
        acc = (acc << n) | v;
        nbits += n;
    }

    void put_gamma(uint32_t v) {
        if (v < kGammaTableSize) {
            put(kGamma[v].bits, kGamma[v].len);
            return;
        }
        const uint64_t n = uint64_t(v) + 1;
        const int k = std::bit_width(n) - 1;
        put(uint32_t((uint64_t(1) << (k + 1)) - 2), k + 1);
        put(uint32_t(n - (uint64_t(1) << k)), k);
    }

    // Closes the stream: the last bits padded with zeros to a byte, then a
    // zero byte (two zero bytes when the stream ends on a byte boundary), and
    // the filled part of io_buf goes to the file.
    void finish() {
        drain();
        byte(nbits > 0 ? uint8_t(acc << (8 - nbits)) : uint8_t(0));
        nbits = 0;
        byte(0);
        write_io_buf_part(h, kPic2IoBufSize - count);
    }
};

inline void put_run(BitSink& out, int32_t run) {
    out.put_gamma(run >= int32_t(kEscape) ? uint32_t(run) + 1 : uint32_t(run));
}

// A line and its flags, both addressed from position 0.
struct Row {
    uint32_t* px;
    uint8_t* flag;
};

template <int Depth>
struct Encoder {
    BitSink out;
    int32_t run;
    int32_t queued;
    uint8_t* queue;
    Pic2File* h;
    Cache cache;

    void flush_queue() {
        for (int32_t i = 0; i < queued; ++i) {
            const PropCode& pc = kProp[queue[i]];
            out.put(pc.bits, pc.len);
        }
        queued = 0;
    }

    // Colour code of the change pixel at x of line.
    void colour(const uint32_t* line, int32_t x) {
        const uint32_t c = line[x];
        const uint32_t k = key_of<Depth>(line[x - 1]);
        const uint64_t found = match_mask<kRingSize>(cache.rings + k * kRingSize * 4, int32_t(c));
        if (found) {
            // Entry i sits in slot (head + i) mod 64: the newest copy is the
            // lowest set bit once the mask is turned to start at head.
            const int i = std::countr_zero(std::rotr(found, int(cache.head(k))));
            out.put((1u << 6) | uint32_t(i), 7);
            return;
        }
        cache.put(k, c);
        if constexpr (Depth == 15)
            out.put((c >> 1) & 0x7FFF, 16);
        else
            out.put(c & 0xFFFFFF, 25);
    }

    // Picks and claims the target on the line below, n, for the run start at
    // x of line l. The flag rows are zero outside the line, so positions there
    // never qualify.
    static int choose(const Row& l, const Row& n, int32_t x) {
        const uint32_t c = l.px[x];
        auto qualifies = [&](int32_t t) { return n.flag[t] == kChange && n.px[t] == c; };
        int choice = 0;
        int32_t t = 0;
        if (qualifies(x)) {
            choice = 1, t = x;
        } else if (qualifies(x - 1)) {
            choice = 2, t = x - 1;
        } else if (qualifies(x + 1)) {
            choice = 3, t = x + 1;
        } else if (qualifies(x - 2)) {
            choice = 4, t = x - 2;
        } else if (qualifies(x + 2) && !(l.flag[x + 2] != kRepeat && l.px[x + 2] == c)) {
            // x + 2 stays free for the pixel above it when that pixel has the
            // same colour and will look there first.
            choice = 5, t = x + 2;
        } else {
            return 0;
        }
        n.flag[t] = kMarked;
        return choice;
    }

    // Codes line l; n is the line below it, whose flags are computed here.
    // When l is the block's last line, n is not looked at.
    void encode_line(const Row& l, const Row& n, int32_t width, bool last) {
        if (!last) {
            // The pixel before n's first pixel is l's last; flags compare
            // whole 32-bit values.
            n.px[-1] = l.px[width - 1];
            for (int32_t x = 0; x < width; ++x) n.flag[x] = n.px[x] != n.px[x - 1];
        }
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t f = l.flag[x];
            if (f == kRepeat) {
                ++run;
            } else if (f == kChange) {
                put_run(out, run);
                flush_queue();
                run = 0;
                colour(l.px, x);
                const PropCode& pc = kProp[last ? 0 : choose(l, n, x)];
                out.put(pc.bits, pc.len);
            } else {
                queue[queued++] = uint8_t(last ? 0 : choose(l, n, x));
                if (queued == int32_t(kEscape)) {
                    out.put_gamma(kEscape);
                    flush_queue();
                    run = 0;
                }
            }
        }
    }
};

template <int Depth>
Encoder<Depth> load_encoder(Pic2File* h, const WriterState& s) {
    return Encoder<Depth>{BitSink{h, s.io_ptr, s.io_count, s.nbits, s.acc},
                          s.run_count,
                          s.queued,
                          choice_queue(h),
                          h,
                          Cache(h)};
}

template <int Depth>
void store_encoder(Pic2File* h, Encoder<Depth>& e) {
    e.out.drain();
    store_state(h, WriterState{e.out.ptr, e.out.count, e.out.nbits, e.out.acc, e.run, e.queued});
}

// The line function of a depth, installed as line_fn. wide_buf[1] holds the
// line being coded, wide_buf[2] the newest line and narrow_buf[0] and [1]
// their flags.
template <int Depth>
int16_t write_line(Pic2File* h, int32_t** line_buf) {
    const int32_t width = block_width(h);
    const int32_t height = h->block->height;
    int32_t line_no = h->line_no;
    auto row = [h](int i) {
        return Row{reinterpret_cast<uint32_t*>(h->wide_buf[i + 1]) + kMargin,
                   h->narrow_buf[i] + kMargin};
    };

    WriterState s{h->io_buf, kPic2IoBufSize, 0, 0, 0, 0};
    if (line_no != 0) s = load_state<WriterState>(h);
    Encoder<Depth> e = load_encoder<Depth>(h, s);
    int16_t result;
    try {
        if (line_no == 0) {
            clear_colour_cache(h);
            // Flag rows stay zero outside the line for the whole block.
            std::memset(h->narrow_buf[0], 0, row_cells(h));
            std::memset(h->narrow_buf[1], 0, row_cells(h));
            const Row first = row(1);
            first.px[-1] = 0;
            for (int32_t x = 0; x < width; ++x) first.flag[x] = first.px[x] != first.px[x - 1];
        } else {
            e.encode_line(row(0), row(1), width, false);
        }
        if (line_no == height - 1) {
            ++line_no;
            advance_lines(h);
            e.encode_line(row(0), row(1), width, true);
        }
        if (line_buf) *line_buf = h->wide_buf[0] + kMargin;
        ++line_no;
        advance_lines(h);
        if (line_no - 1 < height - 1) {
            result = int16_t(line_no);
            store_encoder(h, e);
        } else {
            pic2_errno = 0;
            put_run(e.out, e.run);
            e.flush_queue();
            e.out.finish();
            result = -2;
        }
    } catch (const ErrorExit&) {
        return -1;
    }
    h->line_no = int16_t(line_no);
    return result;
}

template <int Depth>
int32_t write_pixel(Pic2File* h, int32_t x) {
    Encoder<Depth> e = load_encoder<Depth>(h, load_state<WriterState>(h));
    try {
        e.colour(reinterpret_cast<uint32_t*>(h->wide_buf[1]) + kMargin, x);
        store_encoder(h, e);
    } catch (const ErrorExit&) {
        return -1;
    }
    return 0;
}

}  // namespace

int32_t p2sf_write_pixel15(Pic2File* h, int32_t x) {
    return write_pixel<15>(h, x);
}
int32_t p2sf_write_pixel24(Pic2File* h, int32_t x) {
    return write_pixel<24>(h, x);
}

int16_t p2sf_begin_write(Pic2File* h, int32_t** line_buf) {
    h->line_no = 0;
    if (!install_depth(h, {write_line<15>, p2sf_write_pixel15},
                       {write_line<24>, p2sf_write_pixel24}))
        return -1;
    if (line_buf) *line_buf = h->wide_buf[2] + kMargin;
    return seek_to_write_data(h);
}
