#include "front/export_ppm.h"

#include <cstdio>
#include <vector>

#include "platform/safefile.h"
#include "rawcg/rawcg.h"

bool export_ppm(const uint8_t* pixels, const char* out_name, int16_t width, int16_t height) {
    std::printf("Imagesize : %4d x %4d\n", width, height);
    if (width <= 0 || height <= 0) return true;

    // Written beside the target and put in place only when complete, so a
    // failure or a signal leaves an older file of that name as it was.
    std::vector<char> out_buffer(64 << 10);
    SafeFile file;
    if (!file.open(out_name, SafeFile::Kind::kStream)) {
        std::fprintf(stderr, "cannot open file `%s'\n", out_name);
        return false;
    }
    FILE* out = file.stream();
    // A picture is a few hundred kilobytes: a larger buffer writes it in a
    // handful of system calls instead of one per 4 KB. It outlives the stream,
    // which the commit or the abandon below closes.
    std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());

    const size_t w = size_t(width);
    std::vector<unsigned char> out_line(w * 3);

    bool ok = std::fprintf(out, "P6\n%d %d\n255\n", width, height) > 0;
    for (int y = 0; ok && y < height; ++y) {
        if ((y & 7) == 0) {
            std::printf("line = %3d\r", y);
            std::fflush(stdout);
        }
        const uint8_t* in_line = pixels + size_t(y) * w * 2;
        for (size_t x = 0; x < w; ++x) {
            const uint16_t word = uint16_t(in_line[2 * x] << 8 | in_line[2 * x + 1]);
            const std::array<uint8_t, 3> rgb = cg_to_ppm_rgb(word);
            out_line[3 * x] = rgb[0];
            out_line[3 * x + 1] = rgb[1];
            out_line[3 * x + 2] = rgb[2];
        }
        ok = std::fwrite(out_line.data(), 1, out_line.size(), out) == out_line.size();
    }
    std::printf("          \r");

    // A full disk often shows only when the buffer is flushed or the file closed.
    if (ok)
        ok = file.commit();
    else
        file.abandon();
    if (!ok) std::fprintf(stderr, "cannot write file `%s'\n", out_name);
    return ok;
}
