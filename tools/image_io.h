// Pictures on the modern side: PNG through libspng, netpbm files by our own
// reader (tools/netpbm.h) and binary PPM by our own writer. In memory a
// picture is 8-bit RGBA with the PNG text chunks that go with it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tools/image_rows.h"

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4, rows top down
    // Written into a PNG as tEXt chunks, or iTXt where Latin-1 cannot hold
    // the text.
    std::vector<ImageText> text;

    bool opaque() const {
        for (size_t i = 3; i < rgba.size(); i += 4)
            if (rgba[i] != 255) return false;
        return true;
    }
};

enum class ImageFormat { png, ppm };

// Reads a PNG or netpbm picture, told apart by its first bytes, handing it on
// row by row; a PIC2 file is refused as what it is. On failure (also when a callback says so)
// returns false with the reason in `error`; notes worth telling the user (16-bit samples reduced)
// go to `notes`.
bool image_read_rows(const std::string& path, const ImageLimits& limits, const ImageRows& rows,
                     std::string& error, std::vector<std::string>& notes);

// Do the first bytes of a file (up to 132 of them) begin a PIC2 file, with
// or without its 128-byte prefix? image_file_is_pic2 reads them from a file
// (false when it cannot be read).
bool image_is_pic2(const uint8_t* head, size_t size);
bool image_file_is_pic2(const std::string& path);

// Writes the picture to an open stream: PNG as RGB when every pixel is
// opaque, RGBA otherwise; PPM drops alpha. False with `error` on failure.
bool image_write(FILE* out, ImageFormat format, const Image& img, std::string& error);
