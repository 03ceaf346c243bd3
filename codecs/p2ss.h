// What the P2SS encoder (p2save.cpp) and decoder (p2load.cpp) share: the
// context numbers, the sub-range table, the number-code groups, folding, the
// component layout of each depth, and the coder states kept in codec_state.
// The plain model of both sides is tests/reference/p2ss_ref.py; the speed
// figures are in the README's Benchmarks section.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "codecs/codec_common.h"
#include "pic2lib/pic2_codec.h"

namespace p2ss {

using namespace pic2codec;

inline constexpr int kContexts = 128;
inline constexpr int kSubRanges = 128 * kContexts;  // 16,384 uint16 entries
inline constexpr int kHitCtx = 15;                  // cache flag after a hit
inline constexpr int kMissCtx = 16;                 // cache flag after a miss, and at start
inline constexpr int kIndexBase = 17;
inline constexpr int kFirstBase = 32;
inline constexpr int kSecondBase = 48;
inline constexpr int kThirdBase = 64;
inline constexpr int kPropagateBase = 80;  // + 6 * mark number
inline constexpr int kBucketSize = 32;     // colours per cache bucket
inline constexpr int kBuckets = 512;
static_assert(kBuckets * kBucketSize * 4 == kPic2Table64kSize && kBuckets * 2 <= kPic2Table1kSize);

// The third byte table: the encoder's statistics during its first pass, then
// its sub-range table; the decoder's sub-range factors.
inline uint8_t* statistics(const Pic2File* h) {
    return h->table_32k;
}
inline uint8_t* subranges(const Pic2File* h) {
    return h->table_32k;
}
static_assert(kSubRanges * 2 <= int(kPic2Table32kSize));

// The sub-range of context k for a range whose top byte is 128 + r: the
// share floor(p[k] * (128 + r) / 256) that a decision 0 takes, never 0, so
// both outcomes stay codable. Stored context by context (the 128 rows of
// one context side by side), so that a lookup is the range's top byte plus
// a per-context offset.
inline void build_subrange_table(const uint16_t (&prob)[kContexts], uint8_t* table) {
    for (uint32_t k = 0; k < kContexts; ++k)
        for (uint32_t r = 0; r < 128; ++r) {
            const uint32_t q = uint32_t(prob[k]) * (128 + r) / 256;
            store16(table, k * 128 + r, uint16_t(q == 0 ? 1 : q));
        }
}

// The same sub-ranges by one multiplication, for a coder that keeps its
// range in the top 16 bits of a 64-bit word: with the factor p[k] << 40, the
// product with the range's top byte holds p[k] * (range >> 8) / 256 in its
// top 16 bits and the fraction below them, which the mask drops. The table
// gives 1 where the product falls below 256, which happens for p of 0 and 1
// only; a factor of 2 gives exactly 1 for every top byte from 128 to 255.
// The factors of a block take 1 KiB, which stays in the L1 cache where the
// 32 KiB table competes with the colour cache.
inline constexpr uint64_t kTop16 = 0xFFFF'0000'0000'0000;
inline uint64_t subrange_factor(uint16_t p) {
    return uint64_t(p < 2 ? 2 : p) << 40;
}
inline void build_subrange_factors(const uint16_t (&prob)[kContexts], uint8_t* factors) {
    for (int k = 0; k < kContexts; ++k) {
        const uint64_t f = subrange_factor(prob[k]);
        std::memcpy(factors + 8 * k, &f, 8);
    }
}
// The sub-range of a range of 0x8000 << 48 to 0xFFFF << 48, in the same place.
inline uint64_t subrange_by_factor(uint64_t factor, uint64_t range) {
    return factor * (range >> 56) & kTop16;
}

// Where the sub-range of context ctx for a range of 0x8000 to 0xFFFF is.
inline uint32_t subrange_index(uint32_t range, int ctx) {
    return (range >> 8) + uint32_t(ctx - 1) * 128;
}

// Number code: value v lies in group g (0 to 8), the values 2^g - 1 to
// 2^(g+1) - 2; the prefix is g decisions 0 and (below group 8) a 1, the offset
// v - (2^g - 1) follows in g bits, least significant first.
inline int number_group(int v) {
    return std::bit_width(unsigned(v) + 1) - 1;
}
inline int number_group_start(int g) {
    return (1 << g) - 1;
}

// Component layout of a pixel value per depth: three components of Max + 1
// levels, coded first to third.
template <int Depth>
struct Layout;

template <>
struct Layout<15> {
    static constexpr int Max = 31;
    static constexpr int Half = 16;
    static int first(int32_t v) { return (v >> 11) & 31; }
    static int second(int32_t v) { return (v >> 6) & 31; }
    static int third(int32_t v) { return (v >> 1) & 31; }
    // The 16-bit word, bit 0 clear, sign-extended to 32 bits.
    static int32_t build(int a, int b, int c) {
        return int16_t(uint16_t(a << 11 | b << 6 | c << 1));
    }
    // Top 3 bits of each component: bits 15-13, 10-8 and 5-3.
    static uint32_t bucket(int32_t v) {
        const uint32_t u = uint32_t(v);
        return (u >> 13 & 7) << 6 | (u >> 8 & 7) << 3 | (u >> 3 & 7);
    }
};

template <>
struct Layout<24> {
    static constexpr int Max = 255;
    static constexpr int Half = 128;
    static int first(int32_t v) { return (v >> 16) & 255; }
    static int second(int32_t v) { return (v >> 8) & 255; }
    static int third(int32_t v) { return v & 255; }
    static int32_t build(int a, int b, int c) { return a << 16 | b << 8 | c; }
    // Bits 23-21, 15-13 and 7-5.
    static uint32_t bucket(int32_t v) {
        const uint32_t u = uint32_t(v);
        return (u >> 21 & 7) << 6 | (u >> 13 & 7) << 3 | (u >> 5 & 7);
    }
};

// Folding of a component v against its prediction p: p gives 0, then values
// alternate above and below p until one side of 0..Max runs out, and the rest
// of the other side follows in order of distance. The plain rule, as
// choices, is fold in tests/reference/p2ss_ref.py:
//   p >= Half: v > p gives 2 (v - p) - 1; v < 2 p - Max gives Max - v; else 2 (p - v)
//   p < Half:  v <= p gives 2 (p - v); v > 2 p gives v; else 2 (v - p) - 1
// Written with masks, as unfold below, because GCC branches on choices that
// the pictures make unpredictable.
template <int Max, int Half>
inline int fold(int v, int p) {
    static_assert((Max & (Max + 1)) == 0);
    const int x = p - v;
    const int near = (2 * x) ^ (x >> 31);  // 2 (p - v) up to p, 2 (v - p) - 1 above it
    const int high = -int(p >= Half);      // all ones or 0
    // Past the end of the other side the near symbol exceeds 2 (Max - p)
    // or 2 p, the limit that unfold uses too.
    const int limit = 2 * p + (high & (2 * Max - 4 * p));
    const int far = v ^ (high & Max);  // Max - v from Half on, else v
    return near ^ ((near ^ far) & -int(near > limit));
}

// Inverse of fold; the plain rule is unfold in tests/reference/p2ss_ref.py:
//   p >= Half and s > 2 (Max - p) gives Max - s; p < Half and s > 2 p gives s;
//   else odd s gives p + (s + 1) / 2 and even s gives p - s / 2.
// A damaged stream can give symbols above Max; the result is
// kept inside 0..Max so that it stays a component. Written with masks rather
// than choices, which GCC turns into branches: the symbols and predictions
// of a photograph make them unpredictable. Max is one less than a power of
// two, so Max - s and s ^ Max agree in the bits that the result keeps.
template <int Max, int Half>
inline int unfold(int s, int p) {
    static_assert((Max & (Max + 1)) == 0);
    const int high = -int(p >= Half);                      // all ones or 0
    const int limit = 2 * p + (high & (2 * Max - 4 * p));  // 2 (Max - p) or 2 p
    const int beyond = s ^ (high & Max);
    const int half = (s + 1) >> 1;  // s/2 for even s
    const int even = (s & 1) - 1;   // all ones or 0
    const int near = p + ((half ^ even) - even);
    const int one_sided = -int(s > limit);
    return (near ^ (one_sided & (near ^ beyond))) & Max;
}

// The writer's cache bucket: 32 colours in recency order, entry 0 first.
// A hit at n: entry n takes entry n/2, entry n/2 takes entry 0, entry 0 the
// colour. A miss: entries 0..29 move down one and entry 0 takes the colour;
// the writer never looks at entry 31.
inline void recency_hit(uint8_t* bucket, uint32_t n, int32_t colour) {
    store32(bucket, n, load32(bucket, n / 2));
    store32(bucket, n / 2, load32(bucket, 0));
    store32(bucket, 0, colour);
}
inline void recency_miss(uint8_t* bucket, int32_t colour) {
#if defined(__SSE2__)
    // Bytes 0..119 move to 4..123 through registers: every load before the
    // first store, and no call.
    __m128i v[8];
    for (int i = 0; i < 7; ++i)
        v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucket + 16 * i));
    v[7] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bucket + 104));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + 108), v[7]);
    for (int i = 0; i < 7; ++i)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + 4 + 16 * i), v[i]);
