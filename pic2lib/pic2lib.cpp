// The PIC2 library's operations: handles and their accessors, byte I/O,
// buffer sets, and creating, reading and appending files. The error table
// is in pic2_errors.cpp.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pic2lib/pic2_codec.h"
#include "platform/fileio.h"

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

int pic2_has_codec(const char* tag) {
    return tag && pic2_find_format(tag) ? 1 : 0;
}

// --- What callers may read of a handle ---

const Pic2Header* pic2_header(const Pic2File* h) {
    return h ? h->header : nullptr;
}

const Pic2BlockHeader* pic2_block(const Pic2File* h) {
    return h ? h->block : nullptr;
}

int32_t pic2_block_offset(const Pic2File* h) {
    return h ? h->block_pos : 0;
}

int16_t pic2_palette_count(const Pic2File* h) {
    return h ? h->palette_count : 0;
}

int16_t pic2_palette_bits(const Pic2File* h) {
    return h ? h->palette_bits : 0;
}

const uint8_t* pic2_palette_entries(const Pic2File* h) {
    return h ? &h->palette[0][0] : nullptr;
}

uint16_t pic2_palette_stated(const Pic2File* h) {
    return h ? h->palette_stated : 0;
}

const char* pic2_comment(const Pic2File* h) {
    return h ? h->comment : nullptr;
}

int pic2_is_prefixed(const Pic2File* h) {
    return h && h->prefixed ? 1 : 0;
}

int16_t pic2_error(const Pic2File* h) {
    return h ? h->error : 0;
}

// --- Errors ---

