// P2SS encoder: two passes over the block (statistics, then coding), one line
// behind the caller because the propagation codes of a line look at the next.
// The plain model is tests/reference/p2ss_ref.py (its Model and encode); the
// speed figures are in the README's Benchmarks section.
#include <array>
#include <bit>
#include <cstring>

#include "codecs/p2ss.h"
#include "pic2lib/pic2_codec.h"

namespace {

using namespace p2ss;

// Statistics counters, all uint32 counting modulo 2^32 as the totals do:
// per context the decisions 0 and 1 side by side from byte 0; per number
// code (index and three components, by base / 16) how often each value was
// coded; per mark number how often each propagation code was. Each decision
// or code costs one increment, and a number code no loop; the totals and
// zero counts of every context follow from them at the start of the coding
// pass.
constexpr size_t kPairsOffset = 0;
constexpr size_t kValuesOffset = 4 * 2 * kContexts;
constexpr int kValueSlots = 5;  // base / 16 for the bases 17, 32, 48 and 64
constexpr size_t kMarksOffset = kValuesOffset + 4 * 256 * kValueSlots;
constexpr int kMarkNumbers = 6;
constexpr size_t kCountersSize = kMarksOffset + 4 * 8 * kMarkNumbers;
static_assert(kCountersSize <= kPic2Table32kSize);
static_assert(kIndexBase / 16 == 1 && kFirstBase / 16 == 2 && kSecondBase / 16 == 3 &&
              kThirdBase / 16 == 4);

// Where the coded bytes go: io_buf and the bytes kept back for carries.
// Reached only out of line, so that it stays in memory and the line loop's
// registers stay with the coder.
struct Sink {
    Pic2File* h;
    EncoderState* s;

    void put_byte(uint32_t b) {
        h->io_buf[s->io_pos++] = uint8_t(b);
        if (--s->io_count == 0) {
            s->io_pos = 0;
            s->io_count = kPic2IoBufSize;
            write_full_io_buf(h);
        }
    }

    // One byte of the code leaves the held bits: b is its 8 bits with a
    // carry above them. A byte that a later carry can still reach waits:
    // the last byte that is not 0xFF as the cache, the 0xFF bytes after it
    // as a count. A carry never runs past the start of the stream, so it
    // always finds a cache.
    void shift_byte(uint32_t b) {
        if (b == 0xFF) {
            ++s->pending_ff;
            return;
        }
        const uint32_t carry = b >> 8;
        if (s->cache >= 0) put_byte(uint32_t(s->cache) + carry);
        for (; s->pending_ff > 0; --s->pending_ff) put_byte((0xFF + carry) & 0xFF);
        s->cache = int32_t(b & 0xFF);
    }
};

// Low and the count of its held bits, handed to and from the out-of-line
// byte output by value.
struct LowBits {
    uint64_t low;
    int64_t held;
};

// Whole bytes of the held bits go out, the first to leave the window first,
// until fewer than 8 bits lie above the lowest `window` bits of low (16
// while coding, 0 at the end).
[[gnu::noinline]] LowBits shift_bytes(Sink sink, LowBits v, int window) {
    int64_t bits = v.held + 16;
    EncoderState& s = *sink.s;
    // The common case in one go: four bytes and no carry, none of them 0xFF,
    // nothing waiting but the cache, and room for them in io_buf. They can
    // no longer take a carry once the next byte is known, so the cache and
    // the first three go out and the fourth becomes the cache.
    if (window == 16 && bits >= 48 && s.pending_ff == 0 && s.cache >= 0 && s.io_count > 4) {
        const int at = int(bits - 32);
        const uint64_t top = v.low >> at;  // 32 bits and the carry above them
        const uint32_t w = uint32_t(top);
        if (top >> 32 == 0 && ((w & 0xFF) != 0xFF) && ((w >> 8 & 0xFF) != 0xFF) &&
            ((w >> 16 & 0xFF) != 0xFF) && ((w >> 24) != 0xFF)) {
            uint8_t* out = sink.h->io_buf + s.io_pos;
            out[0] = uint8_t(s.cache);
            out[1] = uint8_t(w >> 24);
            out[2] = uint8_t(w >> 16);
            out[3] = uint8_t(w >> 8);
            s.io_pos += 4;
            s.io_count -= 4;
            s.cache = int32_t(w & 0xFF);
            v.low &= (uint64_t(1) << at) - 1;
            return {v.low, bits - 32 - 16};
        }
    }
    while (bits - window >= 8) {
        const int at = int(bits - 8);
        const uint32_t b = uint32_t(v.low >> at);
        v.low &= (uint64_t(1) << at) - 1;
        bits -= 8;
        sink.shift_byte(b);
    }
    return {v.low, bits - 16};
}

// The binary coder with the state its decisions change in locals for the
// length of a line call; everything that works on it is inlined into the
// line loop. Coding is false in the statistics pass, which only counts
// decisions into the statistics table.
template <bool Coding>
struct Coder {
    EncoderState* state;  // the call's copy: the output side, and the start and end of the rest
    Sink sink;
    const uint8_t* table;  // coding: the sub-range table
    uint8_t* stats;        // statistics pass: the counters
    uint64_t low;
    uint32_t range;
    int32_t held;
    int hit_ctx;

