/*
 * Turns a file of bare 16-bit pixels into an 8-bit RGBA image, with the file's size as the one
 * clue to width and height. The dimensions are settled first, the pixel bytes are then read whole,
 * and the words are converted last. The image is emptied at the start and filled after the read
 * has succeeded, so a failed call leaves it empty.
 */
#include "tools/cg_input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/safefile.h"
#include "rawcg/rawcg.h"
#include "tools/pixels.h"

bool cg_read(const std::string& path, bool full_range, Image& img, std::string& error) {
    img = Image{};
    FilePtr f(std::fopen(path.c_str(), "rb"));
    struct stat st {};
    if (!f || fstat(fileno(f.get()), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file, so it has no picture size";
        return false;
    }
    // The range is checked before narrowing: 4295016802 bytes cut to 32 bits would be 49506, a
    // size the table knows.
    const RawCg cg = st.st_size > 0 && uint64_t(st.st_size) <= UINT32_MAX
                         ? cg_dimensions(uint32_t(st.st_size))
                         : RawCg{0, 0};
    if (cg.width <= 0 || cg.height <= 0) {
        error = std::to_string(st.st_size) +
                " bytes is not the size of a raw CG picture (the converter knows 21 sizes, "
                "from 49506 to 307200 bytes)";
        return false;
    }
    const size_t pixels = size_t(cg.width) * size_t(cg.height);
    std::vector<uint8_t> words(pixels * 2);
    if (std::fread(words.data(), 1, words.size(), f.get()) != words.size()) {
        error = std::string("cannot read all of it: ") +
                (std::ferror(f.get()) ? std::strerror(errno) : "the file became shorter");
        return false;
    }
    img.width = uint32_t(cg.width);
    img.height = uint32_t(cg.height);
    img.rgba.resize(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        // High byte first: 0x7C then 0x1F give 0x7C1F.
        const uint16_t word = uint16_t(words[2 * i] << 8 | words[2 * i + 1]);
        const std::array<uint8_t, 3> rgb = cg_to_ppm_rgb(word);
        uint8_t* d = img.rgba.data() + 4 * i;
        // The shift by 3 takes a sample back to its 5-bit field, so 248 becomes 31 and expands to
        // 255.
        for (int c = 0; c < 3; ++c) d[c] = full_range ? expand5(rgb[c] >> 3, true) : rgb[c];
        d[3] = 255;
    }
    return true;
}