static void pic2_set_system_error(Pic2File* h) {
    pic2_set_error(h, pic2_code_of_errno(errno));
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

// --- Streams ---

namespace {

// The library's own stream over a descriptor, for the path functions: the
// operations in force (platform_file_ops), so that tests can put faults
// under every file the library opens by path.
constexpr Pic2Io kFdIo = {fd_user_read, fd_user_write, fd_user_seek,
                          nullptr,      fd_user_sync,  fd_user_close};

// The stream moved to `at` (by default where the handle's next read or
// write happens).
bool place_stream(Pic2File* h, int64_t at) {
    if (h->stream_pos == at) return true;
    if (!h->io.seek) {
        errno = ESPIPE;
        return false;
    }
    const int64_t r = h->io.seek(h->io_user, at, SEEK_SET);
    if (r != at) {
        if (r >= 0) errno = ESPIPE;
        h->stream_pos = -1;
        return false;
    }
    h->stream_pos = r;
    return true;
}
bool place_stream(Pic2File* h) {
    return place_stream(h, h->pos);
}

// The stream's size, or -1 with errno.
int64_t stream_size(Pic2File* h) {
    if (h->in_memory) return int64_t(h->read_len);
    if (h->io.size) {
        const int64_t n = h->io.size(h->io_user);
        if (n >= 0) return n;
    }
    if (!h->io.seek) {
        errno = ESPIPE;
        return -1;
    }
    const int64_t end = h->io.seek(h->io_user, 0, SEEK_END);
    h->stream_pos = end;
    return end;
}

// One read of the stream at `at` into buf: the count, 0 at the end, -1
// with errno.
long stream_read(Pic2File* h, int64_t at, void* buf, size_t count) {
    if (!h->io.read) {
        errno = EBADF;
        return -1;
    }
    if (!place_stream(h, at)) return -1;
    const long n = h->io.read(h->io_user, buf, count);
    if (n < 0 || size_t(n) > count) {
        h->stream_pos = -1;
        if (n >= 0) errno = EIO;
        return -1;
    }
    h->stream_pos += n;
    return n;
}

}  // namespace

// --- Byte I/O; positions count from the header, a prefix is hidden ---

int32_t pic2_read(Pic2File* h, void* buf, int32_t count) {
    // Mostly all of it is in the buffer (the walk's small reads).
    if (count > 0 && h->pos >= h->read_start &&
        h->pos + count <= h->read_start + int64_t(h->read_len)) {
        std::memcpy(buf, h->read_data + (h->pos - h->read_start), size_t(count));
        h->pos += count;
        return count;
    }
    int32_t done = 0;
    while (done < count) {
        const int32_t n = pic2_read_some(h, static_cast<uint8_t*>(buf) + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    if (done < count) pic2_set_error(h, PIC2_ESHORT);
    return done;
}

int32_t pic2_read_some(Pic2File* h, void* buf, int32_t count) {
    if (count <= 0) return 0;
    uint8_t* dst = static_cast<uint8_t*>(buf);
    const int64_t held_end = h->read_start + int64_t(h->read_len);
    if (h->pos >= h->read_start && h->pos < held_end) {
        const size_t at = size_t(h->pos - h->read_start);
        const size_t n = std::min(size_t(count), h->read_len - at);
        std::memcpy(dst, h->read_data + at, n);
        h->pos += int64_t(n);
        return int32_t(n);
    }
    if (h->in_memory) return 0;
    if (count < kPic2ReadBufSize && !h->read_own)
        h->read_own = static_cast<uint8_t*>(std::malloc(kPic2ReadBufSize));
    if (count >= kPic2ReadBufSize || !h->read_own) {
        // Straight to its place.
        const long n = stream_read(h, h->pos, dst, size_t(count));
        if (n < 0) {
            pic2_set_system_error(h);
            return -1;
        }
        h->pos += n;
        return int32_t(n);
    }
    h->read_len = 0;
    // A walk steps over each block's data, mostly to just past what the
    // buffer holds: reading on from where the stream stands reaches it
    // without a seek, the buffer then covering it.
    int64_t start = h->pos;
    if (h->stream_pos >= 0 && h->pos > h->stream_pos &&
        h->pos - h->stream_pos < kPic2ReadBufSize / 2)
        start = h->stream_pos;
    long n = stream_read(h, start, h->read_own, kPic2ReadBufSize);
    if (n >= 0 && start + n <= h->pos) {
        // The end of the stream, or a short read that stopped before pos.
        if (n == 0) return 0;
        start = h->pos;
        n = stream_read(h, start, h->read_own, kPic2ReadBufSize);
    }
    if (n < 0) {
        pic2_set_system_error(h);
        return -1;
    }
    h->read_data = h->read_own;
    h->read_start = start;
    h->read_len = size_t(n);
    const size_t at = size_t(h->pos - start);
    const int32_t got = int32_t(std::min(long(count), n - long(at)));
    std::memcpy(dst, h->read_own + at, size_t(got));
    h->pos += got;
    return got;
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
    // What the buffer holds may be written over.
    if (!h->in_memory) h->read_len = 0;
    if (!h->io.write) errno = EBADF;
    if (!h->io.write || !place_stream(h)) {
        pic2_set_system_error(h);
        return -1;
    }
    const long n = h->io.write(h->io_user, buf, size_t(count));
    if (n < 0 || n > count) {
        h->stream_pos = -1;
        if (n >= 0) errno = EIO;
        pic2_set_system_error(h);
        return -1;
    }
    h->pos += n;
    h->stream_pos = h->pos;
    if (n != count) pic2_set_error(h, PIC2_ENOSPC);
    return int32_t(n);
}

void pic2_write_u8(Pic2File* h, uint8_t v) {
    pic2_write(h, &v, 1);
}

void pic2_write_u16(Pic2File* h, uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    pic2_write(h, b, 2);
}

void pic2_write_u32(Pic2File* h, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    pic2_write(h, b, 4);
}

// The stream is moved only when it is next read or written, so that seeks
// between reads the buffer serves cost nothing.
int32_t pic2_seek(Pic2File* h, int32_t pos, int origin) {
    const int64_t shift = h->prefixed ? PIC2_PREFIX_SIZE : 0;
    int64_t to = pos;
    if (origin == 1) {
        to += h->pos;
    } else if (origin == 2) {
        const int64_t end = stream_size(h);
        if (end < 0) {
            pic2_set_system_error(h);
            return -1;
        }
        to += end;
    } else {
        to += shift;
    }
    if (to < 0 || to - shift > INT32_MAX) {
        errno = EINVAL;
        pic2_set_system_error(h);
        return -1;
    }
    h->pos = to;
    return int32_t(to - shift);
}

int32_t pic2_tell(Pic2File* h) {
    const int64_t shift = h->prefixed ? PIC2_PREFIX_SIZE : 0;
    return int32_t(h->pos - shift);
}

void pic2_drop_read_buffer(Pic2File* h) {
    if (!h->in_memory) h->read_len = 0;
}

// --- Buffer set of a block ---

int pic2_alloc_buffers(Pic2File* h) {
    pic2_free_buffers(h);
    const size_t w = pic2_buffer_cells(h->block->width);
    if (!h->work_area) {
        pic2_errno = 0;
        bool ok = true;
        for (int32_t*& b : h->wide_buf)
            ok &= (b = static_cast<int32_t*>(pic2_zalloc(w * 4))) != nullptr;
        for (uint8_t*& b : h->narrow_buf)
            ok &= (b = static_cast<uint8_t*>(pic2_zalloc(w))) != nullptr;
        ok &= (h->table_64k = static_cast<uint8_t*>(pic2_zalloc(kPic2Table64kSize))) != nullptr;
        ok &= (h->table_1k = static_cast<uint8_t*>(pic2_zalloc(kPic2Table1kSize))) != nullptr;
        ok &= (h->table_32k = static_cast<uint8_t*>(pic2_zalloc(kPic2Table32kSize))) != nullptr;
        if (!ok) {
            pic2_free_buffers(h);
            pic2_errno = PIC2_ENOMEM;
            return -1;
        }
        return 0;
    }
    const size_t need = pic2_buffer_set_size(h->block->width);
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
    h->table_1k = h->table_64k + kPic2Table64kSize;
    h->table_32k = h->table_1k + kPic2Table1kSize;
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

// Settings for the next create or append, the calling thread's own: each
// thread starts with the defaults (no palette, no saver text, depth 0).
struct Pic2Settings {
    int16_t palette_count;
    int16_t palette_bits;
    uint8_t palette[256][3];
    char saver[31];
    int16_t depth, width, height, aux1, aux2;
    uint8_t raw_lines;
};
thread_local Pic2Settings pic2_settings{};

}  // namespace

bool pic2_raw_lines() {
    return pic2_settings.raw_lines != 0;
}

void pic2_set_palette(int16_t count, int16_t bits, const uint8_t* entries) {
    if (count > 256) count = 256;
    if (count < 0) count = 0;
    if (bits > 8) bits = 8;
    pic2_settings.palette_count = count;
    pic2_settings.palette_bits = bits;
    if (entries && count > 0) std::memcpy(pic2_settings.palette, entries, size_t(count) * 3);
}

void pic2_set_saver(const char* saver, int16_t depth, int16_t width, int16_t height, int16_t aux1,
                    int16_t aux2, uint8_t raw_lines) {
    std::memset(pic2_settings.saver, 0, sizeof pic2_settings.saver);
    if (saver) std::strncpy(pic2_settings.saver, saver, 30);
    pic2_settings.depth = depth;
    pic2_settings.width = width;
    pic2_settings.height = height;
    pic2_settings.aux1 = aux1;
    pic2_settings.aux2 = aux2;
    pic2_settings.raw_lines = raw_lines;
}

// --- Records as stored: big-endian at the fixed offsets ---

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(get16(p)) << 16 | get16(p + 2);
}

void encode_header(const Pic2Header& hd, uint8_t* out) {
    std::memcpy(out, &hd, 98);  // the text part is stored as it stands
    put16(out + 98, hd.flags);
    put16(out + 100, hd.user_word);
    put32(out + 102, hd.time);
    put32(out + 106, hd.data_offset);
    put16(out + 110, uint16_t(hd.depth));
    put16(out + 112, uint16_t(hd.aux1));
    put16(out + 114, uint16_t(hd.aux2));
    put16(out + 116, uint16_t(hd.width));
    put16(out + 118, uint16_t(hd.height));
    std::memcpy(out + 120, hd.reserved, 4);
}

void decode_header(const uint8_t* in, Pic2Header& hd) {
    std::memcpy(&hd, in, 98);
    hd.flags = get16(in + 98);
    hd.user_word = get16(in + 100);
    hd.time = get32(in + 102);
    hd.data_offset = get32(in + 106);
    hd.depth = int16_t(get16(in + 110));
    hd.aux1 = int16_t(get16(in + 112));
    hd.aux2 = int16_t(get16(in + 114));
    hd.width = int16_t(get16(in + 116));
    hd.height = int16_t(get16(in + 118));
    std::memcpy(hd.reserved, in + 120, 4);
}

void encode_block(const Pic2BlockHeader& b, uint8_t* out) {
    std::memcpy(out, b.tag, 4);
    put32(out + 4, b.size);
    put16(out + 8, b.flags);
    put16(out + 10, uint16_t(b.width));
    put16(out + 12, uint16_t(b.height));
    put16(out + 14, uint16_t(b.x));
    put16(out + 16, uint16_t(b.y));
    put32(out + 18, b.transparent);
    std::memcpy(out + 22, b.reserved, 4);
}

// The 18 bytes behind tag and size.
void decode_block_rest(const uint8_t* in, Pic2BlockHeader& b) {
    b.flags = get16(in);
    b.width = int16_t(get16(in + 2));
    b.height = int16_t(get16(in + 4));
    b.x = int16_t(get16(in + 6));
    b.y = int16_t(get16(in + 8));
    b.transparent = get32(in + 10);
    std::memcpy(b.reserved, in + 14, 4);
}

// An extent edge kept in an int16 field: far edges saturate instead of
// wrapping round to negative values.
int16_t grow_extent(int16_t current, int32_t edge) {
    if (edge > INT16_MAX) edge = INT16_MAX;
    return edge > current ? int16_t(edge) : current;
}

// Releases a handle and everything it owns; the file is closed by the caller.
void release_handle(Pic2File* h) {
    pic2_free_buffers(h);
    std::free(h->read_own);
    std::free(h->comment);
    std::free(h->block);
    std::free(h->header);
    std::free(h);
}

// Closes the handle's stream: 0, or -1 with errno.
int close_stream(Pic2File* h) {
    return h->io.close ? h->io.close(h->io_user) : 0;
}

// The way out of an open or create that failed: closes the handle's file
// (one the library opened), releases the handle and leaves code in
// pic2_errno.
Pic2File* discard_handle(Pic2File* h, int16_t code) {
    if (h->close_on_failure) close_stream(h);
    release_handle(h);
    pic2_errno = code;
    return nullptr;
}

// A zero-filled handle with its two records for a stream, or null with 8
// (and the stream closed when it is the library's own).
Pic2File* new_handle(const Pic2Io& io, void* user, Pic2Mode mode, bool own_stream) {
    Pic2File* h = static_cast<Pic2File*>(pic2_zalloc(sizeof(Pic2File)));
    if (!h) {
        if (own_stream && io.close) io.close(user);
        pic2_errno = PIC2_ENOMEM;
        return nullptr;
    }
    h->io = io;
    h->io_user = user;
    h->close_on_failure = own_stream;
    h->stream_pos = -1;
    h->mode = mode;
    h->header = static_cast<Pic2Header*>(pic2_zalloc(sizeof(Pic2Header)));
    h->block = static_cast<Pic2BlockHeader*>(pic2_zalloc(sizeof(Pic2BlockHeader)));
    if (!h->header || !h->block) return discard_handle(h, PIC2_ENOMEM);
    return h;
}

// The base name of a path up to its first dot.
void fill_file_name(char* field, const char* path) {
    const char* base = path ? path : "";
    for (const char* p = base; *p; ++p)
        if (*p == ':' || *p == '/' || *p == '\\') base = p + 1;
    int n = 0;
    while (n < 8 && base[n] != '\0' && base[n] != '.') ++n;
    std::memcpy(field, base, size_t(n));
    std::memset(field + n, ' ', size_t(8 - n));
}

// The comment as stored: LF becomes CR LF, CR is dropped, one NUL follows.
// Written in one call rather than byte by byte.
void write_comment(Pic2File* h, const char* comment) {
    const size_t len = std::strlen(comment);
    char* out = static_cast<char*>(pic2_zalloc(2 * len + 1));
    if (!out) {
        pic2_set_error(h, PIC2_ENOMEM);
        return;
    }
    size_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (comment[i] == '\r') continue;
        if (comment[i] == '\n') out[n++] = '\r';
        out[n++] = comment[i];
    }
    out[n++] = '\0';
    pic2_write(h, out, int32_t(n));
    std::free(out);
}

// The time a closed file carries: SOURCE_DATE_EPOCH when it holds a number
// of seconds the field can store, so that a build or a test that sets it
// gets the same bytes from every run; the current time otherwise.
uint32_t stamp_time() {
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long v = std::strtoull(epoch, &end, 10);
        if (*epoch >= '0' && *epoch <= '9' && *end == '\0' && errno == 0 && v <= UINT32_MAX)
            return uint32_t(v);
    }
    return uint32_t(std::time(nullptr));
}

