// The raw CG size table and the three pixel conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "rawcg/rawcg.h"

namespace {

struct Worked {
    uint16_t word;
    std::array<uint8_t, 3> rgb;
    uint16_t pic2;
    uint16_t board;
};

// The worked values of the pixel format, darkest and brightest included.
constexpr Worked kWorked[] = {
    {0x7FFF, {248, 248, 248}, 0xFFFE, 0xFFFF}, {0x001F, {248, 0, 0}, 0x07C0, 0xF820},
    {0x03E0, {0, 248, 0}, 0xF800, 0x07E0},     {0x7C00, {0, 0, 248}, 0x003E, 0x003F},
    {0x8000, {0, 0, 0}, 0x0000, 0x0020},       {0x1234, {160, 136, 32}, 0x8D08, 0xA464},
    {0x0000, {0, 0, 0}, 0x0000, 0x0020},
};

TEST(CgConversion, WorkedValuesWithBit15EitherWay) {
    for (const Worked& w : kWorked) {
        for (uint16_t bit15 : {0x0000, 0x8000}) {
            const uint16_t word = uint16_t((w.word & 0x7FFF) | bit15);
            SCOPED_TRACE(testing::Message() << "word 0x" << std::hex << word);
            EXPECT_EQ(cg_to_ppm_rgb(word), w.rgb);
            EXPECT_EQ(cg_to_pic2_word(word), w.pic2);
            EXPECT_EQ(cg_to_board_value(word), w.board);
        }
    }
}

// Each 5-bit field on its own, at every value: catches a field taken from the
// wrong bits or scaled instead of shifted.
TEST(CgConversion, EachFieldLandsInItsPlace) {
    for (unsigned v = 0; v < 32; ++v) {
        const uint16_t r = uint16_t(v), g = uint16_t(v << 5), b = uint16_t(v << 10);
        const uint8_t s = uint8_t(v * 8);
        EXPECT_EQ(cg_to_ppm_rgb(r), (std::array<uint8_t, 3>{s, 0, 0}));
        EXPECT_EQ(cg_to_ppm_rgb(g), (std::array<uint8_t, 3>{0, s, 0}));
        EXPECT_EQ(cg_to_ppm_rgb(b), (std::array<uint8_t, 3>{0, 0, s}));
        EXPECT_EQ(cg_to_pic2_word(g), v << 11);
        EXPECT_EQ(cg_to_pic2_word(r), v << 6);
        EXPECT_EQ(cg_to_pic2_word(b), v << 1);
        EXPECT_EQ(cg_to_board_value(r), v << 11 | 0x20);
        EXPECT_EQ(cg_to_board_value(g), v << 6 | 0x20);
        EXPECT_EQ(cg_to_board_value(b), v | 0x20);
    }
}

struct Size {
    uint32_t bytes;
    int16_t width;
    int16_t height;
};

constexpr Size kTable[] = {
    {49506, 111, 223},  {56792, 124, 229},  {57552, 132, 218},  {65540, 145, 226},
    {69158, 151, 229},  {72048, 158, 228},  {73372, 166, 221},  {76800, 160, 240},
    {86240, 196, 220},  {130752, 288, 227}, {153600, 320, 240}, {168336, 501, 168},
    {227850, 245, 465}, {231570, 249, 465}, {232320, 264, 440}, {240800, 280, 430},
    {245760, 512, 240}, {251868, 278, 453}, {263700, 293, 450}, {277856, 304, 457},
    {307200, 320, 480},
};

TEST(CgDimensions, EveryTableSize) {
    for (const Size& s : kTable) {
        const RawCg cg = cg_dimensions(s.bytes);
        EXPECT_EQ(cg.width, s.width) << s.bytes;
        EXPECT_EQ(cg.height, s.height) << s.bytes;
    }
}

// Every other size up to past the largest picture, the neighbours of each
// table size included, gives 0 x 0; so do the empty file and huge sizes.
TEST(CgDimensions, AnyOtherSizeIsZeroByZero) {
    const auto in_table = [](uint32_t n) {
        return std::any_of(std::begin(kTable), std::end(kTable),
                           [n](const Size& s) { return s.bytes == n; });
    };
    for (uint32_t n = 0; n <= 320000; ++n) {
        if (in_table(n)) continue;
        const RawCg cg = cg_dimensions(n);
        ASSERT_EQ(cg.width, 0) << n;
        ASSERT_EQ(cg.height, 0) << n;
    }
    for (uint32_t n : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 49506u + 0x10000u}) {
        EXPECT_EQ(cg_dimensions(n).width, 0) << n;
        EXPECT_EQ(cg_dimensions(n).height, 0) << n;
    }
}

}  // namespace
