// Netpbm pictures as input: PBM, PGM and PPM, each binary (P4, P5, P6) and
// plain (P1, P2, P3), and PAM (P7) with its tuple types, grey and RGB with or
// without alpha. Samples of any maxval from 1 to 65535 are scaled to 8 bits.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/image_rows.h"

// Is this the start of a netpbm file ('P' and a digit from 1 to 7)?
bool netpbm_magic(const unsigned char* bytes, size_t size);

// Reads the first picture of a netpbm file from the start of `f`, handing
// it on row by row as image_read_rows does. False with the reason in
// `error`; a maxval above 255 adds a note to `notes`.
bool netpbm_read(FILE* f, const ImageLimits& limits, const ImageRows& rows, std::string& error,
                 std::vector<std::string>& notes);