// The header as pic2_close stores it: the extent filled in where it was
// left to the blocks, the time stamped.
bool write_header(Pic2File* h) {
    Pic2Header& hd = *h->header;
    if (hd.width < 0) hd.width = h->max_width;
    if (hd.height < 0) hd.height = h->max_height;
    hd.time = h->time_given ? h->time : stamp_time();
    uint8_t rec[PIC2_HEADER_SIZE];
    encode_header(hd, rec);
    return pic2_seek(h, 0, 0) >= 0 && pic2_write(h, rec, PIC2_HEADER_SIZE) == PIC2_HEADER_SIZE;
}

bool sync_stream(Pic2File* h) {
    if (!h->io.sync || h->io.sync(h->io_user) == 0) return true;
    pic2_set_system_error(h);
    return false;
}

// Writes the terminator behind the last block, then the header. An append
// that made a block links it in last, after everything else is on disk:
// the new blocks and their terminator flushed, then the header that
// describes the new file, flushed, then the held tag byte over the old
// terminator, one byte that lands whole or not at all. A crash before that
// byte leaves the old blocks (under the old header or the new one, which
// only widens the canvas), and the same append run again writes the same
// bytes and completes the file. Nothing is linked after any failure on the
// handle: the file then reads as before the append.
void finish_write(Pic2File* h) {
    static constexpr uint8_t kZero[4] = {0, 0, 0, 0};
    const bool sought = pic2_seek(h, h->next_pos, 0) >= 0;
    const bool first = pic2_write(h, kZero, 4) == 4;
    const bool second = pic2_write(h, kZero, 4) == 4;
    if (!h->held_ready) {
        write_header(h);
        return;
    }
    if (!sought || !first || !second || h->error) return;
    if (!sync_stream(h) || !write_header(h) || !sync_stream(h)) return;
    if (pic2_seek(h, h->append_pos, 0) >= 0) pic2_write(h, &h->held_tag, 1);
}

