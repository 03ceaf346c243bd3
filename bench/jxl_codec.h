// JPEG XL lossless through libjxl, on 8-bit RGB in memory, on one thread
// like the other codecs of the benchmark.
#pragma once

#include <cstdint>
#include <vector>

// effort 1 (fastest) to 9.
bool jxl_encode_rgb(const uint8_t* rgb, int width, int height, int effort,
                    std::vector<uint8_t>& out);
bool jxl_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                    std::vector<uint8_t>& out);
