// P2SF decoder. The plain model of the stream is tests/reference/p2sf_ref.py
// (its decode); the speed figures are in the README's Benchmarks section.
//
// Each code has one reader below: read_run (a run code with its escape
// rule), read_colour (a colour code) and read_target (a propagation code).
// The line loop and the careful paths near the end of io_buf call the same
// readers; the fused tables are built by running them over every bit
// pattern.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/codec_common.h"
#include "codecs/p2sf.h"
#include "pic2lib/pic2_codec.h"

namespace {

using namespace p2sf;

// Refills io_buf from the file; returns the number of bytes now in it.
// Kept out of line and away from the reader's state, so that the state
// stays in registers on the fast paths.
[[gnu::noinline]] int32_t read_io_buf(Pic2File* h) {
    const int32_t got = pic2_read_some(h, h->io_buf, kPic2IoBufSize);
    if (got < 0) throw ErrorExit{};  // the read's own error stays
    if (got == 0) {
        pic2_set_error(h, PIC2_ESHORT);
        throw ErrorExit{};
    }
    return got;
}

// The stream's bits: taken from io_buf into a 64-bit accumulator, several
// bytes at a time. The file is read only when a bit is needed that neither
// the accumulator nor io_buf holds, so a stream that ends at the end of the
// file decodes in full. The accumulator holds at most 63 bits, so that a
// top-up needs no case for a full one.
struct Bits {
    // No two fields of one type stand side by side: GCC would merge their
    // copies into vector moves, and keep them in a vector register.
    const uint8_t* ptr;
    int32_t nbits;
    uint64_t acc;   // left-aligned; below the nbits valid bits lie zeros or the next stream bits
    int32_t count;  // bytes left in io_buf
    Pic2File* h;

    bool has8() const { return count >= 8; }

    // With eight bytes in io_buf: whole bytes go in as far as they fit in 63
    // bits, the next stream bits below them; the accumulator then holds 56
    // bits or more.
    [[gnu::always_inline]] void top_up() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | ptr[i];
        acc |= v >> nbits;
        const int take = (63 - nbits) >> 3;
        ptr += take;
        count -= take;
        nbits += 8 * take;
        if (nbits < 56) __builtin_unreachable();  // lets the checks of need() go
    }
    // Tops up from io_buf, without touching the file.
    void fill_from_buffer() {
        if (has8()) {
            top_up();
            return;
        }
        while (nbits <= 55 && count > 0) {
            acc |= uint64_t(*ptr++) << (56 - nbits);
            nbits += 8;
            --count;
        }
    }

    // Makes n bits (n <= 32) ready, reading the file if need be.
    [[gnu::always_inline]] void need(int n) {
        if (nbits < n) [[unlikely]]
            *this = refilled(*this, n);
    }
    // Whether n bits are ready once io_buf has given what it holds.
    [[gnu::always_inline]] bool ready(int n) {
        if (nbits >= n) [[likely]]
            return true;
        *this = from_buffer(*this);
        return nbits >= n;
    }
    // The rare paths take and return the whole source by value, so that
    // the line loop never hands out its address and keeps it in registers.
    [[gnu::noinline]] static Bits refilled(Bits s, int n) {
        s.fill_from_buffer();
        while (s.nbits < n) {
            s.count = read_io_buf(s.h);
            s.ptr = s.h->io_buf;
            s.fill_from_buffer();
        }
        return s;
    }
    [[gnu::noinline]] static Bits from_buffer(Bits s) {
        s.fill_from_buffer();
        return s;
    }