bool no_block_in_progress(Pic2File* h) {
    if (h && h->line_fn) return false;
    pic2_errno = PIC2_EFORMAT;
    return true;
}

}  // namespace

namespace {

// Writes the front of a new file on h's stream and fills in its header;
// file_name as pic2_create takes it from its path.
Pic2File* create_on(Pic2File* h, const char* file_name, const char* text_line, const char* comment,
                    const char* author, int16_t user_word) {
    const Pic2Settings& s = pic2_settings;

    pic2_seek(h, PIC2_HEADER_SIZE, 0);
    if (s.palette_count > 0) {
        uint8_t rec[3 + 256 * 3];
        rec[0] = uint8_t(s.palette_bits);
        put16(rec + 1, uint16_t(s.palette_count));
        std::memcpy(rec + 3, s.palette, size_t(s.palette_count) * 3);
        pic2_write(h, rec, 3 + int32_t(s.palette_count) * 3);
    }
    if (comment) write_comment(h, comment);
    h->next_pos = pic2_tell(h);

    Pic2Header& hd = *h->header;
    std::memcpy(hd.magic, "P2DT", 4);
    pic2_copy_padded(hd.author, author, 18);
    fill_file_name(hd.file_name, file_name);
    std::memcpy(hd.crlf1, "\r\n", 2);
    pic2_copy_padded(hd.text_line, text_line, 30);
    std::memcpy(hd.crlf2, "\r\n", 2);
    pic2_copy_padded(hd.saver, s.saver, 30);
    std::memcpy(hd.crlf3, "\r\n", 2);
    hd.eof_mark = 0x1A;
    hd.zero = 0;
    hd.flags = s.palette_count > 0 ? 1 : 0;
    hd.user_word = uint16_t(user_word);
    hd.time = 0;
    hd.data_offset = uint32_t(h->next_pos);
    hd.depth = s.depth;
    hd.aux1 = s.aux1;
    hd.aux2 = s.aux2;
    hd.width = s.width;
    hd.height = s.height;

    h->palette_count = s.palette_count;
    h->palette_bits = s.palette_bits;
    std::memcpy(h->palette, s.palette, sizeof h->palette);

    if (h->error) return discard_handle(h, h->error);
    return h;
}

}  // namespace

