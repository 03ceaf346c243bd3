// The benchmark's own picture reader: binary PPM, PNG and raw CG files
// turned into 8-bit RGB, and the folders of a corpus listed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Picture {
    std::string name;  // the file's own name, without its folder
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // 8-bit red, green, blue, row by row
    bool cg_like = false;      // every sample a multiple of 8: exact at depth 15
};

// PPM must be binary (P6) with maxval 255; raw CG files (.BIN) are read as
// the converter reads them, each 5-bit field shifted left by 3. False for a
// file it cannot read or a picture larger than 32767 a side.
bool load_picture(const std::string& path, Picture& p);

// Appends path, or the pictures in the folder path (by name, sorted), to files.
void collect(const std::string& path, std::vector<std::string>& files);
