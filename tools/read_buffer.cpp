/*
 * Puts a 64 KiB read buffer between platform_file_ops and the operations in force before it.
 * Constructing a ReadBuffering installs the buffered table; a file then opened for reading takes a
 * slot in g_files, and its reads and seeks work on the slot's own position. Descriptors without a
 * slot pass straight through to g_base.
 */
#include "tools/read_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kBufferSize = size_t(1) << 16;
constexpr int kFiles = 8;

struct Buffered {
    // -1 marks a free slot.
    int fd = -1;
    int64_t pos = 0;    // where the next read starts
    int64_t start = 0;  // file position of buf[0]
    size_t length = 0;  // bytes held
    std::vector<char> buf;
};

PlatformFileOps g_base;  // the operations underneath
Buffered g_files[kFiles];

Buffered* find(int fd) {
    for (Buffered& f : g_files)
        if (f.fd >= 0 && f.fd == fd) return &f;
    return nullptr;
}

int buffered_open_read(const char* path) {
    const int fd = g_base.open_read(path);
    if (fd < 0) return fd;
    for (Buffered& f : g_files) {
        if (f.fd >= 0) continue;
        f.fd = fd;
        f.pos = f.start = 0;
        f.length = 0;
        f.buf.resize(kBufferSize);
        return fd;
    }
    return fd;  // more open at once than slots: read unbuffered
}

long buffered_read(int fd, void* out, size_t count) {
    Buffered* f = find(fd);
    if (!f) return g_base.read(fd, out, count);
    char* dst = static_cast<char*>(out);
    size_t done = 0;
    while (done < count) {
        // Served from memory: with start 65536, length 65536 and pos 70000, at is 4464 and up to
        // 61072 bytes can be copied before a refill.
        if (f->pos >= f->start && f->pos < f->start + int64_t(f->length)) {
            const size_t at = size_t(f->pos - f->start);
            const size_t n = std::min(count - done, f->length - at);
            std::memcpy(dst + done, f->buf.data() + at, n);
            done += n;
            f->pos += int64_t(n);
            continue;
        }
        // The descriptor's own offset seldom equals pos, because refills read ahead and
        // buffered_seek changes only pos, so it is set before every real read.
        if (g_base.seek(fd, f->pos, SEEK_SET) < 0) return done > 0 ? long(done) : -1;
        if (count - done >= kBufferSize) {
            // A large read goes straight to its place.
            const long n = g_base.read(fd, dst + done, count - done);
            if (n < 0) return done > 0 ? long(done) : -1;
            done += size_t(n);
            f->pos += n;
            break;
        }
        const long n = g_base.read(fd, f->buf.data(), kBufferSize);
        f->start = f->pos;
        // After an error or at end of file the buffer counts as empty, so old bytes are not taken
        // for those at the new start.
        f->length = n > 0 ? size_t(n) : 0;
        if (n < 0) return done > 0 ? long(done) : -1;
        if (n == 0) break;
    }
    return long(done);
}

int64_t buffered_seek(int fd, int64_t offset, int whence) {
    Buffered* f = find(fd);
    if (!f) return g_base.seek(fd, offset, whence);
    int64_t to = offset;
    if (whence == SEEK_CUR) to = f->pos + offset;
    if (whence == SEEK_END) {
        // This moves the descriptor's offset but not pos; the next real read seeks again anyway.
        const int64_t end = g_base.seek(fd, 0, SEEK_END);
        if (end < 0) return -1;
        to = end + offset;
    }
    if (to < 0) {
        errno = EINVAL;
        return -1;
    }
    f->pos = to;
    return to;
}

long buffered_write(int fd, const void* buf, size_t count) {
    if (Buffered* f = find(fd)) f->length = 0;
    return g_base.write(fd, buf, count);
}

int buffered_close(int fd) {
    // The slot is freed before the close, since the system may give the same number to a later
    // open.
    if (Buffered* f = find(fd)) {
        f->fd = -1;
        f->length = 0;
    }
    return g_base.close(fd);
}

}  // namespace

ReadBuffering::ReadBuffering() : saved_(platform_file_ops) {
    g_base = saved_;
    platform_file_ops = {buffered_open_read, saved_.open_rw, saved_.create,  buffered_read,
                         buffered_write,     buffered_seek,  buffered_close, saved_.sync};
}

ReadBuffering::~ReadBuffering() {
    for (Buffered& f : g_files) f = Buffered{};
    platform_file_ops = saved_;
}