    Coder(Pic2File* h, EncoderState& s)
        : state(&s),
          sink{h, &s},
          table(subranges(h)),
          stats(statistics(h)),
          low(s.low),
          range(s.range),
          held(s.held),
          hit_ctx(s.hit_ctx) {}

    // The state to store.
    EncoderState finish() {
        EncoderState s = *state;
        s.low = low;
        s.range = range;
        s.held = held;
        s.hit_ctx = uint8_t(hit_ctx);
        return s;
    }

    [[gnu::always_inline]] void bit(uint32_t b, int ctx) {
        if constexpr (!Coding) {
            const uint32_t i = kPairsOffset / 4 + 2 * uint32_t(ctx) + b;
            store32(stats, i, load32(stats, i) + 1);
        } else {
            // A 1 takes the upper part of the range, a 0 the lower part q;
            // the window doubles until the range is 0x8000 or more again,
            // its top bits moving up into the held bits.
            const uint32_t q = load16(table, subrange_index(range, ctx));
            const uint32_t one = 0u - b;
            low += q & one;
            range = q + ((range - 2 * q) & one);
            const int n = __builtin_clz(range) - 16;
            range <<= n;
            low <<= n;
            held += n;
            if (held >= 32) [[unlikely]] {
                const LowBits v = shift_bytes(sink, {low, held}, 16);
                low = v.low;
                held = int32_t(v.held);
            }
        }
    }

    [[gnu::always_inline]] void number(int v, int base) {
        if constexpr (!Coding) {
            const uint32_t i = kValuesOffset / 4 + uint32_t(base / 16) * 256 + uint32_t(v);
            store32(stats, i, load32(stats, i) + 1);
            return;
        }
        const int g = number_group(v);
        for (int i = 0; i < g; ++i) bit(0, base + i);
        if (g < 8) {
            bit(1, base + g);
            const int off = v - number_group_start(g);
            for (int j = 0; j < g; ++j) bit(uint32_t(off >> j) & 1, base + 8 + j);
        }
    }