Pic2File* pic2_create(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word) {
    const int fd = platform_file_ops.create(path);
    if (fd < 0) {
        pic2_set_system_error(nullptr);
        return nullptr;
    }
    Pic2File* h = new_handle(kFdIo, fd_as_user(fd), Pic2Mode::write, true);
    if (!h) return nullptr;
    h->stream_pos = 0;
    return create_on(h, path, text_line, comment, author, user_word);
}

Pic2File* pic2_create_io(const Pic2Io* io, void* user, const char* file_name, const char* text_line,
                         const char* comment, const char* author, int16_t user_word) {
    if (!io || !io->write || !io->seek) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    Pic2File* h = new_handle(*io, user, Pic2Mode::write, false);
    if (!h) return nullptr;
    return create_on(h, file_name, text_line, comment, author, user_word);
}

int16_t pic2_begin_write(Pic2File* h, int32_t** line_buf, int16_t x, int16_t y, int16_t width,
                         int16_t height, const char* tag, int32_t transparent) {
    if (!h || h->mode != Pic2Mode::write || !tag || width < 0 || height < 0) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const Pic2Format* f = pic2_find_format(tag);
    if (!f) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    h->line_fn = nullptr;
    h->failures_at_begin = h->failures;
    Pic2BlockHeader& b = *h->block;
    std::memcpy(b.tag, f->tag, 4);
    b.size = 0;
    b.width = width;
    b.height = height;
    b.x = x;
    b.y = y;
    std::memset(b.reserved, 0, 4);
    if (transparent == -1) {
        b.flags = 0;
        b.transparent = 0;
    } else {
        b.flags = 1;
        b.transparent = uint32_t(transparent);
    }
    h->max_width = grow_extent(h->max_width, int32_t(x < 0 ? 0 : x) + width);
    h->max_height = grow_extent(h->max_height, int32_t(y < 0 ? 0 : y) + height);

    if (pic2_alloc_buffers(h) != 0) {
        // A work area too small records nothing of its own; report it as
        // the shortage of memory that it is.
        if (h->work_area) pic2_errno = PIC2_ENOMEM;
        return -1;
    }
    const int16_t r = f->begin_write(h, line_buf);
    if (r != 0) {
        h->line_fn = nullptr;
        pic2_free_buffers(h);
    }
    return r;
}

