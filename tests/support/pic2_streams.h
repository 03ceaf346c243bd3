// A stream over bytes in memory for the library's Pic2Io table: reads in
// pieces of a chosen size, a read or write that fails from a chosen offset
// on, and counts of the calls.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pic2lib/pic2.h"
#include "tests/support/bytes.h"

struct ByteStream {
    Bytes bytes;
    int64_t pos = 0;
    size_t piece = 0;        // the most bytes a read delivers; 0: all asked
    int64_t fail_from = -1;  // a read or write that reaches this offset fails
    int fail_errno = EIO;
    bool fail_writes = false;  // the failure is of writes, not reads
    int reads = 0, writes = 0, seeks = 0, syncs = 0, closes = 0;

    static long read(void* user, void* buf, size_t count) {
        ByteStream& s = *static_cast<ByteStream*>(user);
        ++s.reads;
        if (s.piece && count > s.piece) count = s.piece;
        if (!s.fail_writes && s.fail_from >= 0 && s.pos + int64_t(count) > s.fail_from) {
            errno = s.fail_errno;
            return -1;
        }
        if (s.pos >= int64_t(s.bytes.size())) return 0;
        const size_t n = std::min(count, size_t(int64_t(s.bytes.size()) - s.pos));
        std::memcpy(buf, s.bytes.data() + s.pos, n);
        s.pos += int64_t(n);
        return long(n);
    }
    static long write(void* user, const void* buf, size_t count) {
        ByteStream& s = *static_cast<ByteStream*>(user);
        ++s.writes;
        if (s.fail_writes && s.fail_from >= 0 && s.pos + int64_t(count) > s.fail_from) {
            errno = s.fail_errno;
            return -1;
        }
        if (s.bytes.size() < size_t(s.pos) + count) s.bytes.resize(size_t(s.pos) + count);
        std::memcpy(s.bytes.data() + s.pos, buf, count);
        s.pos += int64_t(count);
        return long(count);
    }
    static int64_t seek(void* user, int64_t offset, int whence) {
        ByteStream& s = *static_cast<ByteStream*>(user);
        ++s.seeks;
        const int64_t base = whence == SEEK_CUR   ? s.pos
                             : whence == SEEK_END ? int64_t(s.bytes.size())
                                                  : 0;
        if (base + offset < 0) {
            errno = EINVAL;
            return -1;
        }
        return s.pos = base + offset;
    }
    static int sync(void* user) {
        ++static_cast<ByteStream*>(user)->syncs;
        return 0;
    }
    static int close(void* user) {
        ++static_cast<ByteStream*>(user)->closes;
        return 0;
    }
};

// The table for a ByteStream; read_only leaves out write and sync.
inline Pic2Io byte_stream_io(bool read_only = false) {
    Pic2Io io{};
    io.read = ByteStream::read;
    io.write = read_only ? nullptr : ByteStream::write;
    io.seek = ByteStream::seek;
    io.sync = read_only ? nullptr : ByteStream::sync;
    io.close = ByteStream::close;
    return io;
}
