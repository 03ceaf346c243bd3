// Pictures on the modern side: PNG through libspng, binary PPM (P6, maxval
// 255) by our own small reader and writer. In memory a picture is 8-bit RGBA.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows top down

    bool opaque() const {
        for (size_t i = 3; i < rgba.size(); i += 4)
            if (rgba[i] != 255) return false;
        return true;
    }
};

enum class ImageFormat { png, ppm };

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
};

// Reads a PNG or PPM picture, told apart by its first bytes, handing it on
// row by row. On failure (also when a callback says so) returns false with
// the reason in `error`; notes worth telling the user (16-bit samples
// reduced) go to `notes`.
bool image_read_rows(const std::string& path, const ImageLimits& limits, const ImageRows& rows,
                     std::string& error, std::vector<std::string>& notes);

// Writes the picture to an open stream: PNG as RGB when every pixel is
// opaque, RGBA otherwise; PPM drops alpha. False with `error` on failure.
bool image_write(FILE* out, ImageFormat format, const Image& img, std::string& error);