#else
    std::memmove(bucket + 4, bucket, (kBucketSize - 2) * 4);
#endif
    store32(bucket, 0, colour);
}

// The reader's cache bucket: a ring of 32 colours whose entry i stands at
// (head + i) mod 32, so that a miss writes one entry instead of moving 31.
// Any n is taken modulo 32, which keeps a damaged stream inside the ring.
inline int32_t ring_hit(uint8_t* ring, uint32_t head, uint32_t n) {
    const uint32_t k = (head + n) & (kBucketSize - 1);
    const uint32_t j = (head + n / 2) & (kBucketSize - 1);
    const int32_t v = load32(ring, k);
    store32(ring, k, load32(ring, j));
    store32(ring, j, load32(ring, head));
    store32(ring, head, v);
    return v;
}
// Returns the new head.
inline uint32_t ring_miss(uint8_t* ring, uint32_t head, int32_t colour) {
    head = (head - 1) & (kBucketSize - 1);
    store32(ring, head, colour);
    return head;
}

template <int Max>
inline int clamp_component(int v) {
    return v < 0 ? 0 : v > Max ? Max : v;
}

// Encoder state between line calls.
struct EncoderState {
    int32_t io_pos;    // next free byte of io_buf
    int32_t io_count;  // free bytes left in io_buf (8192 when empty)
    // The code's low end: the 16-bit window in bits 0-15, above it the held
    // bits, which have left the window but may still take a carry, and above
    // those a carry on its way to the bytes behind them.
    uint64_t low;
    int32_t held;    // held bits, 0 to 31 between decisions
    uint32_t range;  // 0x8000 to 0xFFFF between decisions
    // The last output byte that is not 0xFF, kept back because a carry may
    // still reach it (-1 before the first), and the 0xFF bytes after it.
    // The count is wider than a line could ever need: a run of 0xFF bytes
    // has no bound of its own.
    int32_t cache;
    int64_t pending_ff;
    uint8_t pass;  // 0 statistics, 1 coding
    uint8_t hit_ctx;
};