    // After the last decision: the 16 bits of the window leave too, then
    // zero bits to the end of the byte (a whole zero byte when already
    // aligned), then the waiting bytes and the rest of io_buf.
    void flush() {
        const LowBits v = shift_bytes(sink, {low, held}, 0);
        const int rest = int(v.held + 16);
        sink.shift_byte(uint32_t(v.low << (8 - rest)));
        low = 0;
        held = 0;
        EncoderState& s = *state;
        if (s.cache >= 0) sink.put_byte(uint32_t(s.cache));
        for (; s.pending_ff > 0; --s.pending_ff) sink.put_byte(0xFF);
        s.cache = -1;
        write_io_buf_part(sink.h, kPic2IoBufSize - s.io_count);
    }
};

// The buffers of the line being coded, from their fifth cell on.
struct Lines {
    const int32_t* above;  // line y - 1
    int32_t* cur;          // line y
    int32_t* next;         // line y + 1, the newest
    int8_t* flags;         // run flags and marks of line y
    int8_t* next_flags;    // of line y + 1
    uint8_t* counts0;      // change counts of lines y, y + 1, y + 2
    uint8_t* counts1;
    uint8_t* counts2;
    uint8_t* cache;
    int32_t width;
};

Lines lines_of(Pic2File* h) {
    return Lines{h->wide_buf[0] + kMargin,
                 h->wide_buf[1] + kMargin,
                 h->wide_buf[2] + kMargin,
                 reinterpret_cast<int8_t*>(h->narrow_buf[0]) + kMargin,
                 reinterpret_cast<int8_t*>(h->narrow_buf[1]) + kMargin,
                 h->narrow_buf[2] + kMargin,
                 h->narrow_buf[3] + kMargin,
                 h->narrow_buf[4] + kMargin,
                 colour_cache(h),
                 block_width(h)};
}

// Run flags of a line against the colour c before it: 1 where a pixel differs
// from its left neighbour in any bit. The margins get 0, so that positions
// outside the line are never change pixels or run starts.
void run_flags(const int32_t* line, int8_t* flags, int32_t w, int32_t c) {
    std::memset(flags - kMargin, 0, size_t(w + 2 * kMargin));
    for (int32_t x = 0; x < w; ++x) {
        flags[x] = line[x] != c;
        c = line[x];
    }
}

// Colour of the change pixel at x of the line being coded.
template <int Depth, bool Coding>
[[gnu::always_inline]] inline void code_pixel(Coder<Coding>& k, const Lines& L, int32_t x) {
    using Lay = Layout<Depth>;
    const int32_t v = L.cur[x];
    const int32_t up = L.above[x];
    uint8_t* bucket = L.cache + Lay::bucket(up) * kBucketSize * 4;
    // The writer never looks at entry 31.
    const uint32_t found = uint32_t(match_mask<kBucketSize>(bucket, v)) & 0x7FFFFFFF;
    const int n = std::countr_zero(found);
    if (found != 0) {
        recency_hit(bucket, uint32_t(n), v);
        k.bit(0, k.hit_ctx);
        k.hit_ctx = kHitCtx;
        k.number(n, kIndexBase);
        return;
    }
    recency_miss(bucket, v);
    k.bit(1, k.hit_ctx);
    k.hit_ctx = kMissCtx;
    const int32_t left = L.cur[x - 1];  // at x = 0 the value kept before the line
    constexpr int Max = Lay::Max, Half = Lay::Half;
    const int a0 = (Lay::first(up) + Lay::first(left)) / 2;
    const int a1 = (Lay::second(up) + Lay::second(left)) / 2;
    const int a2 = (Lay::third(up) + Lay::third(left)) / 2;
    const int f = Lay::first(v);
    k.number(fold<Max, Half>(f, a0), kFirstBase);
    k.number(fold<Max, Half>(Lay::second(v), clamp_component<Max>(a1 + f - a0)), kSecondBase);
    k.number(fold<Max, Half>(Lay::third(v), clamp_component<Max>(a2 + f - a0)), kThirdBase);
}

// Bit i (0 to 4) set where position x - 2 + i of the newest line is an
// unclaimed change pixel of colour v; flags and values point at x.
inline uint32_t candidates(const int8_t* flags, const int32_t* values, int32_t v) {
#if defined(__SSE2__) && defined(__x86_64__)
    // Flags x - 3 .. x + 4 and values x - 2 .. x + 1 lie inside the margins.
    uint64_t f;
    std::memcpy(&f, flags - 3, 8);
    const uint32_t ones = uint32_t(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_cvtsi64_si128(int64_t(f)), _mm_set1_epi8(1))));
    const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values - 2));
    const uint32_t same =
        uint32_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(four, _mm_set1_epi32(v))))) |
        uint32_t(values[2] == v) << 4;
    return (ones >> 1) & same & 31;
