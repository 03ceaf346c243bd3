// P2SF decoder.
#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/codec_common.h"
#include "codecs/p2sf.h"
#include "pic2lib/pic2_codec.h"

namespace {

using namespace p2sf;

// Run codes that fit in 8 bits, by the stream's next byte.
struct GammaEntry {
    uint8_t len;  // 0: the code is longer than 8 bits
    uint8_t value;
};
constexpr std::array<GammaEntry, 256> make_gamma_table() {
    std::array<GammaEntry, 256> t{};
    for (int b = 0; b < 256; ++b) {
        int k = 0;
        while (k < 8 && (b >> (7 - k) & 1)) ++k;
        if (2 * k + 1 > 8) continue;
        const int low = (b >> (7 - 2 * k)) & ((1 << k) - 1);
        t[b] = GammaEntry{uint8_t(2 * k + 1), uint8_t(low + (1 << k) - 1)};
    }
    return t;
}
constexpr auto kGammaByTopByte = make_gamma_table();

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

// Input side: bits are taken from io_buf into a 64-bit accumulator, several
// bytes at a time. The file is read only when a bit is needed that neither
// the accumulator nor io_buf holds, so a stream that ends at the end of the
// file decodes in full.
//
// The rare paths take and return the whole source by value, so that the
// line loop never hands out its address and keeps it in registers.
struct BitSource;
BitSource ensure_slow(BitSource s, int n);
struct GammaRead;
GammaRead gamma_slow(BitSource s);

struct BitSource {
    Pic2File* h;
    const uint8_t* ptr;
    int32_t count;
    int32_t nbits;
    uint64_t acc;  // left-aligned; below the nbits valid bits lie zeros or the next stream bits

    // Tops the accumulator up from io_buf, without touching the file.
    [[gnu::always_inline]] void fill_from_buffer() {
        if (count >= 8) {
            uint64_t v = 0;
            for (int i = 0; i < 8; ++i) v = v << 8 | ptr[i];
            acc |= v >> nbits;
            const int take = (64 - nbits) >> 3;
            ptr += take;
            count -= take;
            nbits += 8 * take;
            return;
        }
        while (nbits <= 56 && count > 0) {
            acc |= uint64_t(*ptr++) << (56 - nbits);
            nbits += 8;
            --count;
        }
    }

    // Tops the accumulator up whatever it holds, without a branch on nbits
    // while io_buf has eight bytes: whole bytes go in as far as they fit,
    // the next stream bits below them.
    [[gnu::always_inline]] void top_up() {
        if (count < 8) [[unlikely]] {
            fill_from_buffer();
            return;
        }
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | ptr[i];
        acc |= (v >> (nbits & 63)) & (0 - uint64_t(nbits < 64));
        const int take = (64 - nbits) >> 3;
        ptr += take;
        count -= take;
        nbits += 8 * take;
    }

    [[gnu::always_inline]] void ensure(int n) {
        if (nbits >= n) [[likely]]
            return;
        *this = ensure_slow(*this, n);
    }

    uint32_t peek(int n) const { return uint32_t(acc >> (64 - n)); }
    void skip(int n) {
        acc <<= n;
        nbits -= n;
    }

    // The next n (1..32) bits, most significant first.
    [[gnu::always_inline]] uint32_t get(int n) {
        ensure(n);
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }

