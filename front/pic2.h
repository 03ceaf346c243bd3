// The -2 export: one uncompressed P2BM block of 15-bit colour per picture.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the picture read from input as a PIC2 file. Returns 0, or -1 after
// the library's message has been printed (the run then ends with status 1).
int export_pic2(FILE* input, const char* out_name, int16_t width, int16_t height);
