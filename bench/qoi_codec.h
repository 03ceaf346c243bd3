// QOI through Debian's header-only qoi.h, kept in its own C unit so the
// project's warning flags do not apply to third-party code.
#pragma once

#include <cstdint>
#include <vector>

bool qoi_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>& out);
bool qoi_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                    std::vector<uint8_t>& out);
