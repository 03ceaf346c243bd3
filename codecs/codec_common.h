// What the block codecs share: the margin of the line buffers, the one error
// exit of the coders, the coder state kept in the handle, unaligned cells of
// the byte tables, the io_buf writers, the buffer moves after a line, and the
// choice of a depth's routines at begin. The plain models of the codecs are
// in tests/reference/ (p2ss_ref.py, p2sf_ref.py, pic2_write.py); the speed
// figures are in the README's Benchmarks section.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "pic2lib/pic2_codec.h"

namespace pic2codec {

// Cells before and after a line in every wide and narrow buffer of the set:
// positions -4 .. width + 3 exist, so that the neighbours x - 2 .. x + 3 of a
// pixel and position -1 (the pixel before the line) are always there.
inline constexpr int kMargin = kPic2BufferMargin;

// The error exit of the coders: a failed read or write, or a damaged stream,
// deep inside a line call unwinds to the line function, which returns -1
// without storing its state. The error itself is already recorded.
struct ErrorExit {};

// The coder state lives in the handle's codec_state between calls and in
// locals during a call.
template <typename State>
State load_state(const Pic2File* h) {
    static_assert(sizeof(State) <= kPic2CodecStateSize && std::is_trivially_copyable_v<State>);
    State s;
    std::memcpy(&s, h->codec_state, sizeof s);
    return s;
}

template <typename State>
void store_state(Pic2File* h, const State& s) {
    static_assert(sizeof(State) <= kPic2CodecStateSize && std::is_trivially_copyable_v<State>);
    std::memcpy(h->codec_state, &s, sizeof s);
}

// Cells of the byte tables: a work area carves them at offsets that depend
// on the block width, so they may sit at any address.
inline uint32_t load16(const uint8_t* p, uint32_t i) {
    uint16_t v;
    std::memcpy(&v, p + 2 * i, 2);
    return v;
}
inline void store16(uint8_t* p, uint32_t i, uint16_t v) {
    std::memcpy(p + 2 * i, &v, 2);
}
inline int32_t load32(const uint8_t* p, uint32_t i) {
    int32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    return v;
}
inline void store32(uint8_t* p, uint32_t i, int32_t v) {
    std::memcpy(p + 4 * i, &v, 4);
}

// The cells among the first N (a multiple of 16) 32-bit cells at p that
// hold v: bit i stands for cell i. The colour searches of both encoders
// compare a whole bucket or ring at once; with SSE2 (always there on
// x86-64) 16 cells take a handful of instructions and no branch.
template <int N>
inline uint64_t match_mask(const uint8_t* p, int32_t v) {
    static_assert(N % 16 == 0 && N <= 64);
    uint64_t m = 0;
#if defined(__SSE2__)
    const __m128i key = _mm_set1_epi32(v);
    for (int i = 0; i < N; i += 16) {
        auto eq = [&](int j) {
            return _mm_cmpeq_epi32(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * (i + j))), key);
        };
        const __m128i lo = _mm_packs_epi32(eq(0), eq(4));
        const __m128i hi = _mm_packs_epi32(eq(8), eq(12));
        m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)))) << i;
    }
#else
    for (int i = 0; i < N; ++i) m |= uint64_t(load32(p, uint32_t(i)) == v) << i;
#endif
    return m;
}

// Writes the full io_buf. A short write of a whole buffer is a full disk,
// whatever the system said. Kept out of line, and away from the coder's
// state, so that the state stays in registers.
[[gnu::noinline]] inline void write_full_io_buf(Pic2File* h) {
    if (pic2_write(h, h->io_buf, kPic2IoBufSize) != kPic2IoBufSize) {
        pic2_set_error(h, PIC2_ENOSPC);
        throw ErrorExit{};
    }
}

// Writes the first n bytes of io_buf, the end of a block's data; a short
// write keeps the error pic2_write recorded.
inline void write_io_buf_part(Pic2File* h, int32_t n) {
    if (pic2_write(h, h->io_buf, n) != n) throw ErrorExit{};
}

