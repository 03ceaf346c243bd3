// Pictures on the modern side: PNG through libspng, netpbm files by our own
// reader (tools/netpbm.h) and binary PPM by our own writer. In memory a
// picture is 8-bit RGBA with the PNG text chunks that came with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One PNG text chunk: a keyword and its text in UTF-8.
struct ImageText {
    std::string keyword;
    std::string text;

    bool operator==(const ImageText&) const = default;
};

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows top down
    // PNG only: read from tEXt, zTXt and iTXt chunks, written as iTXt.
    std::vector<ImageText> text;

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

// Is a picture of w x h within the limits? False with the reason in `error`.
bool image_size_ok(uint64_t w, uint64_t h, const ImageLimits& limits, std::string& error);

// Reads a PNG or netpbm picture, told apart by its first bytes. On failure
// returns false with the reason in `error`; notes worth telling the user
// (16-bit samples reduced, text chunks that could not be read) go to `notes`.
bool image_read(const std::string& path, const ImageLimits& limits, Image& img, std::string& error,
                std::vector<std::string>& notes);

// Writes the picture to an open stream: PNG as RGB when every pixel is
// opaque, RGBA otherwise; PPM drops alpha. False with `error` on failure.
bool image_write(FILE* out, ImageFormat format, const Image& img, std::string& error);
