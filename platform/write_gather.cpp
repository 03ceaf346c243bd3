#include "platform/write_gather.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kFiles = 4;

struct Gathered {
    int fd = -1;
    size_t length = 0;  // bytes held
    int failed = 0;     // errno of a write that failed; every later call fails with it
    char buf[WriteGathering::kBlock];
};

PlatformFileOps g_base;  // the operations underneath
Gathered g_files[kFiles];

Gathered* find(int fd) {
    for (Gathered& f : g_files)
        if (f.fd >= 0 && f.fd == fd) return &f;
    return nullptr;
}

// Writes out what is held. False, with errno, when it failed (now or before).
bool flush(Gathered& f) {
    if (f.failed) {
        errno = f.failed;
        return false;
    }
    if (f.length == 0) return true;
    const long n = g_base.write(f.fd, f.buf, f.length);
    if (n != long(f.length)) {
        // A short write without a cause is a full disk.
        f.failed = n < 0 ? errno : ENOSPC;
        f.length = 0;
        errno = f.failed;
        return false;
    }
    f.length = 0;
    return true;
}

int gathering_create(const char* path) {
    const int fd = g_base.create(path);
    if (fd < 0) return fd;
    for (Gathered& f : g_files) {
        if (f.fd >= 0) continue;
        f.fd = fd;
        f.length = 0;
        f.failed = 0;
        return fd;
    }
    return fd;  // more open at once than slots: written as it comes
}

long gathering_write(int fd, const void* buf, size_t count) {
    Gathered* f = find(fd);
    if (!f) return g_base.write(fd, buf, count);
    if (f->length + count > sizeof f->buf && !flush(*f)) return -1;
    if (f->failed) {
        errno = f->failed;
        return -1;
    }
    if (count >= sizeof f->buf) {
        // A large write goes straight out.
        const long n = g_base.write(fd, buf, count);
        if (n < 0) f->failed = errno;
        return n;
    }
    std::memcpy(f->buf + f->length, buf, count);
    f->length += count;
    return long(count);
}

int64_t gathering_seek(int fd, int64_t offset, int whence) {
    Gathered* f = find(fd);
    if (!f) return g_base.seek(fd, offset, whence);
    if (whence == SEEK_CUR && offset == 0 && !f->failed) {
        // Where the next write goes, without writing anything out.
        const int64_t at = g_base.seek(fd, 0, SEEK_CUR);
        return at < 0 ? at : at + int64_t(f->length);
    }
    if (!flush(*f)) return -1;
    return g_base.seek(fd, offset, whence);
}

long gathering_read(int fd, void* buf, size_t count) {
    Gathered* f = find(fd);
    if (f && !flush(*f)) return -1;
    return g_base.read(fd, buf, count);
}

int gathering_sync(int fd) {
    Gathered* f = find(fd);
    if (f && !flush(*f)) return -1;
    return g_base.sync(fd);
}

int gathering_close(int fd) {
    Gathered* f = find(fd);
    if (!f) return g_base.close(fd);
    const bool ok = flush(*f);
    const int e = errno;
    f->fd = -1;
    f->length = 0;
    f->failed = 0;
    const int r = g_base.close(fd);
    if (!ok) {
        errno = e;
        return -1;
    }
    return r;
}

}  // namespace

WriteGathering::WriteGathering() : saved_(platform_file_ops) {
    g_base = saved_;
    platform_file_ops = {saved_.open_read, saved_.open_rw, gathering_create, gathering_read,
                         gathering_write,  gathering_seek, gathering_close,  gathering_sync};
}

WriteGathering::~WriteGathering() {
    for (Gathered& f : g_files) {
        f.fd = -1;
        f.length = 0;
        f.failed = 0;
    }
    platform_file_ops = saved_;
}