    [[gnu::always_inline]] inline uint32_t gamma();
};

struct GammaRead {
    BitSource s;
    uint32_t value;
};

[[gnu::noinline]] BitSource ensure_slow(BitSource s, int n) {
    s.fill_from_buffer();
    while (s.nbits < n) {
        s.count = read_io_buf(s.h);
        s.ptr = s.h->io_buf;
        s.fill_from_buffer();
    }
    return s;
}

[[gnu::noinline]] GammaRead gamma_slow(BitSource s) {
    int k = 0;
    for (;;) {
        s.ensure(1);
        int lead = std::countl_zero(~s.acc);
        if (lead > s.nbits) lead = s.nbits;
        // The writer never makes a code of more than 31 ones; a longer one is
        // a damaged stream, refused rather than read as a huge run.
        if (k + lead > 31) {
            pic2_set_error(s.h, PIC2_EFORMAT);
            throw ErrorExit{};
        }
        k += lead;
        if (lead < s.nbits) {
            s.skip(lead + 1);
            break;
        }
        s.skip(lead);
    }
    if (k == 0) return {s, 0};
    const uint32_t low = s.get(k);
    return {s, low + ((1u << k) - 1)};
}

inline uint32_t BitSource::gamma() {
    if (nbits < 16) fill_from_buffer();
    if (nbits >= 8) {
        const GammaEntry& g = kGammaByTopByte[acc >> 56];
        if (g.len != 0) {
            skip(g.len);
            return g.value;
        }
        // Codes of up to 31 bits that the accumulator holds whole.
        const int k = std::countl_zero(~acc);
        if (k <= 15 && 2 * k + 1 <= nbits) {
            const uint32_t code = uint32_t(acc >> (64 - (2 * k + 1)));
            skip(2 * k + 1);
            return (code & ((1u << k) - 1)) + ((1u << k) - 1);
        }
    }
    const GammaRead r = gamma_slow(*this);
    *this = r.s;
    return r.value;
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
constexpr Target target_of(const PropCode& pc) {
    return pc.len == 1 ? Target{2, 0} : Target{pc.offset, kMarked};
}

// Propagation codes by their first four bits.
struct TargetEntry {
    uint8_t len;
    int8_t offset;
    uint8_t mark;
    uint8_t unused = 0;  // four bytes load as one
};
constexpr std::array<TargetEntry, 16> make_target_table() {
    std::array<TargetEntry, 16> t{};
    for (int c = 0; c < 6; ++c) {
        const PropCode& pc = kProp[c];
        const Target g = target_of(pc);
        const int shift = 4 - pc.len;
        for (int rest = 0; rest < (1 << shift); ++rest)
            t[pc.bits << shift | rest] = TargetEntry{pc.len, g.offset, g.mark, 0};
    }
    return t;
}
constexpr auto kTargetByTopBits = make_target_table();

// What follows a change pixel's colour code: its propagation code and the
// next run code, read together when both fit in the next kPairBits bits.
// Runs from such short codes are never the escape.
inline constexpr int kPairBits = 11;
struct PairEntry {
    uint8_t len;  // both codes; 0: they do not fit
    int8_t offset;
    uint8_t mark;
    uint8_t run;
};
constexpr std::array<PairEntry, 1 << kPairBits> make_pair_table() {
    std::array<PairEntry, 1 << kPairBits> t{};
    for (int c = 0; c < 6; ++c) {
        const PropCode& pc = kProp[c];
        const Target g = target_of(pc);
        for (int k = 0; pc.len + 2 * k + 1 <= kPairBits; ++k) {
            const int len = pc.len + 2 * k + 1;
            for (int low = 0; low < (1 << k); ++low) {
                // prop bits, k ones, a zero, the k low bits of the value
                const int code = ((pc.bits << k | ((1 << k) - 1)) << (k + 1)) | low;
                const int shift = kPairBits - len;
                for (int rest = 0; rest < (1 << shift); ++rest)
                    t[code << shift | rest] =
                        PairEntry{uint8_t(len), g.offset, g.mark, uint8_t(low + (1 << k) - 1)};
            }
        }
    }
    return t;
}
constexpr auto kPairByTopBits = make_pair_table();

// While an escape is in force the run stands at this: every unmarked pixel
// repeats, and no line or block is long enough to use it up before the
// escape's last marked pixel reads the next run code.
inline constexpr int64_t kEscapeRun = int64_t(1) << 62;

// The bit source of the line loop: the end of io_buf instead of a count,
// and no handle, so that fewer registers carry it.
struct LoopBits {
    const uint8_t* ptr;
    const uint8_t* end;
    int32_t nbits;
    uint64_t acc;

    // Holds at most 63 bits, so that a top-up needs no case for a full
    // accumulator: a full one gives its last byte back to io_buf, from
    // which it came.
    static LoopBits from(const BitSource& in) {
        if (in.nbits == 64) return LoopBits{in.ptr - 1, in.ptr + in.count, 56, in.acc};
        return LoopBits{in.ptr, in.ptr + in.count, in.nbits, in.acc};
    }

    bool has8() const { return end - ptr >= 8; }
    // With eight bytes in io_buf: whole bytes go in as far as they fit in 63
    // bits, the next stream bits below them; the accumulator then holds 56
    // bits or more.
    [[gnu::always_inline]] void top_up() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | ptr[i];
        acc |= v >> nbits;
        const int take = (63 - nbits) >> 3;
        ptr += take;
        nbits += 8 * take;
    }
    [[gnu::always_inline]] void top_up_if_below(int n) {
        if (nbits < n) [[unlikely]]
            top_up();
    }
    uint32_t peek(int n) const { return uint32_t(acc >> (64 - n)); }
    void skip(int n) {
        acc <<= n;
        nbits -= n;
    }
};

template <int Depth>
struct Decoder {
    BitSource in;
    int64_t run;
    int32_t escape_left;
    Pic2File* h;
    Cache cache;

