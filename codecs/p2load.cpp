// Readers of the uncompressed blocks (P2BM, P2BI) and of P2SS blocks. The
// plain model of the P2SS stream is tests/reference/p2ss_ref.py (its
// ArithDecoder and decode); the speed figures are in the README's
// Benchmarks section.
//
// The P2SS reader has one function per code: Decoder::bit (a decision),
// Decoder::number (a number code), decode_colour (the colour of a change
// pixel) and decode_propagation (a propagation code). The line loop and the
// pixel routine call the same ones.
#include <bit>
#include <cstring>

#include "codecs/codec_common.h"
#include "codecs/p2ss.h"
#include "pic2lib/pic2_codec.h"

// --- Uncompressed blocks ---

int16_t p2bm_begin_read(Pic2File* h) {
    h->line_no = 0;
    h->line_fn = p2bm_read_line;
    pic2_seek(h, h->block_pos + PIC2_BLOCK_HEADER_SIZE, 0);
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
    pic2codec::rotate_wide(h);
    h->line_no += 1;
    return int16_t(h->line_no - 1);
}

// --- P2SS blocks ---

namespace p2ss {
namespace {

// Where the decoder's bytes come from: the handle and the unread part of its
// io_buf. Used only when the bit reservoir runs low, so it stays in memory
// and leaves the registers to the line loop.
struct Source {
    Pic2File* h;
    int32_t io_pos;    // next unread byte of io_buf
    int32_t io_count;  // unread bytes of io_buf
};

// Refills io_buf. A read that delivers nothing is the end of the data, and a
// failing read keeps the error it recorded. Kept out of line, so that the
// line loop's registers stay with the decoder.
[[gnu::noinline]] void refill_io_buf(Source& src) {
    Pic2File* h = src.h;
    const int32_t n = pic2_read_some(h, h->io_buf, kPic2IoBufSize);
    if (n <= 0) {
        if (n == 0) pic2_set_error(h, PIC2_ESHORT);
        throw ErrorExit{};
    }
    src.io_pos = 0;
    src.io_count = n;
}

// The big-endian 64-bit word at p.
inline uint64_t load_be64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
}

// A decision chosen by conditional moves: word >= top gives 1, word -
// top and the upper part of the range (returned in top); else 0, and word
// and top stay. GCC branches on such coin tosses whatever it is told, and
// the branch mispredicts half of the time. Measured (glimcon_bench, six
// paired rounds, 2026-12-20): P2SS decode 13% faster at depth 15 and 15%
// at depth 24 on the CG-like pictures, 13 and 22% on the whole corpus.
[[gnu::always_inline]] inline int decide_without_branch(uint64_t& word, uint64_t& top,
                                                        uint64_t upper) {
#if defined(__x86_64__) && defined(__GNUC__)
    const uint64_t less = word - top;
    uint8_t d;
    asm("cmp %[top], %[word]\n\t"
        "setae %[d]\n\t"
        "cmovae %[less], %[word]\n\t"
        "cmovae %[upper], %[top]"
        : [word] "+r"(word), [top] "+r"(top), [d] "=&r"(d)
        : [less] "r"(less), [upper] "r"(upper)
        : "cc");
    return d;
#else
    const bool d = word >= top;
    word = d ? word - top : word;
    top = d ? upper : top;
    return int(d);
#endif
}

// The binary decoder with its state in plain locals for the length of a line
// call, so that the stores into the line buffers (bytes, which may alias
// anything) do not force it back to memory. It is small enough to be handed
// by value to its out-of-line refill and back.
//
// The code and the unused stream bits share one word: the code in the top 16
// bits, the next `avail` stream bits right below it, zeros under them. The
// range sits in the top 16 bits of a word of its own, so that a decision
// compares and subtracts at the top without shifting the sub-range, the
// leading zeros of the range are the doublings due, and a renormalisation
// by n is a shift of both words, which also drops what the code loses above
// bit 15.
struct Decoder {
    static constexpr int kReservoir = 48;  // stream bits the word holds below the code

    Source* src;
    const uint8_t* factors;  // the sub-range factor of each context
    uint64_t word;
    int32_t avail;
    uint64_t range;

