/*
 * Finds the pixel dimensions of a headerless picture by matching its exact file size against a
 * fixed table.
 */
#include "rawcg/rawcg.h"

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

// Checks at build time that every entry holds two bytes per pixel, as in 320 x 240 x 2 = 153600,
// so a mistyped number stops the build.
static_assert([] {
    for (const CgSize& s : kCgSizes)
        if (s.size != uint32_t(s.width) * uint32_t(s.height) * 2) return false;
    return true;
}());

}  // namespace

RawCg cg_dimensions(uint32_t file_size) {
    for (const CgSize& s : kCgSizes)
        if (s.size == file_size) return {s.width, s.height};
    return {0, 0};
}