#else
    uint32_t m = 0;
    for (int i = 0; i < 5; ++i) m |= uint32_t(flags[i - 2] == 1 && values[i - 2] == v) << i;
    return m;
#endif
}

// The candidate (1 to 5: x, x - 1, x + 1, x - 2, x + 2) taken for a mask of
// candidates, 0 when there is none.
constexpr std::array<uint8_t, 32> kFirstCandidate = [] {
    constexpr int kPosition[5] = {2, 1, 3, 0, 4};  // bit of each choice
    std::array<uint8_t, 32> t{};
    for (uint32_t m = 0; m < 32; ++m)
        for (int c = 0; c < 5; ++c)
            if (m >> kPosition[c] & 1) {
                t[m] = uint8_t(c + 1);
                break;
            }
    return t;
}();

// Propagation code of the run start at x of line y (value v, mark n): the
// first change pixel of line y + 1 near x that has the same colour, in the
// order x, x - 1, x + 1, x - 2, x + 2; x + 2 is left alone when a run start
// of that colour at x + 2 or x + 3 of line y is nearer to it.
template <bool Coding>
[[gnu::always_inline]] inline void code_propagation(Coder<Coding>& k, const Lines& L, int32_t x,
                                                    int32_t v, int n) {
    static constexpr int kOffset[5] = {0, -1, 1, -2, 2};
    // The flags are 0 outside the line, so no candidate lies there. All five
    // are tested at once, in the order they lie in (x - 2 first), and a
    // table gives the first of them in the order of preference.
    const uint32_t m = candidates(L.next_flags + x, L.next + x, v);
    int c = kFirstCandidate[m];
    if (c == 5) {
        // Margin flags are 0, so positions past the line never refuse.
        if ((L.flags[x + 2] != 0 && L.cur[x + 2] == v) ||
            (L.flags[x + 3] != 0 && L.cur[x + 3] == v))
            c = 0;
    }
    if (c != 0) L.next_flags[x + kOffset[c - 1]] = int8_t(-c);
    if constexpr (!Coding) {
        const uint32_t i = kMarksOffset / 4 + uint32_t(n) * 8 + uint32_t(c);
        store32(k.stats, i, load32(k.stats, i) + 1);
        return;
    }
    const int base = kPropagateBase + 6 * n;
    for (int i = 0; i < c; ++i) k.bit(0, base + i);
    if (c < 5) k.bit(1, base + c);
}

// Codes line y (the line in wide_buf[1]); last is the block's last line.
template <int Depth, bool Coding>
void code_line(Coder<Coding>& k, Pic2File* h, int32_t y, int32_t last) {
    const Lines L = lines_of(h);
    const int32_t w = L.width;
    const int32_t c = w > 0 ? L.cur[w - 1] : L.cur[-1];
    L.next[-1] = c;
    run_flags(L.next, L.next_flags, w, c);
    const bool propagate = y < last;
    for (int32_t x = 0; x < w; ++x) {
        const int f = L.flags[x];
        if (f == 1) {
            count_change(L, x);
            k.bit(1, L.counts0[x]);
            code_pixel<Depth>(k, L, x);
            if (propagate) code_propagation(k, L, x, L.cur[x], 0);
        } else if (f == 0) {
            k.bit(0, L.counts0[x]);
        } else if (propagate) {
            code_propagation(k, L, x, L.cur[x], -f);
        }
    }
}