    // DecoderState keeps the unused bits as the lowest bit_count of bits;
    // this decoder never holds more than kReservoir of them. The io_buf
    // position comes with source.
    Decoder(Source& source, const DecoderState& s, const uint8_t* factors_at)
        : src(&source),
          factors(factors_at),
          word(uint64_t(s.code & 0xFFFF) << kReservoir),
          avail(s.bit_count),
          range(uint64_t(s.range & 0xFFFF) << 48) {
        if (avail > 0) word |= (s.bits << (64 - avail)) >> 16;
    }

    DecoderState state(int hit_ctx) const {
        DecoderState s{};
        s.io_pos = src->io_pos;
        s.io_count = src->io_count;
        s.bits = (word & ((uint64_t(1) << kReservoir) - 1)) >> (kReservoir - avail);
        s.bit_count = avail;
        s.range = uint32_t(range >> 48);
        s.code = uint32_t(word >> kReservoir);
        s.hit_ctx = uint8_t(hit_ctx);
        return s;
    }

    // Makes at least n stream bits ready (n <= 16). Whole bytes move from
    // io_buf as far as they fit, several at a time where io_buf holds eight;
    // the file is read only when a bit beyond what io_buf holds is needed.
    void need(int n) {
        const Bits b = topped_up(*src, {word, avail}, n);
        word = b.word;
        avail = b.avail;
    }

    // Tops the stream bits up to more than 40 from io_buf while it holds
    // eight bytes, without asking how many are held: done at each change
    // pixel, so that a decision rarely finds too few. That refill depends on
    // the decisions before it, and its branch mispredicts.
    [[gnu::always_inline]] void top_up() {
        if (src->io_count >= 8) [[likely]] {
            const int k = (kReservoir - avail) >> 3;  // 0 to 6 bytes
            const uint64_t bytes = load_be64(src->h->io_buf + src->io_pos);
            word |= (bytes >> 8 >> (56 - 8 * k)) << (kReservoir - avail - 8 * k);
            avail += 8 * k;
            src->io_pos += k;
            src->io_count -= k;
        }
    }

    // The code word and the count of stream bits in it: two registers on
    // the way into the out-of-line refill and back.
    struct Bits {
        uint64_t word;
        int32_t avail;
    };

    [[gnu::noinline]] static Bits topped_up(Source& in, Bits b, int n) {
        uint64_t& word = b.word;
        int32_t& avail = b.avail;
        while (avail < n) {
            if (in.io_count == 0) refill_io_buf(in);
            // At least 4, since fewer than 16 bits are held.
            int k = (kReservoir - avail) >> 3;
            const uint8_t* p = in.h->io_buf + in.io_pos;
            if (in.io_count >= 8) {
                word |= (load_be64(p) >> (64 - 8 * k)) << (kReservoir - avail - 8 * k);
                avail += 8 * k;
            } else {
                if (k > in.io_count) k = in.io_count;
                for (int i = 0; i < k; ++i) {
                    avail += 8;
                    word |= uint64_t(p[i]) << (kReservoir - avail);
                }
            }
            in.io_pos += k;
            in.io_count -= k;
        }
        return b;
    }

    // Fills the code with the first 16 stream bits.
    void start_code() {
        need(16);
        word <<= 16;
        avail -= 16;
    }

    // The sub-range of the table entry subrange_index(range, ctx). The
    // factor's load depends on the context only, off the range's critical
    // path, which then runs through a multiplication instead of a load.
    [[gnu::always_inline]] uint64_t subrange(int ctx) const {
        uint64_t f;
        std::memcpy(&f, factors + 8 * size_t(unsigned(ctx)), 8);
        return subrange_by_factor(f, range);
    }

    // One decision, for outcomes that steer what follows: the compiler
    // branches on it, and a well predicted branch keeps the comparison and
    // the conditional moves off the chain from one decision to the next.
    [[gnu::always_inline]] int bit(int ctx) {
        const uint64_t top = subrange(ctx);
        const bool d = __builtin_expect_with_probability(word >= top, 1, 0.5);
        const uint64_t upper = range - top;
        word = d ? word - top : word;
        range = d ? upper : top;
        renormalise();
        return int(d);
    }

