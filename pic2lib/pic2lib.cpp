// The PIC2 library: handle, errors, byte I/O and buffer sets.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pic2lib/pic2.h"
#include "platform/console.h"
#include "platform/fileio.h"

int16_t pic2_errno = 0;

const Pic2Format pic2_formats[4] = {
    {{'P', '2', 'B', 'I'}, p2bm_begin_read, p2bm_begin_write},
    {{'P', '2', 'B', 'M'}, p2bm_begin_read, p2bm_begin_write},
    {{'P', '2', 'S', 'F'}, p2sf_begin_read, p2sf_begin_write},
    {{'P', '2', 'S', 'S'}, p2ss_begin_read, p2ss_begin_write},
};

const Pic2Format* pic2_find_format(const char* tag) {
    for (const Pic2Format& f : pic2_formats)
        if (std::memcmp(f.tag, tag, 4) == 0) return &f;
    return nullptr;
}

// --- Errors ---

namespace {

// Host error numbers onto the library's codes. Causes outside the table keep
// the host's number unless it would read as one of the table's own causes
// (Linux's EIO is 5, its ENOEXEC 8), in which case it moves above them.
int16_t pic2_code_of_errno(int e) {
    switch (e) {
        case ENOENT: return PIC2_ENOENT;
        case EACCES:
        case EPERM:
        case EROFS: return PIC2_EACCES;
        case ENOMEM: return PIC2_ENOMEM;
        case ENOSPC:
        case EDQUOT: return PIC2_ENOSPC;
        default:
            if (e == 5 || e == 8) return int16_t(1000 + e);
            return int16_t(e);
    }
}

}  // namespace

void pic2_set_error(Pic2File* h, int16_t code) {
    if (h) h->error = code;
    pic2_errno = code;
}

static void pic2_set_system_error(Pic2File* h) { pic2_set_error(h, pic2_code_of_errno(errno)); }

const char* pic2_message(int code) {
    switch (code) {
        case PIC2_ENOENT: return "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
        case PIC2_EACCES: return "\x8f\x91\x82\xab\x8d\x9e\x82\xdd\x82\xaa\x82\xc5\x82\xab\x82\xdc\x82\xb9\x82\xf1";
        case PIC2_ENOMEM: return "\x83\x81\x83\x82\x83\x8a\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
        case PIC2_ENOSPC: return "\x83\x66\x83\x42\x83\x58\x83\x4e\x82\xaa\x88\xea\x94\x74\x82\xc5\x82\xb7";
        case PIC2_ESHORT: return "\x83\x74\x83\x40\x83\x43\x83\x8b\x82\xcd\x82\xe0\x82\xa4\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1";
        case PIC2_EFORMAT: return "\x83\x74\x83\x48\x81\x5b\x83\x7d\x83\x62\x83\x67\x82\xaa\x96\xa2\x92\x6d\x82\xdc\x82\xbd\x82\xcd\x95\x73\x90\xb3\x82\xc5\x82\xb7";
        default: return "\x83\x47\x83\x89\x81\x5b\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd";
    }
}

void pic2_perror(const char* text) {
    console_write(stderr, pic2_message(pic2_errno));
    if (text)
        std::fprintf(stderr, ":%s\n", text);
    else
        std::fputc('\n', stderr);
}

// --- Memory and text fields ---

void* pic2_zalloc(size_t size) {
    void* p = std::calloc(1, size ? size : 1);
    if (!p) pic2_errno = PIC2_ENOMEM;
    return p;
}

void pic2_copy_padded(char* field, const char* text, int width) {
    int i = 0;
    if (text)
        for (; i < width && text[i] != '\0'; ++i) field[i] = text[i];
    for (; i < width; ++i) field[i] = ' ';
}

// --- Byte I/O; positions count from the header, a prefix is hidden ---

int32_t pic2_read(Pic2File* h, void* buf, int32_t count) {
    const int32_t n = pic2_read_some(h, buf, count);
    if (n >= 0 && n < count) pic2_set_error(h, PIC2_ESHORT);
    return n;
}

int32_t pic2_read_some(Pic2File* h, void* buf, int32_t count) {
    if (count <= 0) return 0;
    const long n = platform_file_ops.read(h->fd, buf, size_t(count));
    if (n < 0) {
        pic2_set_system_error(h);
        return -1;
    }
    return int32_t(n);
}

uint8_t pic2_read_u8(Pic2File* h) {
    uint8_t b = 0;
    pic2_read(h, &b, 1);
    return b;
}

