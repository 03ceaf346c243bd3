// P2SF blocks: what the writer (p2savehi.cpp) and the reader (p2loadhi.cpp)
// share. The stream is a run of fixed bit codes, most significant bit first:
// gamma-coded runs, colour codes against 256 rings of 64 recent colours, and
// propagation codes that carry a colour down to the next line. The plain
// model of both sides is tests/reference/p2sf_ref.py; the speed figures are
// in the README's Benchmarks section.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "codecs/codec_common.h"
#include "pic2lib/pic2_codec.h"

namespace p2sf {

using namespace pic2codec;

// A run code of this value is the escape: it covers the next 1023 marked
// pixels; runs of 1023 or more are written as their length plus one.
inline constexpr uint32_t kEscape = 1023;
inline constexpr int kRingSize = 64;
inline constexpr int kRings = 256;

// Flags of the writer's rows (the reader's marks use 0 and kMarked only).
inline constexpr uint8_t kRepeat = 0;
inline constexpr uint8_t kChange = 1;
inline constexpr uint8_t kMarked = 255;

// Propagation choice: its code and the target's offset on the line below.
struct PropCode {
    uint8_t bits;
    uint8_t len;
    int8_t offset;
};
// Choices 0 (not carried) .. 5, in the writer's order of preference after 0.
inline constexpr std::array<PropCode, 6> kProp{{
    {0b0, 1, 0},
    {0b11, 2, 0},
    {0b1011, 4, -1},
    {0b1001, 4, +1},
    {0b1010, 4, -2},
    {0b1000, 4, +2},
}};

// Key of a pixel value: the ring of the colour cache it selects.
template <int Depth>
constexpr uint32_t key_of(uint32_t v) {
    static_assert(Depth == 15 || Depth == 24);
    if constexpr (Depth == 15)
        return (v >> 8) & 0xFF;
    else
        return (v >> 16) & 0xFF;
}

// The colour cache (ring k at byte k * 256, slot s at byte s * 4 of it) and
// the ring heads (16 bits each).
struct Cache {
    uint8_t* rings;
    uint8_t* heads;

    explicit Cache(Pic2File* h) : rings(colour_cache(h)), heads(ring_heads(h)) {}

    uint32_t slot(uint32_t key, uint32_t s) const {
        return uint32_t(load32(rings, key * kRingSize + (s & 63)));
    }
    void set_slot(uint32_t key, uint32_t s, uint32_t v) {
        store32(rings, key * kRingSize + (s & 63), int32_t(v));
    }
    uint32_t head(uint32_t key) const { return load16(heads, key) & 63u; }
    // The head as stored, for a slot index that is reduced anyway.
    uint32_t raw_head(uint32_t key) const { return load16(heads, key); }
    void set_head(uint32_t key, uint32_t v) { store16(heads, key, uint16_t(v & 63)); }
    // Puts a colour into ring key: it becomes entry 0.
    void put(uint32_t key, uint32_t c) {
        const uint32_t h = (head(key) - 1) & 63;
        set_head(key, h);
        set_slot(key, h, c);
    }
};

static_assert(kRings * kRingSize * sizeof(uint32_t) == kPic2Table64kSize &&
              kRings * sizeof(uint16_t) <= kPic2Table1kSize);

// The third byte table: the writer's queue of propagation choices behind a
// run, one byte each.
inline uint8_t* choice_queue(const Pic2File* h) {
    return h->table_32k;
}

// Writer state kept in the handle's codec_state between line calls. The bit
// accumulator holds fewer than 8 bits between calls: whole bytes are always
// in io_buf by the time a call returns.
struct WriterState {
    uint8_t* io_ptr;
    int32_t io_count;  // bytes still free in io_buf
    int32_t nbits;     // bits collected in acc, 0..7 between calls
    uint64_t acc;      // collected bits in its low nbits
    int32_t run_count;
    int32_t queued;  // propagation choices waiting in the choice queue
};

// Reader state kept in codec_state between line calls. acc holds bits taken
// from io_buf but not yet used, left-aligned (the next bit is bit 63).
struct ReaderState {
    const uint8_t* io_ptr;
    int32_t io_count;  // bytes in io_buf not yet taken
    int32_t nbits;     // valid bits at the top of acc
    uint64_t acc;
    int64_t run_count;  // repeating pixels still to come
    int32_t escape_left;
};

}  // namespace p2sf

// The codec's depth routines, installed as pixel_fn by the begin functions
// together with the line function of the same depth.
int32_t p2sf_write_pixel15(Pic2File* h, int32_t x);
int32_t p2sf_write_pixel24(Pic2File* h, int32_t x);
int32_t p2sf_read_pixel15(Pic2File* h, int32_t before);
int32_t p2sf_read_pixel24(Pic2File* h, int32_t before);