    static constexpr int kRaw = Depth == 15 ? 15 : 24;

    void read_run() { set_run(in.gamma()); }
    void set_run(uint32_t v) {
        if (v == kEscape) {
            escape_left = int32_t(kEscape);
            run = kEscapeRun;
        } else {
            run = v > kEscape ? int64_t(v) - 1 : int64_t(v);
        }
    }

    // Reads a propagation code for x and marks its target on the next line,
    // near the end of io_buf or of the data. Targets lie within x - 2 .. x + 2,
    // inside the rows' margins.
    [[gnu::noinline]] void read_target(uint32_t* next_px, uint8_t* next_mark, int32_t x,
                                       uint32_t c) {
        in.fill_from_buffer();
        if (in.nbits >= 4) {
            const TargetEntry e = kTargetByTopBits[in.peek(4)];
            in.skip(e.len);
            next_px[x + e.offset] = c;
            next_mark[x + e.offset] = e.mark;
            return;
        }
        // Near the end of the data: take only the bits the code needs.
        if (in.get(1) == 0) return;
        int32_t t;
        if (in.get(1) == 1)
            t = x;
        else if (in.get(1) == 1)
            t = in.get(1) ? x - 1 : x - 2;
        else
            t = in.get(1) ? x + 1 : x + 2;
        next_px[t] = c;
        next_mark[t] = kMarked;
    }

    // Colour of a change pixel whose pixel before has the value p.
    uint32_t colour(uint32_t p) {
        const uint32_t k = key_of<Depth>(p);
        in.ensure(1);
        if (in.peek(1)) {
            const uint32_t i = in.get(7) & 63;
            return cache.slot(k, cache.head(k) + i);
        }
        const uint32_t raw = in.get(1 + kRaw);
        const uint32_t c = Depth == 15 ? raw << 1 : raw;
        cache.put(k, c);
        return c;
    }

    // A change pixel near the end of io_buf or of the data: its colour,
    // propagation and run codes.
    [[gnu::noinline]] uint32_t change_pixel(uint32_t* px, uint32_t* next_px, uint8_t* next_mark,
                                            int32_t x, uint32_t p) {
        p = colour(p);
        px[x] = p;
        read_target(next_px, next_mark, x, p);
        read_run();
        return p;
    }

    [[gnu::noinline]] void run_code() { read_run(); }