template <int Depth>
void code_line_in_pass(EncoderState& s, Pic2File* h, int32_t y, int32_t last) {
    if (s.pass == 0) {
        Coder<false> k(h, s);
        code_line<Depth>(k, h, y, last);
        s = k.finish();
    } else {
        Coder<true> k(h, s);
        code_line<Depth>(k, h, y, last);
        s = k.finish();
    }
}

// The decisions a number code of v from base makes, h times, added to the
// totals and zero counts: the same sequence as Coder::number.
void count_number(uint32_t (&totals)[kContexts], uint32_t (&zeros)[kContexts], int v, int base,
                  uint32_t h) {
    const int g = number_group(v);
    for (int i = 0; i < g; ++i) {
        totals[base + i] += h;
        zeros[base + i] += h;
    }
    if (g < 8) {
        totals[base + g] += h;
        const int off = v - number_group_start(g);
        for (int j = 0; j < g; ++j) {
            totals[base + 8 + j] += h;
            zeros[base + 8 + j] += ((off >> j) & 1) ? 0 : h;
        }
    }
}

// Totals and zero counts of every context from the statistics counters.
void context_counts(const uint8_t* counters, uint32_t (&totals)[kContexts],
                    uint32_t (&zeros)[kContexts]) {
    for (int k = 0; k < kContexts; ++k) {
        const uint32_t z = uint32_t(load32(counters + kPairsOffset, uint32_t(2 * k)));
        const uint32_t o = uint32_t(load32(counters + kPairsOffset, uint32_t(2 * k + 1)));
        totals[k] = z + o;
        zeros[k] = z;
    }
    for (int slot = 1; slot < kValueSlots; ++slot) {
        const int base = slot == 1 ? kIndexBase : 16 * slot;
        for (int v = 0; v < 256; ++v) {
            const uint32_t h = uint32_t(load32(counters + kValuesOffset, uint32_t(slot * 256 + v)));
            if (h != 0) count_number(totals, zeros, v, base, h);
        }
    }
    for (int n = 0; n < kMarkNumbers; ++n) {
        const int base = kPropagateBase + 6 * n;
        for (int c = 0; c <= 5; ++c) {
            const uint32_t h = uint32_t(load32(counters + kMarksOffset, uint32_t(n * 8 + c)));
            for (int i = 0; i < c; ++i) {
                totals[base + i] += h;
                zeros[base + i] += h;
            }
            if (c < 5) totals[base + c] += h;
        }
    }
}

// Probabilities from the statistics counters: the share of zero decisions
// in 1/65536; 65535 for a context that had only zeros or was never used.
void probabilities(const uint8_t* counters, uint16_t (&prob)[kContexts]) {
    uint32_t totals[kContexts], zeros[kContexts];
    context_counts(counters, totals, zeros);
    for (int k = 0; k < kContexts; ++k) {
        uint32_t n = totals[k], z = zeros[k];
        while (z > 32767) {
            z >>= 1;
            n >>= 1;
        }
        prob[k] = z == n ? 65535 : uint16_t(z * 65536u / n);
    }
}

// The call that delivers line 0 of a pass.
void start_pass(EncoderState& s, Pic2File* h) {
    const int32_t w = block_width(h);
    if (s.pass == 0) {
        std::memset(statistics(h), 0, kCountersSize);
    } else {
        uint16_t prob[kContexts];
        probabilities(statistics(h), prob);
        build_subrange_table(prob, subranges(h));
        uint8_t bytes[2 * kContexts];
        for (int k = 0; k < kContexts; ++k) {
            bytes[2 * k] = uint8_t(prob[k] >> 8);
            bytes[2 * k + 1] = uint8_t(prob[k]);
        }
        pic2_errno = 0;
        if (pic2_write(h, bytes, sizeof bytes) != int32_t(sizeof bytes)) throw ErrorExit{};
    }
    std::memset(h->wide_buf[1] + kMargin, 0, size_t(w) * 4);  // the row above line 0
    clear_colour_cache(h);
    std::memset(h->narrow_buf[3], 0, row_cells(h));
    std::memset(h->narrow_buf[4], 0, row_cells(h));
    int32_t* first = h->wide_buf[2] + kMargin;
    run_flags(first, reinterpret_cast<int8_t*>(h->narrow_buf[1]) + kMargin, w, 0);
    first[-1] = 0;
    s.range = 0xFFFF;
    s.low = 0;
    s.held = 0;
    s.cache = -1;
    s.pending_ff = 0;
    s.io_pos = 0;
    s.io_count = kPic2IoBufSize;
    s.hit_ctx = kMissCtx;
}

