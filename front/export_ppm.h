// The -p export: a binary PPM (P6, samples up to 255) of the picture.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the picture (width x height big-endian pixel words) as a PPM file, printing
// the image size and the progress on standard output. Returns false when the
// file was not written: it could not be created (nothing left behind), or a
// write failed (reported, and the incomplete file removed). A 0 x 0 picture
// writes no file and counts as done.
bool export_ppm(const uint8_t* pixels, const char* out_name, int16_t width, int16_t height);
