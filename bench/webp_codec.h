// WebP lossless through libwebp, on 8-bit RGB in memory.
#pragma once

#include <cstdint>
#include <vector>

// level -1: the library's default lossless setting (method 4, quality 75);
// 0 to 9: its lossless presets, 0 the fastest.
bool webp_encode_rgb(const uint8_t* rgb, int width, int height, int level,
                     std::vector<uint8_t>& out);
bool webp_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                     std::vector<uint8_t>& out);