    uint32_t peek(int n) const { return uint32_t(acc >> (64 - n)); }
    void skip(int n) {
        acc <<= n;
        nbits -= n;
    }
    // The next n (1..32) bits, most significant first.
    [[gnu::always_inline]] uint32_t get(int n) {
        need(n);
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // The 1 bits before the next 0, which is taken too. The writer never
    // makes more than 31; more are a damaged stream, refused rather than
    // read as a huge run.
    [[gnu::always_inline]] int ones() {
        int k = 0;
        for (;;) {
            need(1);
            const int lead = std::min(std::countl_zero(~acc), int(nbits));
            if (k + lead > 31) [[unlikely]]
                damaged(h);
            k += lead;
            if (lead < nbits) {
                skip(lead + 1);
                return k;
            }
            skip(lead);
        }
    }
    [[gnu::noinline, noreturn]] static void damaged(Pic2File* h) {
        pic2_set_error(h, PIC2_EFORMAT);
        throw ErrorExit{};
    }
};

// A fixed bit pattern as a bit source, for building the tables: reading
// past its end sets `over`.
struct Pattern {
    uint32_t bits;
    int len;
    int used = 0;
    bool over = false;

    constexpr uint32_t get(int n) {
        if (used + n > len) {
            over = true;
            used = len;
            return 0;
        }
        used += n;
        return (bits >> (len - used)) & ((1u << n) - 1);
    }
    constexpr int ones() {
        int k = 0;
        while (!over && get(1) == 1) ++k;
        return k;
    }
};

// --- The codes ---

// A run code: the Elias gamma code of v + 1, k ones, a zero and the k low
// bits of v + 1.
template <class Source>
[[gnu::always_inline]] constexpr uint32_t read_gamma(Source& s) {
    const int k = s.ones();
    return k == 0 ? 0 : s.get(k) + ((1u << k) - 1);
}

// While an escape is in force the run stands at this: every unmarked pixel
// repeats, and no line or block is long enough to use it up before the
// escape's last marked pixel reads the next run code.
inline constexpr int64_t kEscapeRun = int64_t(1) << 62;

// What a run code's value means: v of 1023 is the escape over the next 1023
// marked pixels; from 1024 on a run is written as its length plus 1.
struct Run {
    int64_t run;  // repeating pixels still to come
    int32_t escape_left;
};
inline void set_run(Run& r, uint32_t v) {
    if (v == kEscape) {
        r.escape_left = int32_t(kEscape);
        r.run = kEscapeRun;
    } else {
        r.run = v > kEscape ? int64_t(v) - 1 : int64_t(v);
    }
}
template <class Source>
[[gnu::always_inline]] inline void read_run(Source& s, Run& r) {
    set_run(r, read_gamma(s));
}

// A propagation code: the choice 0 (not carried) to 5 whose bits p2sf.h's
// kProp lists: 0, 11, 1011, 1001, 1010, 1000.
template <class Source>
[[gnu::always_inline]] constexpr int read_choice(Source& s) {
    if (s.get(1) == 0) return 0;
    if (s.get(1) == 1) return 1;
    if (s.get(1) == 1) return s.get(1) ? 2 : 4;
    return s.get(1) ? 3 : 5;
}

// Where a propagation code sends its colour: x + offset, with mark. A
// colour that is not carried goes to x + 2 unmarked: no pixel before x has
// a target beyond x + 1, so the cell is still clear, and a later target
// there writes over it. Storing it costs less than the branch that would
// skip the store.
struct Target {
    int8_t offset;
    uint8_t mark;
};
constexpr Target target_of(int choice) {
    return choice == 0 ? Target{2, 0} : Target{kProp[size_t(choice)].offset, kMarked};
}

// The next line's rows, where propagation codes put their colours.
struct NextLine {
    uint32_t* px;
    uint8_t* mark;
    void carry(int64_t x, Target t, uint32_t c) const {
        px[x + t.offset] = c;
        mark[x + t.offset] = t.mark;
    }
};

// Propagation codes by their first four bits.
struct TargetEntry {
    uint8_t len;
    Target target;
    uint8_t unused = 0;  // four bytes load as one
};
constexpr std::array<TargetEntry, 16> make_target_table() {
    std::array<TargetEntry, 16> t{};
    for (uint32_t b = 0; b < 16; ++b) {
        Pattern s{b, 4};
        const int choice = read_choice(s);
        t[b] = TargetEntry{uint8_t(s.used), target_of(choice)};
    }
    return t;
}
constexpr auto kTargetByTopBits = make_target_table();

// Reads the propagation code of the pixel at x with colour c: from the
// table while io_buf holds its four bits, else bit by bit, taking only the
// bits the code needs near the end of the data. Targets lie within x - 2 ..
// x + 2, inside the rows' margins.
[[gnu::always_inline]] inline void read_target(Bits& s, NextLine next, int64_t x, uint32_t c) {
    if (s.ready(4)) [[likely]] {
        const TargetEntry& e = kTargetByTopBits[s.peek(4)];
        s.skip(e.len);
        next.carry(x, e.target, c);
    } else {
        next.carry(x, target_of(read_choice(s)), c);
    }
}

// What follows a change pixel's colour code: its propagation code and the
// next run code, read together when both fit in the next kPairBits bits.
// Runs from such short codes are never the escape.
inline constexpr int kPairBits = 11;
struct PairEntry {
    uint8_t len;  // both codes; 0: they do not fit
    Target target;
    uint8_t run;
};
constexpr std::array<PairEntry, 1 << kPairBits> make_pair_table() {
    std::array<PairEntry, 1 << kPairBits> t{};
    for (uint32_t b = 0; b < t.size(); ++b) {
        Pattern s{b, kPairBits};
        const int choice = read_choice(s);
        const uint32_t v = read_gamma(s);
        if (!s.over && v < kEscape)
            t[b] = PairEntry{uint8_t(s.used), target_of(choice), uint8_t(v)};
    }
    return t;
}
constexpr auto kPairByTopBits = make_pair_table();

// A colour code, for a change pixel whose pixel before has the value p: a 1
// and the index of a ring entry in 6 bits, or a 0 and the raw colour, which
// goes into the ring.
template <int Depth, class Source>
[[gnu::always_inline]] inline uint32_t read_colour(Source& s, Cache& cache, uint32_t p) {
    constexpr int kRaw = Depth == 15 ? 15 : 24;
    const uint32_t k = key_of<Depth>(p);
    s.need(1);
    if (s.peek(1)) {
        // The head as stored: the slot index is reduced anyway.
        return cache.slot(k, cache.raw_head(k) + (s.get(7) & 63));
    }
    const uint32_t raw = s.get(1 + kRaw) & ((1u << kRaw) - 1);
    const uint32_t c = Depth == 15 ? raw << 1 : raw;
    cache.put(k, c);
    return c;
}

// --- Speed helpers ---

#if defined(__SSE2__)
// Fills the run from x on with p, eight cells at once: every unmarked one
// takes p, which is right up to the run's end and the next mark and is
// written over later beyond them; marked cells keep their carried colours.
// No branch waits for the run. Returns the cells before the first mark (8
// when none). Measured (glimcon_bench, six paired rounds, 2026-12-20): P2SF
// decode 2% faster at depth 15 and no faster at depth 24 on the CG-like
// pictures, 4 and 3% on the whole corpus, whose flat pictures have long
// runs.
[[gnu::always_inline]] inline int64_t fill_run8(uint32_t* px, const uint8_t* mark, uint32_t p) {
    uint64_t marks8;
    std::memcpy(&marks8, mark, 8);
    // Marks are 0 or 255: widened, they are the cells to keep.
    const __m128i m8 = _mm_cvtsi64_si128(int64_t(marks8));
    const __m128i m16 = _mm_unpacklo_epi8(m8, m8);
    const __m128i lo = _mm_unpacklo_epi16(m16, m16);
    const __m128i hi = _mm_unpackhi_epi16(m16, m16);
    const __m128i pv = _mm_set1_epi32(int32_t(p));
    __m128i* const at = reinterpret_cast<__m128i*>(px);
    const __m128i old0 = _mm_loadu_si128(at), old1 = _mm_loadu_si128(at + 1);
    _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(lo, old0), _mm_andnot_si128(lo, pv)));
    _mm_storeu_si128(at + 1, _mm_or_si128(_mm_and_si128(hi, old1), _mm_andnot_si128(hi, pv)));
    // Without a branch.
    return (std::countr_zero(marks8 | uint64_t(1) << 63) + int(marks8 == 0)) >> 3;
}
#endif