    // One decision whose outcome steers nothing (an offset bit of a number).
    [[gnu::always_inline]] int coin_bit(int ctx) {
        uint64_t top = subrange(ctx);
        const int d = decide_without_branch(word, top, range - top);
        range = top;
        renormalise();
        return d;
    }

    // As many doublings as bring the range back to 0x8000 or above, each
    // taking one stream bit into the code. Done without asking whether any
    // is due: n is 0 then, and the shifts cost less than the branch that
    // mispredicts. The range is never 0, so the bare builtin needs no zero
    // case.
    [[gnu::always_inline]] void renormalise() {
        const int n = __builtin_clzll(range);
        range <<= n;
        if (avail < n) [[unlikely]]
            need(n);
        word <<= n;
        avail -= n;
    }

    // A number code from base: up to 8 decisions of the prefix choose the
    // group, the offset bits follow, least significant first (p2ss.h).
    [[gnu::always_inline]] int number(int base) {
        int g = 0;
        while (g < 8 && bit(base + g) == 0) ++g;
        if (g == 8) return 255;
        int off = 0;
        for (int j = 0; j < g; ++j) off |= coin_bit(base + 8 + j) << j;
        return number_group_start(g) + off;
    }
};

// The buffers of the line being decoded, from their fifth cell on.
struct Lines {
    const int32_t* above;  // line y - 1
    int32_t* cur;          // line y; marked positions already hold their colours
    int32_t* next;         // carried colours for line y + 1
    const int8_t* marks;   // of line y: 0 or -n
    int8_t* next_marks;    // of line y + 1
    uint8_t* counts0;      // change counts of lines y, y + 1, y + 2, with kMarked
    uint8_t* counts1;
    uint8_t* counts2;
    uint8_t* cache;  // 512 rings of 32 colours
    uint8_t* heads;  // ring position of each bucket's entry 0
    int32_t width;
};

Lines lines_of(Pic2File* h) {
    return Lines{h->wide_buf[0] + kMargin,
                 h->wide_buf[1] + kMargin,
                 h->wide_buf[2] + kMargin,
                 reinterpret_cast<const int8_t*>(h->narrow_buf[0]) + kMargin,
                 reinterpret_cast<int8_t*>(h->narrow_buf[1]) + kMargin,
                 h->narrow_buf[2] + kMargin,
                 h->narrow_buf[3] + kMargin,
                 h->narrow_buf[4] + kMargin,
                 colour_cache(h),
                 ring_heads(h),
                 block_width(h)};
}

// What the change and mark paths of a line need besides the decoder. It
// stays in memory: the line loop only hands its address on.
struct LineModel {
    Lines L;
    bool propagate;  // the line has a next one to carry colours to
    int hit_ctx;
};

// Colour of the change pixel at x.
template <int Depth>
[[gnu::always_inline]] inline int32_t decode_colour(Decoder& d, LineModel& k, int32_t x) {
    using Lay = Layout<Depth>;
    constexpr int Max = Lay::Max, Half = Lay::Half;
    const Lines& L = k.L;
    const int32_t up = L.above[x];
    const uint32_t b = Lay::bucket(up);
    uint8_t* ring = L.cache + b * kBucketSize * 4;
    const uint32_t head = load16(L.heads, b) & (kBucketSize - 1);
    if (d.bit(k.hit_ctx) == 0) {
        k.hit_ctx = kHitCtx;
        return ring_hit(ring, head, uint32_t(d.number(kIndexBase)));
    }
    k.hit_ctx = kMissCtx;
    const int32_t left = L.cur[x - 1];  // at x = 0 the value kept before the line
    const int a0 = (Lay::first(up) + Lay::first(left)) / 2;
    const int a1 = (Lay::second(up) + Lay::second(left)) / 2;
    const int a2 = (Lay::third(up) + Lay::third(left)) / 2;
    const int f = unfold<Max, Half>(d.number(kFirstBase), a0);
    const int s1 = unfold<Max, Half>(d.number(kSecondBase), clamp_component<Max>(a1 + f - a0));
    const int s2 = unfold<Max, Half>(d.number(kThirdBase), clamp_component<Max>(a2 + f - a0));
    const int32_t v = Lay::build(f, s1, s2);
    store16(L.heads, b, uint16_t(ring_miss(ring, head, v)));
    return v;
}

// A marked position also has this bit in its change count, above any count
// (at most 8), so that the line loop reads one byte per pixel to learn both
// whether a mark is there and, when none is, the context of its flag.
inline constexpr uint8_t kMarked = 0x80;

// Propagation code of the run start at x: carries its colour to x + d of the
// next line. A damaged stream can aim two cells past either end of the line,
// into the margins, where nothing is read as a pixel.
[[gnu::always_inline]] inline void decode_propagation(Decoder& d, const Lines& L, int32_t x,
                                                      int32_t colour, int n) {
    static constexpr int kOffset[5] = {0, -1, 1, -2, 2};
    const int base = kPropagateBase + 6 * n;
    int c = 0;
    while (c < 5 && d.bit(base + c) == 0) ++c;
    if (c == 0) return;
    const int32_t t = x + kOffset[c - 1];
    L.next[t] = colour;
    L.next_marks[t] = int8_t(-c);
    L.counts1[t] |= kMarked;
}

// A change pixel at x: the change counts around it go up, its colour is
// decoded into the line, and its propagation code follows.
template <int Depth>
[[gnu::always_inline]] inline void change_pixel(Decoder& d, LineModel& k, int32_t x) {
    const Lines& L = k.L;
    d.top_up();
    count_change(L, x);
    const int32_t c = decode_colour<Depth>(d, k, x);
    L.cur[x] = c;
    if (k.propagate) decode_propagation(d, L, x, c, 0);
}

// The pixels of a line, from the run colour c before it. The pixels that
// repeat it come in a loop of their own, the most frequent path, which
// returns when the line ends there. One byte tells a mark or, when there is
// none, the change flag's context.
template <int Depth>
[[gnu::always_inline]] inline void decode_pixels(Decoder& d, LineModel& k, int32_t c) {
    const int32_t w = k.L.width;
    int32_t* const cur = k.L.cur;
    const uint8_t* const counts0 = k.L.counts0;
    const int8_t* const marks = k.L.marks;
    int32_t x = 0;
    while (x < w) {
        int m;
        for (;;) {
            m = counts0[x];
            if (m >= kMarked || d.bit(m) != 0) break;
            cur[x] = c;
            if (++x == w) return;
        }
        if (m < kMarked)
            change_pixel<Depth>(d, k, x);
        else if (k.propagate)
            decode_propagation(d, k.L, x, cur[x], -marks[x]);
        c = cur[x];
        ++x;
    }
}

// Decodes line y with the state in s, which it updates only when the line
// is complete.
template <int Depth>
[[gnu::always_inline]] inline void decode_line_body(Pic2File* h, DecoderState& s, int32_t y,
                                                    int32_t last) {
    Source src{h, s.io_pos, s.io_count};
    // The factors in the line function's frame, where the stack pointer
    // reaches them and no register is taken for their address.
    alignas(64) uint8_t factors[8 * kContexts];
    std::memcpy(factors, subranges(h), sizeof factors);
    Decoder d(src, s, factors);
    LineModel k{lines_of(h), y < last, s.hit_ctx};
    const int32_t w = k.L.width;
    const int32_t c = y == 0 || w == 0 ? 0 : k.L.above[w - 1];  // the run colour
    k.L.cur[-1] = c;
    std::memset(k.L.next_marks - kMargin, 0, size_t(w + 2 * kMargin));
    std::memset(k.L.counts2 - kMargin, 0, size_t(w + 2 * kMargin));
    decode_pixels<Depth>(d, k, c);
    s = d.state(k.hit_ctx);
}

// The line function comes twice: for any x86-64, and with lzcnt and the
// BMI2 shifts, which take cycles off every decision's chain (the count of
// leading zeros and the shifts by it). Each holds the whole line, change
// and marked pixels included: a call would take the decoder's words through
// memory, and their store and reload would lie on the chain of decisions.
// Measured (glimcon_bench, six paired rounds, 2026-12-20): P2SS decode 2%
// faster at depth 15 and 6% at depth 24 on the CG-like pictures, 4 and 9%
// on the whole corpus.
template <int Depth>
[[gnu::noinline]] void decode_line_portable(Pic2File* h, DecoderState& s, int32_t y, int32_t last) {
    decode_line_body<Depth>(h, s, y, last);
}
#if defined(__x86_64__) && defined(__GNUC__)
template <int Depth>
[[gnu::noinline, gnu::target("lzcnt,bmi2")]] void decode_line_wide(Pic2File* h, DecoderState& s,
                                                                   int32_t y, int32_t last) {
    decode_line_body<Depth>(h, s, y, last);
}
#endif

template <int Depth>
int32_t read_pixel(Pic2File* h, int32_t x) {
    const DecoderState s = load_state<DecoderState>(h);
    LineModel k{lines_of(h), false, s.hit_ctx};
    if (x < 0 || x >= k.L.width) return -1;
    Source src{h, s.io_pos, s.io_count};
    Decoder d(src, s, subranges(h));
    int32_t v;
    try {
        v = decode_colour<Depth>(d, k, x);
    } catch (const ErrorExit&) {
        return -1;
    }
    store_state(h, d.state(k.hit_ctx));
    return v;
}

// The line function of a depth and instruction set, installed as line_fn.
template <int Depth, bool Wide>
int16_t read_line(Pic2File* h, int32_t** line_buf) {
    const int32_t last = int32_t(h->block->height) - 1;
    const int32_t y = h->line_no;
    if (y > last) return -2;
    DecoderState s = load_state<DecoderState>(h);
    try {
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (Wide)
            decode_line_wide<Depth>(h, s, y, last);
        else
#endif
            decode_line_portable<Depth>(h, s, y, last);
    } catch (const ErrorExit&) {
        return -1;
    }
    if (line_buf) *line_buf = h->wide_buf[1] + kMargin;
    h->line_no = int16_t(y + 1);
    store_state(h, s);
    rotate_buffers(h);
    return int16_t(y);
}

// The CPU dispatch: the line function with lzcnt and BMI2 where the
// processor has both, unless this thread asks for the portable one.
template <int Depth>
Pic2LineFn line_fn_for_this_cpu() {
    return use_wide_line_loops() ? read_line<Depth, true> : read_line<Depth, false>;
}

}  // namespace
}  // namespace p2ss