// Decoder state between line calls.
struct DecoderState {
    int32_t io_pos;     // next unread byte of io_buf
    int32_t io_count;   // unread bytes of io_buf (0: the next byte needs a refill)
    uint64_t bits;      // stream bits taken from io_buf, the lowest bit_count of them unused
    int32_t bit_count;  // 0 to 48
    uint32_t range;
    uint32_t code;
    uint8_t hit_ctx;
};

// The buffer move after every line, the same on both sides: lines and
// flags move on, and the change counts of lines y + 1 and y + 2 become
// those of y and y + 1.
inline void rotate_buffers(Pic2File* h) {
    advance_lines(h);
    rotate(h->narrow_buf[2], h->narrow_buf[3], h->narrow_buf[4]);
}

// A change pixel at x raises the change counts that its neighbours are coded
// with: the next two on its own line and the three below it on each of the
// next two lines. Lines is the encoder's or the decoder's line view.
// A count never exceeds 8 (with the mark bit, 0x88), so one addition to a
// wider word raises neighbouring counts without a carry from one to the
// next: three additions instead of eight. The word of the lines below also
// covers the count at x + 2, with 0 added to it.
template <class Lines>
[[gnu::always_inline]] inline void count_change(const Lines& L, int32_t x) {
    constexpr uint32_t kThree =
        std::endian::native == std::endian::little ? 0x00010101 : 0x01010100;
    const auto add16 = [](uint8_t* p, uint16_t v) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        w = uint16_t(w + v);
        std::memcpy(p, &w, 2);
    };
    const auto add32 = [](uint8_t* p, uint32_t v) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        w += v;
        std::memcpy(p, &w, 4);
    };
    add16(L.counts0 + x + 1, 0x0101);
    add32(L.counts1 + x - 1, kThree);
    add32(L.counts2 + x - 1, kThree);
}

}  // namespace p2ss

// The codec's depth routines, installed as pixel_fn by the begin functions
// together with the line function of the same depth.
int32_t p2ss_write_pixel15(Pic2File* h, int32_t x);
int32_t p2ss_write_pixel24(Pic2File* h, int32_t x);
int32_t p2ss_read_pixel15(Pic2File* h, int32_t x);
int32_t p2ss_read_pixel24(Pic2File* h, int32_t x);