template <int Depth>
int32_t write_pixel(Pic2File* h, int32_t x) {
    EncoderState s = load_state<EncoderState>(h);
    const Lines L = lines_of(h);
    if (x < 0 || x >= L.width) return -1;
    try {
        if (s.pass == 0) {
            Coder<false> k(h, s);
            code_pixel<Depth>(k, L, x);
            s = k.finish();
        } else {
            Coder<true> k(h, s);
            code_pixel<Depth>(k, L, x);
            s = k.finish();
        }
    } catch (const ErrorExit&) {
        return -1;
    }
    store_state(h, s);
    return 0;
}

// The line function of a depth, installed as line_fn.
template <int Depth>
int16_t write_line(Pic2File* h, int32_t** line_buf) {
    try {
        EncoderState s = load_state<EncoderState>(h);
        const int32_t last = int32_t(h->block->height) - 1;
        int32_t line_no = h->line_no;
        std::memset(h->narrow_buf[4], 0, row_cells(h));
        if (line_no == 0)
            start_pass(s, h);
        else
            code_line_in_pass<Depth>(s, h, line_no - 1, last);
        if (line_no == last) {
            // The newest line is the block's last: code it in this call too.
            ++line_no;
            h->line_no = int16_t(line_no);
            store_state(h, s);
            rotate_buffers(h);
            code_line_in_pass<Depth>(s, h, line_no - 1, last);
        }
        if (line_buf) *line_buf = h->wide_buf[0] + kMargin;  // the next wide_buf[2]
        ++line_no;
        if (line_no - 1 < last) {
            h->line_no = int16_t(line_no);
            store_state(h, s);
            rotate_buffers(h);
            return int16_t(line_no);
        }
        if (s.pass == 0) {
            s.pass = 1;
            h->line_no = 0;
            store_state(h, s);
            rotate_buffers(h);
            return 0;
        }
        h->line_no = int16_t(line_no);
        store_state(h, s);
        rotate_buffers(h);
        pic2_errno = 0;
        Coder<true> k(h, s);
        k.flush();
        store_state(h, k.finish());
        return -2;
    } catch (const ErrorExit&) {
        return -1;
    }
}

}  // namespace

// Codes the colour of the change pixel at x of the line being coded, with the
// coder state stored in the handle; the line function runs the same code with
// its state in locals. Returns 0, or -1 on a failed write.
int32_t p2ss_write_pixel15(Pic2File* h, int32_t x) {
    return write_pixel<15>(h, x);
}
int32_t p2ss_write_pixel24(Pic2File* h, int32_t x) {
    return write_pixel<24>(h, x);
}

int16_t p2ss_begin_write(Pic2File* h, int32_t** line_buf) {
    h->line_no = 0;
    if (!install_depth(h, {write_line<15>, p2ss_write_pixel15},
                       {write_line<24>, p2ss_write_pixel24}))
        return -1;
    EncoderState s{};
    s.pass = 0;
    s.hit_ctx = kMissCtx;
    if (line_buf) *line_buf = h->wide_buf[2] + kMargin;
    store_state(h, s);
    return seek_to_write_data(h);
}