// Repeats p over the unmarked cells from x on, up to the end of the run, of
// the line or the next mark; returns the new x.
[[gnu::always_inline]] inline int64_t repeat(uint32_t* px, const uint8_t* mark, int64_t x,
                                             int64_t w, int64_t& run, uint32_t p) {
#if defined(__SSE2__)
    if (x + 8 <= w + kMargin) {
        const int64_t n = std::min(std::min(fill_run8(px + x, mark + x, p), w - x), run);
        run -= n;
        return x + n;
    }
#endif
    const int64_t stop = std::min(w, x + run);
    const int64_t start = x;
    while (x < stop && mark[x] == 0) px[x++] = p;
    run -= x - start;
    return x;
}

// --- Lines ---

// A change pixel at x, whose pixel before has the value p: its colour,
// propagation and run codes. With eight bytes in io_buf the accumulator
// takes at least 56 bits, enough for the colour code and the two codes after
// it when they are short: those come from the fused table.
template <int Depth>
[[gnu::always_inline]] inline uint32_t change_pixel(Bits& s, Run& r, Cache& cache, uint32_t* px,
                                                    NextLine next, int64_t x, uint32_t p) {
    if (!s.has8()) [[unlikely]] {
        p = read_colour<Depth>(s, cache, p);
        px[x] = p;
        read_target(s, next, x, p);
        read_run(s, r);
        return p;
    }
    s.top_up();
    p = read_colour<Depth>(s, cache, p);
    px[x] = p;
    const PairEntry& e = kPairByTopBits[s.peek(kPairBits)];
    if (e.len != 0) [[likely]] {
        s.skip(e.len);
        next.carry(x, e.target, p);
        r.run = e.run;
    } else {
        read_target(s, next, x, p);
        read_run(s, r);
    }
    return p;
}