namespace {

// The line function of a read block that has delivered all its lines: it
// keeps answering -2 without touching the released buffers.
int16_t read_block_done(Pic2File*, int32_t**) {
    return -2;
}

}  // namespace

int16_t pic2_line(Pic2File* h, int32_t** line_buf) {
    if (no_block_in_progress(h)) return -1;
    const int16_t r = h->line_fn(h, line_buf);
    if (r != -1 && r != -2) return r;
    h->line_fn = h->mode == Pic2Mode::read && r == -2 ? read_block_done : nullptr;
    if (h->mode == Pic2Mode::write && r == -2) {
        const int32_t end = pic2_tell(h);
        pic2_seek(h, h->next_pos, 0);
        h->block->size = uint32_t(end - h->next_pos);
        uint8_t rec[PIC2_BLOCK_HEADER_SIZE];
        encode_block(*h->block, rec);
        if (h->appending && h->next_pos == h->append_pos) {
            // Over the old terminator: all but the byte that makes it one.
            h->held_tag = rec[0];
            h->held_ready = true;
            pic2_seek(h, h->next_pos + 1, 0);
            pic2_write(h, rec + 1, PIC2_BLOCK_HEADER_SIZE - 1);
        } else {
            pic2_write(h, rec, PIC2_BLOCK_HEADER_SIZE);
        }
        h->next_pos = end;
        // A block any of whose writes failed is not complete: the caller
        // hears of it now, not only at the close, and an append links
        // nothing in.
        if (h->failures != h->failures_at_begin) {
            pic2_errno = h->error;
            pic2_free_buffers(h);
            return -1;
        }
    }
    pic2_free_buffers(h);
    return r;
}

void pic2_set_time(Pic2File* h, uint32_t time) {
    if (!h || h->mode != Pic2Mode::write) return;
    h->time_given = true;
    h->time = time;
}

int pic2_close(Pic2File* h) {
    if (!h) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    if (h->mode == Pic2Mode::write) finish_write(h);
    int16_t noted = h->error;
    if (close_stream(h) != 0) noted = pic2_code_of_errno(errno);
    release_handle(h);
    if (noted) {
        pic2_errno = noted;
        return -1;
    }
    return 0;
}

void pic2_set_file_name(Pic2File* h, const char* name) {
    if (!h || h->mode != Pic2Mode::write) return;
    pic2_copy_padded(h->header->file_name, name, 8);
}

void pic2_abandon(Pic2File* h) {
    if (!h) return;
    close_stream(h);
    release_handle(h);
}

// --- Reading ---

namespace {

// Reads and drops count bytes, so that a file ending inside them reads short.
void skip_bytes(Pic2File* h, int32_t count) {
    while (count > 0 && !h->error) {
        const int32_t n = count < kPic2IoBufSize ? count : kPic2IoBufSize;
        pic2_read(h, h->io_buf, n);
        count -= n;
    }
}

// Reads the header, palette and comment; records the first failure.
void read_front(Pic2File* h) {
    // Each step stops at the first failure, so that its cause is the one
    // reported rather than what a later read makes of the damage.
    uint8_t rec[PIC2_HEADER_SIZE] = {};
    if (pic2_read(h, rec, PIC2_HEADER_SIZE) < 0) return;
    if (std::memcmp(rec, "P2DT", 4) != 0) {
        std::memset(rec, 0, sizeof rec);
        pic2_seek(h, PIC2_PREFIX_SIZE, 0);
        if (pic2_read(h, rec, PIC2_HEADER_SIZE) < 0) return;
        if (std::memcmp(rec, "P2DT", 4) != 0) {
            pic2_set_error(h, PIC2_EFORMAT);
            return;
        }
        h->prefixed = 1;
    }
    decode_header(rec, *h->header);
    if (h->error) return;

    if (h->header->flags & 1) {
        h->palette_bits = pic2_read_u8(h);
        if (h->error) return;
        const uint16_t count = pic2_read_u16(h);
        if (h->error) return;
        const int32_t kept = count > 256 ? 256 : count;
        pic2_read(h, h->palette, kept * 3);
        skip_bytes(h, (int32_t(count) - kept) * 3);
        if (h->error) return;
        h->palette_count = int16_t(kept);
        h->palette_stated = count;
    }

    // The comment runs from here to data_offset, which must lie inside the file.
    const int32_t here = pic2_tell(h);
    const int32_t end = pic2_seek(h, 0, 2);
    if (h->error) return;
    const uint32_t data_offset = h->header->data_offset;
    if (data_offset < uint32_t(here) || data_offset > uint32_t(end)) {
        pic2_set_error(h, PIC2_EFORMAT);
        return;
    }
    pic2_seek(h, here, 0);
    const int32_t n = int32_t(data_offset - uint32_t(here));
    h->comment = static_cast<char*>(pic2_zalloc(size_t(n) + 1));
    if (!h->comment) {
        pic2_set_error(h, PIC2_ENOMEM);
        return;
    }
    pic2_read(h, h->comment, n);
    h->max_width = h->header->width;
    h->max_height = h->header->height;
    h->next_pos = pic2_tell(h);
    h->walk_whole = true;
}

}  // namespace

