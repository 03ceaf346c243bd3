// Raw CG input: headerless big-endian 16-bit pixels (bit 15 unused, then
// 5-bit blue, green, red from the top), dimensions found from the file size.
#pragma once

#include <array>
#include <cstdint>

struct RawCg {
    int16_t width;
    int16_t height;
};

// Width and height for a file size; 0 x 0 for a size not in the table.
RawCg cg_dimensions(uint32_t file_size);

// The conversions are inline: they run once per pixel in every export.
constexpr unsigned cg_red(uint16_t word) {
    return word & 0x1F;
}
constexpr unsigned cg_green(uint16_t word) {
    return (word >> 5) & 0x1F;
}
constexpr unsigned cg_blue(uint16_t word) {
    return (word >> 10) & 0x1F;
}

// Red, green, blue samples: each 5-bit field shifted left by 3.
constexpr std::array<uint8_t, 3> cg_to_ppm_rgb(uint16_t word) {
    return {uint8_t(cg_red(word) << 3), uint8_t(cg_green(word) << 3), uint8_t(cg_blue(word) << 3)};
}

// PIC2 15-bit word: green 15-11, red 10-6, blue 5-1, bit 0 clear.
constexpr uint16_t cg_to_pic2_word(uint16_t word) {
    return uint16_t(cg_green(word) << 11 | cg_red(word) << 6 | cg_blue(word) << 1);
}

// Board direct colour: red 15-11, green 10-6, bit 5 set, blue 4-0.
constexpr uint16_t cg_to_board_value(uint16_t word) {
    return uint16_t(cg_red(word) << 11 | cg_green(word) << 6 | 0x20 | cg_blue(word));
}
