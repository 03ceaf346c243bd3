// An in-memory file system behind platform_file_ops, so the harnesses can
// hand the library a file made of the fuzzer's bytes and let it write its
// output without touching the disk. Paths are plain names; nothing is shared
// with the real file system.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/fileio.h"

namespace memfs {

// Larger files than this are refused as a full disk: a damaged size field
// must not make a harness allocate gigabytes.
inline constexpr size_t kMaxFileSize = size_t(64) << 20;

struct OpenFile {
    std::string path;
    int64_t pos = 0;
    bool writable = false;
};

struct State {
    std::map<std::string, std::vector<uint8_t>> files;
    std::map<int, OpenFile> open;
    int next_fd = 100;
};

inline State& state() {
    static State s;
    return s;
}

inline int open_common(const char* path, bool writable, bool create) {
    State& s = state();
    auto it = s.files.find(path);
    if (it == s.files.end()) {
        if (!create) {
            errno = ENOENT;
            return -1;
        }
        it = s.files.emplace(path, std::vector<uint8_t>{}).first;
    } else if (create) {
        it->second.clear();
    }
    const int fd = s.next_fd++;
    s.open[fd] = OpenFile{path, 0, writable};
    return fd;
}

inline int op_open_read(const char* path) {
    return open_common(path, false, false);
}
inline int op_open_rw(const char* path) {
    return open_common(path, true, false);
}
inline int op_create(const char* path) {
    return open_common(path, true, true);
}

inline OpenFile* find_fd(int fd) {
    auto it = state().open.find(fd);
    if (it == state().open.end()) {
        errno = EBADF;
        return nullptr;
    }
    return &it->second;
}

inline long op_read(int fd, void* buf, size_t count) {
    OpenFile* f = find_fd(fd);
    if (!f) return -1;
    const std::vector<uint8_t>& data = state().files[f->path];
    if (f->pos >= int64_t(data.size())) return 0;
    const size_t n = std::min(count, data.size() - size_t(f->pos));
    std::memcpy(buf, data.data() + f->pos, n);
    f->pos += int64_t(n);
    return long(n);
}

inline long op_write(int fd, const void* buf, size_t count) {
    OpenFile* f = find_fd(fd);
    if (!f) return -1;
    if (!f->writable) {
        errno = EBADF;
        return -1;
    }
    std::vector<uint8_t>& data = state().files[f->path];
    if (size_t(f->pos) > kMaxFileSize || count > kMaxFileSize - size_t(f->pos)) {
        errno = ENOSPC;
        return -1;
    }
    const size_t end = size_t(f->pos) + count;
    if (end > data.size()) data.resize(end);
    if (count) std::memcpy(data.data() + f->pos, buf, count);
    f->pos = int64_t(end);
    return long(count);
}

inline int64_t op_seek(int fd, int64_t offset, int whence) {
    OpenFile* f = find_fd(fd);
    if (!f) return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) base = int64_t(state().files[f->path].size());
    if ((offset < 0 && base + offset < 0) || offset > INT64_MAX / 2 ||
        base + offset > INT64_MAX / 2) {
        errno = EINVAL;
        return -1;
    }
    f->pos = base + offset;
    return f->pos;
}

inline int op_close(int fd) {
    if (state().open.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// Memory is as lasting as it gets here.
inline int op_sync(int fd) {
    if (find_fd(fd)) return 0;
    errno = EBADF;
    return -1;
}

inline constexpr PlatformFileOps kOps = {op_open_read, op_open_rw, op_create, op_read,
                                         op_write,     op_seek,    op_close,  op_sync};

// Serves platform_file_ops from memory for its lifetime; starts empty.
struct Scope {
    PlatformFileOps saved = platform_file_ops;
    Scope() {
        state() = State{};
        platform_file_ops = kOps;
    }
    ~Scope() {
        platform_file_ops = saved;
        state() = State{};
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

inline void put(const std::string& path, const uint8_t* data, size_t size) {
    state().files[path] = std::vector<uint8_t>(data, data + size);
}

inline const std::vector<uint8_t>* get(const std::string& path) {
    auto it = state().files.find(path);
    return it == state().files.end() ? nullptr : &it->second;
}

// Descriptors left open: every handle the library made must be closed.
inline size_t open_count() {
    return state().open.size();
}

}  // namespace memfs
