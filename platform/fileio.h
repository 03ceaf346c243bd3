// Low-level file operations of the host, which the PIC2 library and the
// programs reach their files through. They are a table of function pointers
// so that tests can inject faults (a short write, a failing read at a chosen
// call) and fuzzers can serve files from memory. Each binary has its own
// table: a program linked against libpic2.so has one for its own files
// (a descriptor it hands the library as a Pic2Io among them), and the
// library keeps its copy to itself. Failures return -1 and leave the cause
// in errno.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformFileOps {
    int (*open_read)(const char* path);  // existing file, read only
    int (*open_rw)(const char* path);    // existing file, read and write
    int (*create)(const char* path);     // create or empty, read and write
    long (*read)(int fd, void* buf, size_t count);
    long (*write)(int fd, const void* buf, size_t count);
    int64_t (*seek)(int fd, int64_t offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END
    int (*close)(int fd);
    int (*sync)(int fd);  // the file's data on disk before later writes (fdatasync)
};

// The operations in force; starts as the host's POSIX calls.
extern PlatformFileOps platform_file_ops;

// The host's own operations, for restoring or wrapping.
extern const PlatformFileOps platform_posix_file_ops;

// A descriptor carried as a stream's opaque user pointer, and the
// operations in force on it in the shape of a stream's callbacks (read,
// write, seek, sync, close): for handing a descriptor to code that reads and
// writes through such a table.
void* fd_as_user(int fd);
int user_as_fd(void* user);
long fd_user_read(void* user, void* buf, size_t count);
long fd_user_write(void* user, const void* buf, size_t count);
int64_t fd_user_seek(void* user, int64_t offset, int whence);
int fd_user_sync(void* user);
int fd_user_close(void* user);
