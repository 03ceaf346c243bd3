#include "front/export_pic2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "front/rawcg.h"
#include "pic2lib/pic2.h"

namespace {

// "quor.x v0.02β/X68K/Tolvenaris" in Shift_JIS: exactly the 30 bytes of the
// header's saver field.
constexpr char kSaver[] = "quor.x v0.02\x83\xc0/X68K/Tolvenaris";
static_assert(sizeof kSaver - 1 == 30);

// 作者不詳 (author unidentified) in Shift_JIS.
constexpr char kNoAuthor[] = "\x8d\xec\x8e\xd2\x95\x73\x8f\xda";

constexpr int kAuthorBytes = 18;

// The export parameters, set afresh for every file.
struct ExportParams {
    char text_line[31];
    char author[kAuthorBytes + 1];
};
ExportParams params;

int16_t last_line_fetched = 0;

}  // namespace

void fetch_cg_line(FILE* input, int16_t x0, int16_t y, int32_t* buffer, int16_t count) {
    if (y != last_line_fetched + 1) {
        const int32_t offset = int32_t(2u * (uint32_t(int32_t(y) * count) + uint32_t(x0)));
        std::fseek(input, long(offset), SEEK_SET);
    }
    // In chunks of a stack buffer: no allocation per line.
    uint8_t bytes[1024];
    for (int32_t done = 0; done < count;) {
        const int32_t n = std::min<int32_t>(count - done, int32_t(sizeof bytes / 2));
        const size_t got = std::fread(bytes, 1, size_t(n) * 2, input);
        std::memset(bytes + got, 0, sizeof bytes - got);
        for (int32_t i = 0; i < n; ++i) {
            const uint16_t word = uint16_t(bytes[2 * i] << 8 | bytes[2 * i + 1]);
            buffer[done + i] = int16_t(cg_to_pic2_word(word));
        }
        done += n;
    }
    last_line_fetched = y;
}

int write_pic2_file(FILE* input, const char* out_name, int16_t width, int16_t height) {
    pic2_set_saver(kSaver, 15, -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(out_name, params.text_line, nullptr, params.author, 1);
    if (!h) {
        pic2_perror(nullptr);
        return -1;
    }
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(h, &buf, 0, 0, width, height, "P2BM", -1);
    while (line >= 0) {
        if ((line & 7) == 0) std::fprintf(stderr, "line = %3d\r", line);
        fetch_cg_line(input, 0, line, buf, width);
        line = pic2_line(h, &buf);
    }
    std::fputs("            \r", stderr);
    if (line == -1) {
        pic2_perror(nullptr);
        // The run ends here; the half-written file stays as it is.
        pic2_abandon(h);
        return -1;
    }
    if (pic2_close(h) != 0) {
        pic2_perror(nullptr);
        return -1;
    }
    return 0;
}

int export_pic2(FILE* input, const char* out_name, int16_t width, int16_t height) {
    std::printf("Imagesize : %4d x %4d\n", width, height);
    params.text_line[0] = '\0';
    const char* user = std::getenv("PIC2_USER");
    std::strncpy(params.author, user ? user : kNoAuthor, kAuthorBytes);
    params.author[kAuthorBytes] = '\0';
    return write_pic2_file(input, out_name, width, height);
}
