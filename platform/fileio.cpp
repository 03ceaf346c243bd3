/*
 * Wraps the POSIX file calls in functions that fill a table of pointers, and sends the descriptor
 * callbacks through that table. The table in force begins as a copy of the constant one, so a
 * replaced entry takes effect at the next callback while the constant stays available for
 * restoring.
 */
#include "platform/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

int posix_open_read(const char* path) {
    return ::open(path, O_RDONLY | O_CLOEXEC);
}
int posix_open_rw(const char* path) {
    return ::open(path, O_RDWR | O_CLOEXEC);
}
// Read and write for all, as the umask allows: the files are ordinary documents.
int posix_create(const char* path) {
    return ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// All count bytes, one read or write after another and again after a
// signal: fewer at the end of the input, -1 when an error comes before any.
template <class Transfer>
long transfer_all(size_t count, Transfer transfer) {
    // With count 10 and a first transfer of 4, the next call asks for 6 bytes at offset 4.
    size_t done = 0;
    while (done < count) {
        const ssize_t n = transfer(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already moved are reported as a short count; -1 here would hide them from the
            // caller.
            return done > 0 ? long(done) : -1;
        }
        // Zero must end the loop, or a read at the end of the input would repeat forever.
        if (n == 0) break;
        done += size_t(n);
    }
    return long(done);
}

long posix_read(int fd, void* buf, size_t count) {
    return transfer_all(count, [&](size_t done) {
        return ::read(fd, static_cast<char*>(buf) + done, count - done);
    });
}

long posix_write(int fd, const void* buf, size_t count) {
    return transfer_all(count, [&](size_t done) {
        return ::write(fd, static_cast<const char*>(buf) + done, count - done);
    });
}

int64_t posix_seek(int fd, int64_t offset, int whence) {
    return ::lseek(fd, offset, whence);
}
int posix_close(int fd) {
    return ::close(fd);
}
int posix_sync(int fd) {
    return ::fdatasync(fd);
}

}  // namespace

const PlatformFileOps platform_posix_file_ops = {
    posix_open_read, posix_open_rw, posix_create, posix_read,
    posix_write,     posix_seek,    posix_close,  posix_sync,
};

PlatformFileOps platform_file_ops = platform_posix_file_ops;

void* fd_as_user(int fd) {
    // The cast through intptr_t widens the int to pointer size. Descriptor 0 becomes a null
    // pointer on POSIX hosts, so a null user is a valid descriptor here.
    return reinterpret_cast<void*>(intptr_t(fd));
}
int user_as_fd(void* user) {
    return int(reinterpret_cast<intptr_t>(user));
}
long fd_user_read(void* user, void* buf, size_t count) {
    return platform_file_ops.read(user_as_fd(user), buf, count);
}
long fd_user_write(void* user, const void* buf, size_t count) {
    return platform_file_ops.write(user_as_fd(user), buf, count);
}
int64_t fd_user_seek(void* user, int64_t offset, int whence) {
    return platform_file_ops.seek(user_as_fd(user), offset, whence);
}
int fd_user_sync(void* user) {
    return platform_file_ops.sync(user_as_fd(user));
}
int fd_user_close(void* user) {
    return platform_file_ops.close(user_as_fd(user));
}
