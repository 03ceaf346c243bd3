// Raw CG pictures as the converter reads them: headerless big-endian 16-bit
// pixels whose width and height come from the file size.
#pragma once

#include <string>

#include "tools/image_io.h"

// Reads a raw CG picture as 8-bit RGBA with the converter's samples: each
// 5-bit field shifted left by 3 (31 gives 248), or with its top bits
// repeated (31 gives 255) for full_range. Bit 15 of a pixel is ignored. A
// size not in the converter's table is an error.
bool cg_read(const std::string& path, bool full_range, Image& img, std::string& error);
