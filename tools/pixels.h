// Pixel values of PIC2 blocks and the 8-bit RGB samples of PNG and PPM.
//
// Depth 15: the 16-bit word with green in bits 15-11, red 10-6, blue 5-1 and
// bit 0 clear. Depth 24: green in bits 23-16, red 15-8, blue 7-0, the same
// component order as the 15-bit word, so both depths put green first, as the
// compressed codecs' predictions expect.
#pragma once

#include <array>
#include <cstdint>

constexpr uint32_t rgb_to_pixel(int depth, uint8_t r, uint8_t g, uint8_t b) {
    if (depth == 15) return uint32_t(g >> 3) << 11 | uint32_t(r >> 3) << 6 | uint32_t(b >> 3) << 1;
    return uint32_t(g) << 16 | uint32_t(r) << 8 | b;
}

// A 5-bit field as an 8-bit sample: shifted left by 3 (31 gives 248), or
// with the top bits replicated (31 gives 255).
constexpr uint8_t expand5(uint32_t v, bool full_range) {
    v &= 31;
    return uint8_t(full_range ? (v << 3 | v >> 2) : v << 3);
}

static_assert(rgb_to_pixel(15, 248, 0, 0) == 0x07C0);
static_assert(rgb_to_pixel(15, 0, 248, 0) == 0xF800);
static_assert(rgb_to_pixel(15, 0, 0, 255) == 0x003E);
static_assert(expand5(31, false) == 248 && expand5(31, true) == 255);