// The decoder's state between the line calls' loops.
struct Decoder {
    Bits in;
    Run run;
    Cache cache;
};

// Decodes one line into px; marks and carried colours of the next line go
// into next. p is the value of the pixel before the line.
template <int Depth>
[[gnu::always_inline]] inline void decode_line_body(Decoder& d, uint32_t* px, const uint8_t* mark,
                                                    NextLine next, int32_t width, uint32_t p) {
    // The state in locals whose address never leaves the loop, so that they
    // stay in registers.
    Bits s = d.in;
    Run r = d.run;
    Cache cache = d.cache;
    // 64-bit positions index the rows without a sign extension.
    int64_t x = 0;
    const int64_t w = width;
    while (x < w) {
        if (mark[x] != 0) {
            p = px[x];
            read_target(s, next, x, p);
            ++x;
            if (r.escape_left > 0) [[unlikely]] {
                if (--r.escape_left == 0) read_run(s, r);
            }
        } else if (r.run > 0) {
            x = repeat(px, mark, x, w, r.run, p);
        } else {
            p = change_pixel<Depth>(s, r, cache, px, next, x, p);
            ++x;
        }
    }
    d.in = s;
    d.run = r;
}

// The line loop comes twice: for any x86-64, and with lzcnt and the BMI2
// shifts, which shift by a count in any register and leave the moves into
// cl out. Measured by callgrind (2026-12-20): 2% fewer instructions at
// depth 15 and 4% at depth 24 on HILLS, 6% on the 24-bit astronaut photo.
template <int Depth>
[[gnu::noinline]] void decode_line_portable(Decoder& d, uint32_t* px, const uint8_t* mark,
                                            NextLine next, int32_t width, uint32_t p) {
    decode_line_body<Depth>(d, px, mark, next, width, p);
}
#if defined(__x86_64__) && defined(__GNUC__)
template <int Depth>
[[gnu::noinline, gnu::target("lzcnt,bmi2")]] void decode_line_wide(Decoder& d, uint32_t* px,
                                                                   const uint8_t* mark,
                                                                   NextLine next, int32_t width,
                                                                   uint32_t p) {
    decode_line_body<Depth>(d, px, mark, next, width, p);
}
#endif