// Decodes the colour of the change pixel at x of the line being decoded,
// with the decoder state stored in the handle; the line function runs the
// same code with its state in locals. Returns the value (never -1, since bit
// 0 of a 15-bit and the top byte of a 24-bit value are clear) or -1 when the
// stream fails.
int32_t p2ss_read_pixel15(Pic2File* h, int32_t x) {
    return p2ss::read_pixel<15>(h, x);
}
int32_t p2ss_read_pixel24(Pic2File* h, int32_t x) {
    return p2ss::read_pixel<24>(h, x);
}

int16_t p2ss_begin_read(Pic2File* h) {
    using namespace p2ss;
    h->line_no = 0;
    if (!install_depth(h, {line_fn_for_this_cpu<15>(), p2ss_read_pixel15},
                       {line_fn_for_this_cpu<24>(), p2ss_read_pixel24}))
        return -1;
    const bool placed = pic2_seek(h, h->block_pos + PIC2_BLOCK_HEADER_SIZE, 0) >= 0;
    clear_colour_cache(h);
    std::memset(h->narrow_buf[0], 0, row_cells(h));
    std::memset(h->narrow_buf[2], 0, row_cells(h));
    std::memset(h->narrow_buf[3], 0, row_cells(h));
    std::memset(h->wide_buf[0], 0, row_cells(h) * 4);
    // A block whose data cannot hold the probabilities and the first two
    // stream bytes is refused here rather than decoded from garbage.
    if (!placed) return -1;
    uint8_t bytes[2 * kContexts];
    if (pic2_read(h, bytes, sizeof bytes) != int32_t(sizeof bytes)) return -1;
    uint16_t prob[kContexts];
    for (int k = 0; k < kContexts; ++k) prob[k] = uint16_t(bytes[2 * k] << 8 | bytes[2 * k + 1]);
    build_subrange_factors(prob, subranges(h));
    DecoderState start{};
    start.range = 0xFFFF;
    start.hit_ctx = kMissCtx;
    Source src{h, 0, 0};
    Decoder d(src, start, subranges(h));
    try {
        d.start_code();
    } catch (const ErrorExit&) {
        return -1;
    }
    store_state(h, d.state(kMissCtx));
    return 0;
}