    // Decodes one line into px; marks and carried colours of the next line go
    // into next_px and next_mark. p is the value of the pixel before the line.
    //
    // The loop keeps the bit source and the counters in locals whose address
    // never leaves it, so that they stay in registers; the rare paths (the
    // ends of io_buf, long run codes, the end of an escape) go through the
    // members above, with the locals stored before and loaded after.
    [[gnu::noinline]] void decode_line(uint32_t* px, const uint8_t* mark, uint32_t* next_px,
                                       uint8_t* next_mark, int32_t width, uint32_t p) {
        LoopBits s = LoopBits::from(in);
        int64_t r = run;
        Cache c = cache;
        auto out = [&] {
            in.ptr = s.ptr;
            in.count = int32_t(s.end - s.ptr);
            in.nbits = s.nbits;
            in.acc = s.acc;
            run = r;
        };
        auto back = [&] {
            s = LoopBits::from(in);
            r = run;
        };
        // 64-bit positions index the rows without a sign extension.
        int64_t x = 0;
        const int64_t w = width;
        while (x < w) {
            if (mark[x] != 0) {
                p = px[x];
                if (s.nbits >= 4 || s.has8()) [[likely]] {
                    s.top_up_if_below(4);
                    const TargetEntry* e = &kTargetByTopBits[s.peek(4)];
                    s.skip(e->len);
                    next_px[x + e->offset] = p;
                    next_mark[x + e->offset] = e->mark;
                } else {
                    out();
                    read_target(next_px, next_mark, int32_t(x), p);
                    back();
                }
                ++x;
                if (escape_left > 0) [[unlikely]] {
                    if (--escape_left == 0) {
                        out();
                        run_code();
                        back();
                    }
                }
                continue;
            }
            if (r > 0) {
#if defined(__SSE2__)
                if (x + 8 <= w + kMargin) {
                    // Eight cells at once: every unmarked one takes p, which
                    // is right up to the run's end and the next mark, and is
                    // written over later beyond them; marked cells keep
                    // their carried colours. No branch waits for the run.
                    uint64_t marks8;
                    std::memcpy(&marks8, mark + x, 8);
                    // Marks are 0 or 255: widened, they are the cells to keep.
                    const __m128i m8 = _mm_cvtsi64_si128(int64_t(marks8));
                    const __m128i m16 = _mm_unpacklo_epi8(m8, m8);
                    const __m128i lo = _mm_unpacklo_epi16(m16, m16);
                    const __m128i hi = _mm_unpackhi_epi16(m16, m16);
                    const __m128i pv = _mm_set1_epi32(int32_t(p));
                    __m128i* const at = reinterpret_cast<__m128i*>(px + x);
                    const __m128i old0 = _mm_loadu_si128(at), old1 = _mm_loadu_si128(at + 1);
                    _mm_storeu_si128(
                        at, _mm_or_si128(_mm_and_si128(lo, old0), _mm_andnot_si128(lo, pv)));
                    _mm_storeu_si128(
                        at + 1, _mm_or_si128(_mm_and_si128(hi, old1), _mm_andnot_si128(hi, pv)));
                    // Cells before the first mark, 8 when none: without a branch.
                    const int64_t unmarked =
                        (std::countr_zero(marks8 | uint64_t(1) << 63) + int(marks8 == 0)) >> 3;
                    const int64_t n = std::min(std::min(unmarked, w - x), r);
                    x += n;
                    r -= n;
                    continue;
                }
#endif
                const int64_t stop = std::min(w, x + r);
                const int64_t start = x;
                while (x < stop && mark[x] == 0) px[x++] = p;
                r -= x - start;
                continue;
            }
            // A change pixel. With eight bytes in io_buf the accumulator
            // takes at least 56 bits: its colour code, propagation code and
            // a short run code, read here without a check between them.
            if (!s.has8()) [[unlikely]] {
                out();
                p = change_pixel(px, next_px, next_mark, int32_t(x), p);
                back();
                ++x;
                continue;
            }
            s.top_up();
            const uint32_t k = key_of<Depth>(p);
            const uint64_t a = s.acc;
            // Each side skips its colour code and, when they fit, the two
            // codes after it (a length of 0 otherwise), by a constant shift.
            const PairEntry* e;
            if (a >> 63) {
                constexpr int kLen = 7;
                p = c.slot(k, c.raw_head(k) + uint32_t(a >> (64 - kLen)));
                e = &kPairByTopBits[(a << kLen) >> (64 - kPairBits)];
                s.skip(kLen + e->len);
            } else {
                constexpr int kLen = 1 + kRaw;
                const uint32_t raw = uint32_t(a >> (64 - kLen)) & ((1u << kRaw) - 1);
                p = Depth == 15 ? raw << 1 : raw;
                c.put(k, p);
                e = &kPairByTopBits[(a << kLen) >> (64 - kPairBits)];
                s.skip(kLen + e->len);
            }
            px[x] = p;
            if (e->len != 0) [[likely]] {
                next_px[x + e->offset] = p;
                next_mark[x + e->offset] = e->mark;
                r = e->run;
            } else {
                const TargetEntry te = kTargetByTopBits[s.peek(4)];
                s.skip(te.len);
                next_px[x + te.offset] = p;
                next_mark[x + te.offset] = te.mark;
                // A longer run code that the accumulator holds whole.
                const int n = std::countl_zero(~s.acc);
                if (n <= 15 && 2 * n + 1 <= s.nbits) {
                    const uint32_t code = uint32_t(s.acc >> (64 - (2 * n + 1)));
                    s.skip(2 * n + 1);
                    const uint32_t v = (code & ((1u << n) - 1)) + ((1u << n) - 1);
                    if (v == kEscape) {
                        escape_left = int32_t(kEscape);
                        r = kEscapeRun;
                    } else {
                        r = v > kEscape ? int64_t(v) - 1 : int64_t(v);
                    }
                } else {
                    out();
                    run_code();
                    back();
                }
            }
            ++x;
        }
        out();
    }
};

template <int Depth>
Decoder<Depth> load_decoder(Pic2File* h) {
    const ReaderState s = load_state<ReaderState>(h);
    return Decoder<Depth>{BitSource{h, s.io_ptr, s.io_count, s.nbits, s.acc}, s.run_count,
                          s.escape_left, h, Cache(h)};
}

template <int Depth>
void store_decoder(Pic2File* h, const Decoder<Depth>& d) {
    store_state(h, ReaderState{d.in.ptr, d.in.count, d.in.nbits, d.in.acc, d.run, d.escape_left});
}

// The line function of a depth, installed as line_fn.
template <int Depth>
int16_t read_line(Pic2File* h, int32_t** line_buf) {
    const int32_t width = block_width(h);
    const int32_t height = h->block->height;
    const int32_t line_no = h->line_no;
    if (line_no > height - 1) return -2;

    Decoder<Depth> d = load_decoder<Depth>(h);
    uint32_t* const px = reinterpret_cast<uint32_t*>(h->wide_buf[1]) + kMargin;
    uint32_t* const next_px = reinterpret_cast<uint32_t*>(h->wide_buf[2]) + kMargin;
    uint8_t* const mark = h->narrow_buf[0] + kMargin;
    uint8_t* const next_mark = h->narrow_buf[1] + kMargin;
    try {
        uint32_t p = 0;
        if (line_no == 0) {
            d.escape_left = 0;
            d.read_run();
        } else {
            p = uint32_t(h->wide_buf[0][kMargin + width - 1]);
        }
        std::memset(next_mark, 0, size_t(width));
        d.decode_line(px, mark, next_px, next_mark, width, p);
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
    Decoder<Depth> d = load_decoder<Depth>(h);
    uint32_t c;
    try {
        c = d.colour(uint32_t(before));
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
    if (!install_depth(h, {read_line<15>, p2sf_read_pixel15}, {read_line<24>, p2sf_read_pixel24}))
        return -1;
    pic2_seek(h, h->block_pos + PIC2_BLOCK_HEADER_SIZE, 0);
    clear_colour_cache(h);
    std::memset(h->narrow_buf[0], 0, row_cells(h));
    std::memset(h->narrow_buf[1], 0, row_cells(h));
    store_state(h, ReaderState{h->io_buf, 0, 0, 0, 0, 0});
    return 0;
}