Decoder load_decoder(Pic2File* h) {
    const ReaderState s = load_state<ReaderState>(h);
    return Decoder{Bits{s.io_ptr, s.nbits, s.acc, s.io_count, h}, Run{s.run_count, s.escape_left},
                   Cache(h)};
}

void store_decoder(Pic2File* h, const Decoder& d) {
    store_state(
        h, ReaderState{d.in.ptr, d.in.count, d.in.nbits, d.in.acc, d.run.run, d.run.escape_left});
}

// The line function of a depth and instruction set, installed as line_fn.
template <int Depth, bool Wide>
int16_t read_line(Pic2File* h, int32_t** line_buf) {
    const int32_t width = block_width(h);
    const int32_t height = h->block->height;
    const int32_t line_no = h->line_no;
    if (line_no > height - 1) return -2;

    Decoder d = load_decoder(h);
    uint32_t* const px = reinterpret_cast<uint32_t*>(h->wide_buf[1]) + kMargin;
    uint32_t* const next_px = reinterpret_cast<uint32_t*>(h->wide_buf[2]) + kMargin;
    uint8_t* const mark = h->narrow_buf[0] + kMargin;
    uint8_t* const next_mark = h->narrow_buf[1] + kMargin;
    try {
        uint32_t p = 0;
        if (line_no == 0) {
            d.run.escape_left = 0;
            read_run(d.in, d.run);
        } else {
            p = uint32_t(h->wide_buf[0][kMargin + width - 1]);
        }
        std::memset(next_mark, 0, size_t(width));
        const NextLine next{next_px, next_mark};
#if defined(__x86_64__) && defined(__GNUC__)
        if constexpr (Wide)
            decode_line_wide<Depth>(d, px, mark, next, width, p);
        else
#endif
            decode_line_portable<Depth>(d, px, mark, next, width, p);
    } catch (const ErrorExit&) {
        return -1;
    }
    store_decoder(h, d);
    if (line_buf) *line_buf = h->wide_buf[1] + kMargin;
    h->line_no = int16_t(line_no + 1);
    advance_lines(h);
    return int16_t(line_no);
}

template <int Depth>
int32_t read_pixel(Pic2File* h, int32_t before) {
    Decoder d = load_decoder(h);
    uint32_t c;
    try {
        c = read_colour<Depth>(d.in, d.cache, uint32_t(before));
    } catch (const ErrorExit&) {
        return -1;
    }
    store_decoder(h, d);
    return int32_t(c);
}

}  // namespace

int32_t p2sf_read_pixel15(Pic2File* h, int32_t before) {
    return read_pixel<15>(h, before);
}
int32_t p2sf_read_pixel24(Pic2File* h, int32_t before) {
    return read_pixel<24>(h, before);
}

int16_t p2sf_begin_read(Pic2File* h) {
    h->line_no = 0;
    const bool wide = use_wide_line_loops();
    if (!install_depth(h, {wide ? read_line<15, true> : read_line<15, false>, p2sf_read_pixel15},
                       {wide ? read_line<24, true> : read_line<24, false>, p2sf_read_pixel24}))
        return -1;
    pic2_seek(h, h->block_pos + PIC2_BLOCK_HEADER_SIZE, 0);
    clear_colour_cache(h);
    std::memset(h->narrow_buf[0], 0, row_cells(h));
    std::memset(h->narrow_buf[1], 0, row_cells(h));
    store_state(h, ReaderState{h->io_buf, 0, 0, 0, 0, 0});
    return 0;
}
