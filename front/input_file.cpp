#include "front/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fileio.h"

int open_input(const char* path, struct stat& info) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_input(int fd, size_t size, std::vector<uint8_t>& bytes, std::string& failure) {
    bytes.resize(size);
    // One byte past the measured size is asked for too: a file that grew
    // since it was measured holds some other picture, as one that shrank does.
    uint8_t past_end = 0;
    size_t done = 0;
    while (done <= size) {
        uint8_t* at = done < size ? bytes.data() + done : &past_end;
        const size_t want = done < size ? size - done : 1;
        // A read that fails after delivering part of what was asked returns
        // that part and leaves its cause in errno: that is a failure too.
        errno = 0;
        const long n = platform_file_ops.read(fd, at, want);
        const int cause = errno;
        if (n < 0 || (size_t(n) < want && cause != 0 && cause != EINTR)) {
            failure = std::strerror(n < 0 && cause == 0 ? EIO : cause);
            return false;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    if (done == size) return true;
    failure = done < size ? "it ended after " + std::to_string(done) + " of its " +
                                std::to_string(size) + " bytes (it changed while being read)"
                          : "it grew past its " + std::to_string(size) + " bytes while being read";
    return false;
}
