// The -2 export: one uncompressed P2BM block of 15-bit colour per picture.
#pragma once

#include <cstdint>

// Writes the picture (width x height big-endian pixel words) as a PIC2 file
// named out_name, complete or not at all. Returns 0, or -1 after the library's message and the name
// have been printed (the run then ends with status 1).
int export_pic2(const uint8_t* pixels, const char* out_name, int16_t width, int16_t height);

// The library part of export_pic2, with the export parameters already set:
// settings, create the file at path, the block line by line with progress,
// close. Messages name out_name.
int write_pic2_file(const uint8_t* pixels, const char* path, const char* out_name, int16_t width,
                    int16_t height);

// Fills count 32-bit slots of buffer with the PIC2 words of source line y
// from pixel x0 on (pixel y * count + x0 of the picture), each sign-extended
// from 16 bits. The library may ask for any line, in any order.
void fetch_cg_line(const uint8_t* pixels, int16_t x0, int16_t y, int32_t* buffer, int16_t count);
