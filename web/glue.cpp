// What the page needs beyond the library's own calls: raw CG pictures
// (recognised by their size, as the converter does), header texts into
// Shift_JIS, and a growing memory stream for pic2_create_io, since a page
// has no files to write to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "rawcg/rawcg.h"
#include "pic2lib/pic2.h"
#include "platform/sjis.h"

namespace {

struct WebSink {
    uint8_t* data = nullptr;
    size_t size = 0;      // bytes held
    size_t capacity = 0;  // bytes allocated
    size_t pos = 0;
};

long sink_write(void* user, const void* buf, size_t count) {
    WebSink* s = static_cast<WebSink*>(user);
    if (count > SIZE_MAX - s->pos) return -1;
    const size_t end = s->pos + count;
    if (end > s->capacity) {
        size_t cap = s->capacity ? s->capacity : 65536;
        while (cap < end) cap = cap > SIZE_MAX / 2 ? end : cap * 2;
        void* grown = std::realloc(s->data, cap);
        if (!grown) return -1;
        s->data = static_cast<uint8_t*>(grown);
        s->capacity = cap;
    }
    // A seek past the end leaves a hole that reads as zeros.
    if (s->pos > s->size) std::memset(s->data + s->size, 0, s->pos - s->size);
    std::memcpy(s->data + s->pos, buf, count);
    s->pos = end;
    if (end > s->size) s->size = end;
    return long(count);
}

long sink_read(void* user, void* buf, size_t count) {
    WebSink* s = static_cast<WebSink*>(user);
    if (s->pos >= s->size) return 0;
    const size_t n = count < s->size - s->pos ? count : s->size - s->pos;
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return long(n);
}

int64_t sink_seek(void* user, int64_t offset, int whence) {
    WebSink* s = static_cast<WebSink*>(user);
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? int64_t(s->pos)
                                              : int64_t(s->size);
    if (offset < -base || offset > INT32_MAX - base) return -1;
    s->pos = size_t(base + offset);
    return int64_t(s->pos);
}

int64_t sink_size(void* user) {
    return int64_t(static_cast<WebSink*>(user)->size);
}

const Pic2Io kSinkIo = {sink_read, sink_write, sink_seek, sink_size, nullptr, nullptr};

}  // namespace

extern "C" {

// Width in the high 16 bits, height in the low 16 bits; 0 for a size that
// is no raw CG picture's.
uint32_t web_cg_size(uint32_t file_size) {
    const RawCg cg = cg_dimensions(file_size);
    return uint32_t(uint16_t(cg.width)) << 16 | uint16_t(cg.height);
}

// The pixels of a raw CG picture (width * height big-endian words) as
// 8-bit r, g, b, 255: each 5-bit field shifted up by 3, with its top bits
// repeated below when full_range is set (31 gives 255), as pic2_decode_rgba
// widens 15-bit colour.
void web_cg_rgba(const uint8_t* words, uint32_t pixels, uint8_t* rgba, int full_range) {
    for (uint32_t i = 0; i < pixels; ++i, words += 2, rgba += 4) {
        const uint16_t w = uint16_t(words[0] << 8 | words[1]);
        const unsigned s[3] = {cg_red(w), cg_green(w), cg_blue(w)};
        for (int c = 0; c < 3; ++c) rgba[c] = uint8_t(s[c] << 3 | (full_range ? s[c] >> 2 : 0));
        rgba[3] = 255;
    }
}

// UTF-8 text to Shift_JIS, cut to width bytes (0: no cut) without splitting
// a character, NUL-terminated in out (cap bytes). The length, or -1 when
// the text holds a character Shift_JIS has no code for or does not fit.
int web_utf8_to_sjis(const char* utf8, size_t width, char* out, size_t cap) {
    std::string sjis;
    if (!utf8_to_sjis(utf8, sjis)) return -1;
    if (width) sjis = sjis_fit(sjis, width);
    if (sjis.size() >= cap) return -1;
    std::memcpy(out, sjis.c_str(), sjis.size() + 1);
    return int(sjis.size());
}

WebSink* web_sink_new(void) {
    return new (std::nothrow) WebSink;
}

const uint8_t* web_sink_data(const WebSink* s) {
    return s->data;
}

size_t web_sink_size(const WebSink* s) {
    return s->size;
}

void web_sink_free(WebSink* s) {
    if (!s) return;
    std::free(s->data);
    delete s;
}

// pic2_create_io onto a sink.
Pic2File* web_create(WebSink* s, const char* file_name, const char* text_line, const char* comment,
                     const char* author, int16_t user_word) {
    return pic2_create_io(&kSinkIo, s, file_name, text_line, comment, author, user_word);
}

}  // extern "C"
