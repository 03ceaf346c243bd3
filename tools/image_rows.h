// A picture as a reader hands it on: its size checked against the limits
// first, then its rows, with the text chunks that go with it. Shared by the
// PNG reader (tools/image_io.h) and the netpbm reader (tools/netpbm.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One PNG text chunk: a keyword and its text in UTF-8.
struct ImageText {
    std::string keyword;
    std::string text;

    bool operator==(const ImageText&) const = default;
};

// Limits checked against a picture's header before any pixel memory is taken.
struct ImageLimits {
    uint32_t max_width;
    uint32_t max_height;
    uint64_t max_pixels;
};

// A picture as it is read, row by row.
struct ImageRows {
    // Its size, once checked against the limits and before any row.
    std::function<bool(uint32_t width, uint32_t height, std::string& error)> begin;
    // Each row, top down, as 8-bit RGBA.
    std::function<bool(uint32_t y, const uint8_t* rgba, std::string& error)> row;
    // When given, an interlaced PNG comes pass by pass instead, without a
    // copy of the whole picture: row y of a pass, a whole row of which only
    // pixels x0, x0 + dx, ... are new. Every pixel comes once.
    std::function<bool(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba,
                       std::string& error)>
        pass_row;
    // When given, a PNG's tEXt, zTXt and iTXt chunks, in UTF-8.
    std::vector<ImageText>* text = nullptr;
};

// Is a picture of w x h within the limits? False with the reason in `error`.
bool image_size_ok(uint64_t w, uint64_t h, const ImageLimits& limits, std::string& error);