namespace {

Pic2File* open_front(Pic2File* h) {
    read_front(h);
    if (h->error) return discard_handle(h, h->error);
    return h;
}

}  // namespace

Pic2File* pic2_open(const char* path) {
    const int fd = platform_file_ops.open_read(path);
    if (fd < 0) {
        pic2_set_system_error(nullptr);
        return nullptr;
    }
    Pic2File* h = new_handle(kFdIo, fd_as_user(fd), Pic2Mode::read, true);
    if (!h) return nullptr;
    h->stream_pos = 0;
    return open_front(h);
}

Pic2File* pic2_open_io(const Pic2Io* io, void* user) {
    if (!io || !io->read || !io->seek) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    Pic2File* h = new_handle(*io, user, Pic2Mode::read, false);
    if (!h) return nullptr;
    return open_front(h);
}

Pic2File* pic2_open_memory(const void* data, size_t size) {
    if (!data && size > 0) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    Pic2File* h = new_handle(Pic2Io{}, nullptr, Pic2Mode::read, false);
    if (!h) return nullptr;
    h->in_memory = true;
    h->read_data = static_cast<const uint8_t*>(data);
    h->read_len = size;
    h->stream_pos = 0;
    return open_front(h);
}

namespace {

// One walk step from next_pos: the block header there, or the terminator.
int walk_step(Pic2File* h) {
    if (h->error) {
        pic2_errno = h->error;
        return -1;
    }
    uint8_t copy[PIC2_BLOCK_HEADER_SIZE];
    const uint8_t* rec = copy;
    pic2_seek(h, h->next_pos, 0);
    // Mostly the whole block header is in the read buffer: it is decoded
    // there, and only as much of it as the tag calls for is taken as read.
    const bool held = h->pos >= h->read_start &&
                      h->pos + PIC2_BLOCK_HEADER_SIZE <= h->read_start + int64_t(h->read_len);
    if (held) {
        rec = h->read_data + (h->pos - h->read_start);
        h->pos += 8;
    } else {
        pic2_read(h, copy, 8);
    }
    if (h->error) return -1;
    Pic2BlockHeader& b = *h->block;
    std::memcpy(b.tag, rec, 4);
    b.size = get32(rec + 4);
    if (b.tag[0] == 0) return 0;
    // A size that cannot hold its own header would visit the same block
    // forever; one that carries past the positions a handle can address
    // would wrap back into the file. Either way the walk cannot go on.
    if (b.size < uint32_t(PIC2_BLOCK_HEADER_SIZE) ||
        uint64_t(uint32_t(h->next_pos)) + b.size > uint64_t(INT32_MAX)) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    h->block_pos = h->next_pos;
    h->next_pos = int32_t(uint32_t(h->next_pos) + b.size);
    if (!pic2_find_format(b.tag)) return 2;
    if (held)
        h->pos += PIC2_BLOCK_HEADER_SIZE - 8;
    else
        pic2_read(h, copy + 8, PIC2_BLOCK_HEADER_SIZE - 8);
    if (h->error) return -1;
    decode_block_rest(rec + 8, b);
    h->max_width = grow_extent(h->max_width, int32_t(b.x) + b.width);
    h->max_height = grow_extent(h->max_height, int32_t(b.y) + b.height);
    return 1;
}

}  // namespace

int pic2_first_block(Pic2File* h) {
    if (!h || h->mode != Pic2Mode::read) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    // Each walk from the start gathers the extent afresh, so that what a
    // jump to a block added does not stay in it.
    h->next_pos = int32_t(h->header->data_offset);
    h->max_width = h->header->width;
    h->max_height = h->header->height;
    h->walk_whole = true;
    const int r = walk_step(h);
    h->walked_to_end = r == 0;
    return r;
}

