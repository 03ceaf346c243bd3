/*
 * Looks up a raw picture's dimensions by its byte count alone, and repacks its 15-bit pixel words,
 * red lowest, for each output.
 */
#include "front/rawcg.h"

namespace {

struct CgSize {
    uint32_t size;
    int16_t width;
    int16_t height;
};

constexpr std::array<CgSize, 21> kCgSizes = {{
    {49506, 111, 223},  {56792, 124, 229},  {57552, 132, 218},  {65540, 145, 226},
    {69158, 151, 229},  {72048, 158, 228},  {73372, 166, 221},  {76800, 160, 240},
    {86240, 196, 220},  {130752, 288, 227}, {153600, 320, 240}, {168336, 501, 168},
    {227850, 245, 465}, {231570, 249, 465}, {232320, 264, 440}, {240800, 280, 430},
    {245760, 512, 240}, {251868, 278, 453}, {263700, 293, 450}, {277856, 304, 457},
    {307200, 320, 480},
}};

// Two bytes per pixel, so 160 x 240 must be listed as 76800.
static_assert([] {
    for (const CgSize& s : kCgSizes)
        if (s.size != uint32_t(s.width) * uint32_t(s.height) * 2) return false;
    return true;
}());

constexpr unsigned red(uint16_t w) { return w & 0x1F; }
constexpr unsigned green(uint16_t w) { return (w >> 5) & 0x1F; }
constexpr unsigned blue(uint16_t w) { return (w >> 10) & 0x1F; }

}  // namespace

RawCg cg_dimensions(uint32_t file_size) {
    for (const CgSize& s : kCgSizes)
        if (s.size == file_size) return {s.width, s.height};
    // Callers take zero width as an unknown size.
    return {0, 0};
}

std::array<uint8_t, 3> cg_to_ppm_rgb(uint16_t word) {
    // The low three bits stay zero, so full intensity 31 gives 248, not 255.
    return {uint8_t(red(word) << 3), uint8_t(green(word) << 3), uint8_t(blue(word) << 3)};
}

uint16_t cg_to_pic2_word(uint16_t word) {
    // Bit 0 stays clear: pure red 0x001F becomes 0x07C0.
    return uint16_t(green(word) << 11 | red(word) << 6 | blue(word) << 1);
}

uint16_t cg_to_board_value(uint16_t word) {
    // Bit 5 is set for every colour, so black gives 0x0020.
    return uint16_t(red(word) << 11 | green(word) << 6 | 0x20 | blue(word));
}
