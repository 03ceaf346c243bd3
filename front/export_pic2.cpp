#include "front/export_pic2.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pic2lib/pic2.h"
#include "platform/console.h"
#include "platform/safefile.h"
#include "platform/sjis.h"
#include "platform/write_gather.h"
#include "rawcg/rawcg.h"

namespace {

// "quor.x v0.02β/X68K/Tolvenaris" in Shift_JIS: exactly the 30 bytes of the
// header's saver field.
constexpr char kSaver[] = "quor.x v0.02\x83\xc0/X68K/Tolvenaris";
static_assert(sizeof kSaver - 1 == 30);

// 作者不詳 (author unidentified) in Shift_JIS.
constexpr char kNoAuthor[] = "\x8d\xec\x8e\xd2\x95\x73\x8f\xda";

constexpr size_t kAuthorBytes = 18;
constexpr size_t kFileNameBytes = 8;

// The export parameters, set afresh for every file.
struct ExportParams {
    char text_line[31];
    std::string author;     // at most 18 bytes
    std::string file_name;  // at most 8 bytes
};
ExportParams params;

// A text for a header field of the given width. The header is Shift_JIS:
// in a UTF-8 locale the user's text is converted (a character it cannot
// hold becomes '?') and cut without splitting a character; text that is not
// UTF-8 there is taken to be Shift_JIS already. Other locales give their
// bytes unchanged, cut at the width.
std::string header_text(const std::string& text, size_t width) {
    if (console_is_utf8()) {
        std::string sjis;
        return sjis_fit(utf8_to_sjis_replacing(text, sjis) ? sjis : text, width);
    }
    return text.substr(0, std::min(text.size(), width));
}

// What the header's file name field holds for an output: its own name up to
// the first dot, as the library takes it from a path.
std::string header_file_name(const char* out_name) {
    const char* base = out_name;
    for (const char* p = out_name; *p; ++p)
        if (*p == ':' || *p == '/' || *p == '\\') base = p + 1;
    return header_text(std::string(base, std::strcspn(base, ".")), kFileNameBytes);
}

}  // namespace

void fetch_cg_line(const uint8_t* pixels, int16_t x0, int16_t y, int32_t* buffer, int16_t count) {
    const uint8_t* at = pixels + 2 * (size_t(y) * size_t(count) + size_t(x0));
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t word = uint16_t(at[2 * i] << 8 | at[2 * i + 1]);
        buffer[i] = int16_t(cg_to_pic2_word(word));
    }
}

int write_pic2_file(const uint8_t* pixels, const char* path, const char* out_name, int16_t width,
                    int16_t height) {
    pic2_set_saver(kSaver, 15, -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(path, params.text_line, nullptr, params.author.c_str(), 1);
    if (!h) {
        pic2_perror(out_name);
        return -1;
    }
    pic2_set_file_name(h, params.file_name.c_str());
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(h, &buf, 0, 0, width, height, "P2BM", -1);
    while (line >= 0) {
        if ((line & 7) == 0) std::fprintf(stderr, "line = %3d\r", line);
        fetch_cg_line(pixels, 0, line, buf, width);
        line = pic2_line(h, &buf);
    }
    std::fputs("            \r", stderr);
    if (line == -1) {
        pic2_perror(out_name);
        pic2_abandon(h);
        return -1;
    }
    if (pic2_close(h) != 0) {
        pic2_perror(out_name);
        return -1;
    }
    return 0;
}

int export_pic2(const uint8_t* pixels, const char* out_name, int16_t width, int16_t height) {
    std::printf("Imagesize : %4d x %4d\n", width, height);
    params.text_line[0] = '\0';
    const char* user = std::getenv("PIC2_USER");
    params.author = user ? header_text(user, kAuthorBytes) : std::string(kNoAuthor);
    params.file_name = header_file_name(out_name);

    // The library writes a new file under a name of its own beside the
    // target; it takes the output's name only once complete, and a failure
    // removes it, so no half-written file looks like a finished one.
    SafeFile file;
    if (!file.open(out_name, SafeFile::Kind::kByPath)) {
        pic2_errno = pic2_code_of_errno(errno);
        pic2_perror(out_name);
        return -1;
    }
    // The library writes a line at a time; they go out 8 KiB at once.
    int written;
    {
        const WriteGathering gathering;
        written = write_pic2_file(pixels, file.path().c_str(), out_name, width, height);
    }
    if (written != 0) {
        file.abandon();
        return -1;
    }
    if (!file.commit()) {
        pic2_errno = pic2_code_of_errno(errno);
        pic2_perror(out_name);
        return -1;
    }
    return 0;
}
