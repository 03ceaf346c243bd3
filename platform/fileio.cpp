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

long posix_read(int fd, void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, static_cast<char*>(buf) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? long(done) : -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return long(done);
}

long posix_write(int fd, const void* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, static_cast<const char*>(buf) + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? long(done) : -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return long(done);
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