int pic2_next_block(Pic2File* h) {
    if (!h || h->mode != Pic2Mode::read) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const int r = walk_step(h);
    h->walked_to_end = r == 0 && h->walk_whole;
    return r;
}

int pic2_block_at(Pic2File* h, int32_t offset) {
    if (!h || h->mode != Pic2Mode::read || offset < 0 ||
        uint32_t(offset) < h->header->data_offset) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    h->next_pos = offset;
    h->walk_whole = false;
    h->walked_to_end = false;
    return walk_step(h);
}

int16_t pic2_begin_read(Pic2File* h) {
    if (!h || h->mode != Pic2Mode::read) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    h->line_fn = nullptr;
    const Pic2Format* f = pic2_find_format(h->block->tag);
    if (!f || h->block->width < 0) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    if (pic2_alloc_buffers(h) != 0) {
        if (h->work_area) pic2_errno = PIC2_ENOMEM;
        return -1;
    }
    const int16_t r = f->begin_read(h);
    if (r != 0) {
        h->line_fn = nullptr;
        pic2_free_buffers(h);
    }
    return r;
}

// --- Appending ---

namespace {

// Checks an opened file for an append and walks its blocks: h, or null
// with pic2_errno and the handle released.
Pic2File* walk_for_append(Pic2File* h) {
    if (h->header->depth != pic2_settings.depth) return discard_handle(h, PIC2_EFORMAT);
    int r = pic2_first_block(h);
    while (r > 0) r = pic2_next_block(h);
    if (r < 0) return discard_handle(h, pic2_errno);
    return h;
}

// Turns a walked handle into one that writes after its last block.
Pic2File* start_append(Pic2File* h, const char* author, int16_t user_word) {
    const Pic2Settings& s = pic2_settings;
    Pic2Header& hd = *h->header;
    pic2_copy_padded(hd.author, author, 18);
    pic2_copy_padded(hd.saver, s.saver, 30);
    hd.user_word = uint16_t(user_word);
    hd.aux1 = s.aux1;
    hd.aux2 = s.aux2;
    hd.width = s.width;
    hd.height = s.height;
    h->mode = Pic2Mode::write;
    h->appending = true;
    h->append_pos = h->next_pos;
    return h;
}

}  // namespace

Pic2File* pic2_append(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word) {
    Pic2File* h = pic2_open(path);
    if (!h) {
        if (pic2_errno == PIC2_ENOENT)
            return pic2_create(path, text_line, comment, author, user_word);
        return nullptr;  // an existing file that is no PIC2 file is never replaced
    }
    if (!walk_for_append(h)) return nullptr;
    // Everything that can fail has been checked: only now is the file
    // opened for writing, and nothing is written before the caller's blocks.
    const int fd = platform_file_ops.open_rw(path);
    if (fd < 0) return discard_handle(h, pic2_code_of_errno(errno));
    const int read_fd = user_as_fd(h->io_user);
    h->io_user = fd_as_user(fd);
    h->stream_pos = -1;
    h->read_len = 0;
    if (platform_file_ops.close(read_fd) != 0) return discard_handle(h, pic2_code_of_errno(errno));
    return start_append(h, author, user_word);
}

Pic2File* pic2_append_io(const Pic2Io* io, void* user, const char* text_line, const char* comment,
                         const char* author, int16_t user_word) {
    (void)text_line;
    (void)comment;
    if (!io || !io->read || !io->write || !io->seek) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    Pic2File* h = new_handle(*io, user, Pic2Mode::read, false);
    if (!h) return nullptr;
    // An empty stream holds no file to add to; creating one is the caller's
    // choice (pic2_create_io).
    const int64_t size = stream_size(h);
    if (size == 0) return discard_handle(h, PIC2_EFORMAT);
    if (!open_front(h) || !walk_for_append(h)) return nullptr;
    return start_append(h, author, user_word);
}

Pic2File* pic2_append_walked(Pic2File* h, const char* author, int16_t user_word) {
    // The library's own streams (pic2_open's descriptor is read-only) and
    // bytes in memory cannot take the blocks.
    if (!h || h->mode != Pic2Mode::read || h->close_on_failure || h->in_memory || !h->io.write) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    if (h->error) {
        pic2_errno = h->error;
        return nullptr;
    }
    if (!h->walked_to_end || h->header->depth != pic2_settings.depth) {
        pic2_errno = PIC2_EFORMAT;
        return nullptr;
    }
    // A block left part read gives its buffers back; the writer makes its own.
    h->line_fn = nullptr;
    pic2_free_buffers(h);
    return start_append(h, author, user_word);
}