// The first two byte tables of the buffer set by what the compressed codecs
// keep in them: the colour cache and the heads of its rings. The third one
// has a role per codec (p2ss.h, p2sf.h).
inline uint8_t* colour_cache(const Pic2File* h) {
    return h->table_64k;
}
inline uint8_t* ring_heads(const Pic2File* h) {
    return h->table_1k;
}

// Clears both.
inline void clear_colour_cache(Pic2File* h) {
    std::memset(colour_cache(h), 0, kPic2Table64kSize);
    std::memset(ring_heads(h), 0, kPic2Table1kSize);
}

// Block width as a buffer length: a negative width has no pixels.
inline int32_t block_width(const Pic2File* h) {
    return h->block->width < 0 ? 0 : h->block->width;
}

// Bytes of a narrow buffer, and cells of a wide one, margins included.
inline size_t row_cells(const Pic2File* h) {
    return pic2_buffer_cells(h->block->width);
}

// a takes b, b takes c, c takes the old a.
template <typename T>
inline void rotate(T*& a, T*& b, T*& c) {
    T* const t = a;
    a = b;
    b = c;
    c = t;
}

// The move of the wide buffers after a line: [0] (the line above) takes
// [1], [1] takes [2], and [2] takes the old [0], to be written over next.
inline void rotate_wide(Pic2File* h) {
    rotate(h->wide_buf[0], h->wide_buf[1], h->wide_buf[2]);
}

// The move of the compressed codecs: the wide buffers as above, and the
// flags or marks of the next line (narrow_buf[1]) become those of the line
// to come (narrow_buf[0]).
inline void advance_lines(Pic2File* h) {
    rotate_wide(h);
    uint8_t* const n0 = h->narrow_buf[0];
    h->narrow_buf[0] = h->narrow_buf[1];
    h->narrow_buf[1] = n0;
}

// Whether the processor has lzcnt and the BMI2 shifts, asked once per
// process: both decoders' line loops come in a second build for them,
// which the begin functions pick.
inline bool cpu_has_lzcnt_bmi2() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool has = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(0x80000001, &a, &b, &c, &d) || !(c & (1u << 5))) return false;  // lzcnt
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8)) != 0;          // BMI2
    }();
    return has;
#else
    return false;
#endif
}

// Which build of the decoders' line loops the begin functions install on
// this thread: the one for this processor, or the portable one, which the
// tests run as well so that a fault in either build fails them. Programs
// never change it; it is per thread, like every setting of the library.
enum class LineLoops : uint8_t { ForThisCpu, Portable };
inline thread_local LineLoops line_loops = LineLoops::ForThisCpu;

// Whether the begin functions install the lzcnt and BMI2 build.
inline bool use_wide_line_loops() {
    return line_loops == LineLoops::ForThisCpu && cpu_has_lzcnt_bmi2();
}

// A codec side's line function and pixel routine for one depth.
struct DepthRoutines {
    Pic2LineFn line;
    Pic2PixelFn pixel;
};

// Installs the routines of the file's depth as line_fn and pixel_fn, so
// that nothing asks for the depth again during the block. Any depth other
// than 15 or 24 records 258 and installs nothing.
inline bool install_depth(Pic2File* h, const DepthRoutines& at15, const DepthRoutines& at24) {
    const DepthRoutines* r = h->header->depth == 15   ? &at15
                             : h->header->depth == 24 ? &at24
                                                      : nullptr;
    if (!r) {
        pic2_set_error(h, PIC2_EFORMAT);
        return false;
    }
    h->pixel_fn = r->pixel;
    h->line_fn = r->line;
    return true;
}

// Moves a writer to the start of its block's data; -1 when the seek failed
// (the error is recorded).
inline int16_t seek_to_write_data(Pic2File* h) {
    pic2_errno = 0;
    pic2_seek(h, h->next_pos + PIC2_BLOCK_HEADER_SIZE, 0);
    return pic2_errno != 0 ? -1 : 0;
}

}  // namespace pic2codec