uint16_t pic2_read_u16(Pic2File* h) {
    uint8_t b[2] = {0, 0};
    pic2_read(h, b, 2);
    return uint16_t(b[0] << 8 | b[1]);
}

uint32_t pic2_read_u32(Pic2File* h) {
    uint8_t b[4] = {0, 0, 0, 0};
    pic2_read(h, b, 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

int32_t pic2_write(Pic2File* h, const void* buf, int32_t count) {
    if (count <= 0) return 0;
    const long n = platform_file_ops.write(h->fd, buf, size_t(count));
    if (n < 0) {
        pic2_set_system_error(h);
        return -1;
    }
    if (n != count) pic2_set_error(h, PIC2_ENOSPC);
    return int32_t(n);
}

void pic2_write_u8(Pic2File* h, uint8_t v) { pic2_write(h, &v, 1); }

void pic2_write_u16(Pic2File* h, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    pic2_write(h, b, 2);
}

void pic2_write_u32(Pic2File* h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    pic2_write(h, b, 4);
}

int32_t pic2_seek(Pic2File* h, int32_t pos, int origin) {
    static constexpr int kWhence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    const int64_t shift = h->prefixed ? kPic2PrefixSize : 0;
    int64_t offset = pos;
    if (origin == 0) offset += shift;
    const int64_t r = platform_file_ops.seek(h->fd, offset, kWhence[origin < 0 || origin > 2 ? 0 : origin]);
    if (r < 0) {
        pic2_set_system_error(h);
        return -1;
    }
    return int32_t(r - shift);
}

int32_t pic2_tell(Pic2File* h) { return pic2_seek(h, 0, 1); }

// --- Buffer set of a block ---

int pic2_alloc_buffers(Pic2File* h) {
    pic2_free_buffers(h);
    const size_t w = size_t(h->block->width < 0 ? 0 : h->block->width) + 8;
    if (!h->work_area) {
        pic2_errno = 0;
        bool ok = true;
        for (int32_t*& b : h->wide_buf) ok &= (b = static_cast<int32_t*>(pic2_zalloc(w * 4))) != nullptr;
        for (uint8_t*& b : h->narrow_buf) ok &= (b = static_cast<uint8_t*>(pic2_zalloc(w))) != nullptr;
        ok &= (h->table_64k = static_cast<uint8_t*>(pic2_zalloc(65536))) != nullptr;
        ok &= (h->table_1k = static_cast<uint8_t*>(pic2_zalloc(1024))) != nullptr;
        ok &= (h->table_32k = static_cast<uint8_t*>(pic2_zalloc(32768))) != nullptr;
        if (!ok) {
            pic2_free_buffers(h);
            pic2_errno = PIC2_ENOMEM;
            return -1;
        }
        return 0;
    }
    const size_t need = 17 * w + 99328;
    if (h->work_size < 0 || size_t(h->work_size) < need) return -1;
    uint8_t* p = static_cast<uint8_t*>(h->work_area);
    for (int32_t*& b : h->wide_buf) {
        b = reinterpret_cast<int32_t*>(p);
        p += w * 4;
    }
    for (uint8_t*& b : h->narrow_buf) {
        b = p;
        p += w;
    }
    h->table_64k = p;
    h->table_1k = p + 65536;
    h->table_32k = p + 65536 + 1024;
    return 0;
}

void pic2_free_buffers(Pic2File* h) {
    if (h->work_area) {
        // Carved buffers stay the caller's; only forget them.
        for (int32_t*& b : h->wide_buf) b = nullptr;
        for (uint8_t*& b : h->narrow_buf) b = nullptr;
        h->table_64k = h->table_1k = h->table_32k = nullptr;
        return;
    }
    for (int32_t*& b : h->wide_buf) {
        std::free(b);
        b = nullptr;
    }
    for (uint8_t*& b : h->narrow_buf) {
        std::free(b);
        b = nullptr;
    }
    std::free(h->table_64k);
    std::free(h->table_1k);
    std::free(h->table_32k);
    h->table_64k = h->table_1k = h->table_32k = nullptr;
}

void pic2_set_work_buffer(Pic2File* h, void* area, int32_t size) {
    pic2_free_buffers(h);
    h->work_area = area;
    h->work_size = size;
}

// --- Writing ---

namespace {

// Process-wide settings for the next create or append.
struct Pic2Settings {
    int16_t palette_count;
    int16_t palette_bits;
    uint8_t palette[256][3];
    char saver[31];
    int16_t depth, width, height, aux1, aux2;
    uint8_t raw_lines;
};
Pic2Settings pic2_settings{};

}  // namespace

bool pic2_raw_lines() { return pic2_settings.raw_lines != 0; }
