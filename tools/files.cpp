/*
 * Opens the files a command reads and writes, locks a file, and changes a file in place with a way
 * back. A regular input leaves its device and inode in g_inputs, and OutputFile::open compares its
 * target with that table, so inputs have to be opened before outputs. A change in place goes in
 * order: FileLock::lock, FileChange::open with that lock, begin, writes through fd(), then keep or
 * undo. The bytes that restore the file sit in the global g_change, where undo, the destructor and
 * the signal work all reach them through put_back.
 */
#include "tools/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The open FileChange, in plain storage that a signal handler may use.
struct OpenChange {
    // Set last in begin() and cleared before the descriptor is closed, so that a signal finds
    // either no change or one whose other fields are complete.
    volatile sig_atomic_t open = 0;
    int fd = -1;
    off_t length = 0;
    off_t header_at = 0;
    off_t tail_at = 0;
    size_t tail_size = 0;
    unsigned char header[FileChange::kHeaderSize];
    unsigned char tail[FileChange::kMaxTail];
};
OpenChange g_change;

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, or the loop could spin for ever.
bool pwrite_all(int fd, const unsigned char* buf, size_t n, off_t at) {
    for (size_t done = 0; done < n;) {
        const ssize_t w = pwrite(fd, buf + done, n - done, at + off_t(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// Puts the file of the open change back; async-signal-safe. The old
// terminator goes back first, so that the new blocks are out of the file's
// reach before anything else changes.
bool put_back() {
    OpenChange& c = g_change;
    bool ok = pwrite_all(c.fd, c.tail, c.tail_size, c.tail_at);
    ok = pwrite_all(c.fd, c.header, sizeof c.header, c.header_at) && ok;
    // Cuts off what was appended: a file of 1000 bytes that grew to 5000 goes back to 1000. After
    // a failed write the length is left alone.
    while (ok && ftruncate(c.fd, c.length) != 0)
        if (errno != EINTR) ok = false;
    return fsync(c.fd) == 0 && ok;
}

// Leaves open set: put_back writes the same saved bytes to the same places, so it can run again
// over an undo() that the signal interrupted.
void on_signal() {
    if (g_change.open) put_back();
}

// The files the live inputs are, so that no output replaces one.
struct LiveInput {
    bool used = false;
    // Device and inode together identify a file whatever its name, so a hard or symbolic link to
    // an input is recognised too.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
};
constexpr int kInputs = 8;
LiveInput g_inputs[kInputs];

int add_input(const std::string& name, const struct stat& st) {
    for (int i = 0; i < kInputs; ++i) {
        if (g_inputs[i].used) continue;
        g_inputs[i] = {true, st.st_dev, st.st_ino, name};
        return i;
    }
    return -1;
}

// The name of the live input that `st` is, or nullptr.
const std::string* input_named_by(const struct stat& st) {
    for (const LiveInput& in : g_inputs)
        if (in.used && in.dev == st.st_dev && in.ino == st.st_ino) return &in.name;
    return nullptr;
}

bool refuse_input(const struct stat& st, std::string& error) {
    const std::string* input = input_named_by(st);
    if (!input) return false;
    error = "is the input file " + *input + "; it is not written over";
    return true;
}

}  // namespace

void install_cleanup_handlers() {
    safefile_set_program("pic2tool");
    safefile_install_handlers();
    safefile_set_signal_work(on_signal);
}

InputFile::~InputFile() {
    if (slot_ >= 0) g_inputs[slot_] = LiveInput{};
}

// On success path_ is either the name itself, for a regular file, or the temporary copy. Standard
// input is copied even when it is redirected from a regular file, as it has no name to reopen.
bool InputFile::open(const std::string& name, std::string& error, uint64_t max_bytes) {
    const bool from_stdin = name == "-";
    // Without O_NONBLOCK, opening a pipe that has no writer waits for one.
    const int fd = from_stdin ? STDIN_FILENO
                              : ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    // With standard input redirected from a file, that file is entered as well, so that an output
    // naming it is refused.
    if (known && S_ISREG(st.st_mode)) slot_ = add_input(from_stdin ? "(standard input)" : name, st);
    if (!from_stdin) {
        if (known && S_ISDIR(st.st_mode)) {
            close(fd);
            error = "is a directory";
            return false;
        }
        if (!known || S_ISREG(st.st_mode)) {
            close(fd);
            path_ = name;
            return true;
        }
        // A pipe or a device: read it like standard input, waiting for data
        // only while a writer is there.
        const int flags = fcntl(fd, F_GETFL);
        // Blocking again, or a read from a pipe that is empty for the moment would fail with
        // EAGAIN.
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const auto done = [&](bool ok) {
        if (!from_stdin) close(fd);
        return ok;
    };
    const char* tmp = std::getenv("TMPDIR");
    const int copy =
        temp_.create(tmp && *tmp ? tmp : "/tmp", from_stdin ? "stdin" : base_of(name), 0600);
    if (copy < 0) {
        error = std::string("cannot keep the input: ") + std::strerror(errno);
        return done(false);
    }
    path_ = temp_.path();
    const bool ok = copy_all(fd, copy, max_bytes);
    // Kept now, because close below may change errno before the message is made.
    const int copy_errno = errno;
    if (close(copy) != 0 && ok) {
        error = std::string("cannot keep the input: ") + std::strerror(errno);
        return done(false);
    }
    if (!ok)
        error = "cannot read " + std::string(from_stdin ? "standard input" : "it") + ": " +
                (copy_errno == EFBIG ? "it holds more than " + std::to_string(max_bytes) + " bytes"
                                     : std::string(std::strerror(copy_errno)));
    return done(ok);
}

bool OutputFile::open(const std::string& target, std::string& error) {
    struct stat st {};
    const int fd = target == "-" ? STDOUT_FILENO : safefile_descriptor_named(target);
    if (fd >= 0) {
        if (fstat(fd, &st) != 0) {
            error = "not an open file descriptor";
            return false;
        }
        if (refuse_input(st, error)) return false;
    } else if (stat(target.c_str(), &st) == 0) {
        // stat follows symbolic links, so a link to an input is refused as well. A target that
        // does not exist yet skips these checks.
        if (S_ISDIR(st.st_mode)) {
            error = "is a directory";
            return false;
        }
        if (refuse_input(st, error)) return false;
    }
    if (!file_.open(target, SafeFile::Kind::kByPath, SafeFile::Targets::kDescriptors)) {
        error = errno == EISDIR
                    ? std::string("is a directory")
                    : "cannot create a file in " + dir_of(target) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (!file_.commit()) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    return true;
}

FileLock::~FileLock() {
    if (fd_ >= 0) close(fd_);
}

bool FileLock::lock(const std::string& path, std::string& error,
                    void (*waiting)(const std::string&)) {
    bool told = false;
    for (;;) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = std::strerror(errno);
            return false;
        }
        // Tried without waiting first, so that `waiting` is called only when someone else holds
        // the lock, and before the call that blocks.
        int r = flock(fd, LOCK_EX | LOCK_NB);
        if (r != 0 && errno == EWOULDBLOCK) {
            if (!told && waiting) waiting(path);
            told = true;
            while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (r != 0) {
            error = std::string("cannot lock the file: ") + std::strerror(errno);
            close(fd);
            return false;
        }
        // The holder may have replaced the file by a new one of the same
        // name; then the lock to take is that file's.
        struct stat held {
        }, named{};
        // Say the holder had inode 10 and put inode 11 under the name: the lock just gained is on
        // 10, the numbers differ, and the next round opens and locks 11.
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            fd_ = fd;
            return true;
        }
        close(fd);
        if (stat(path.c_str(), &named) != 0) {
            error = std::strerror(errno);
            return false;
        }
    }
}

bool FileLock::holds(int fd) const {
    struct stat held {
    }, other{};
    return fd_ >= 0 && fstat(fd_, &held) == 0 && fstat(fd, &other) == 0 &&
           held.st_dev == other.st_dev && held.st_ino == other.st_ino;
}

FileChange::~FileChange() {
    std::string ignored;
    // A begun change is undone, one only opened is closed, and after keep() or undo() there is
    // nothing left to do.
    if (g_change.open) {
        undo(ignored);
    } else if (g_change.fd >= 0) {
        close(g_change.fd);
        g_change.fd = -1;
    }
}

bool FileChange::open(const std::string& path, const FileLock& lock, std::string& error) {
    OpenChange& c = g_change;
    if (c.open || c.fd >= 0) {
        error = "another change is open";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    const auto refuse = [&](const std::string& why) {
        close(fd);
        error = why;
        return false;
    };
    if (fstat(fd, &st) != 0) return refuse(std::strerror(errno));
    // The open went by name, which may lead to a new file by now; the lock would then be on the
    // old file and not cover this one.
    if (!S_ISREG(st.st_mode) || !lock.holds(fd))
        return refuse("it was replaced by another file meanwhile");
    // open stays 0, so a signal or the destructor leaves the contents alone until begin()
    // succeeds.
    c.fd = fd;
    return true;
}

bool FileChange::begin(int64_t header_at, int64_t tail_at, std::string& error) {
    OpenChange& c = g_change;
    if (c.open || c.fd < 0) {
        error = "no file is open for the change";
        return false;
    }
    const int fd = c.fd;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    // The tail must start behind the whole header and hold at least 8 bytes: with header_at 0 and
    // a file of 1000 bytes, tail_at may be 124 to 992.
    if (tail_at < header_at + int64_t(kHeaderSize) || tail_at + 8 > st.st_size) {
        error = "its blocks do not end where it was read";
        return false;
    }
    // The check above makes the difference positive, so the cast cannot wrap. The empty `error`
    // tells this case from a real failure.
    if (uint64_t(st.st_size - tail_at) > kMaxTail) {
        error.clear();
        return false;
    }
    c.tail_size = size_t(st.st_size - tail_at);
    const auto read_at = [&](unsigned char* buf, size_t n, off_t at) {
        for (size_t done = 0; done < n;) {
            const ssize_t r = pread(fd, buf + done, n - done, at + off_t(done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += size_t(r);
        }
        return true;
    };
    if (!read_at(c.header, sizeof c.header, off_t(header_at)) ||
        !read_at(c.tail, c.tail_size, off_t(tail_at))) {
        error = std::string("cannot read it again: ") + std::strerror(errno);
        return false;
    }
    c.length = st.st_size;
    c.header_at = off_t(header_at);
    c.tail_at = off_t(tail_at);
    c.open = 1;
    return true;
}

int FileChange::fd() const {
    return g_change.fd;
}

bool FileChange::still_named(const std::string& path, std::string& error) const {
    struct stat held {
    }, named{};
    if (fstat(g_change.fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return true;
    error = "it was replaced by another file meanwhile";
    return false;
}

bool FileChange::keep(std::string& error) {
    OpenChange& c = g_change;
    // Flushed while the change is still open, so that after a failure undo() or the destructor can
    // still put the file back.
    if (fsync(c.fd) != 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    c.open = 0;
    close(c.fd);
    c.fd = -1;
    return true;
}

bool FileChange::undo(std::string& error) {
    OpenChange& c = g_change;
    const bool ok = put_back();
    if (!ok) error = std::strerror(errno);
    // The change ends even when putting back failed, so the destructor does not try again.
    c.open = 0;
    close(c.fd);
    c.fd = -1;
    return ok;
}

bool copy_file(const std::string& from, const std::string& to, std::string& error) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (in < 0) {
        error = std::strerror(errno);
        return false;
    }
    // No O_CREAT: `to` must exist already, and its old contents are dropped. O_NOFOLLOW makes a
    // symbolic link at that name an error.
    const int out = ::open(to.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        error = std::strerror(errno);
        close(in);
        return false;
    }
    const auto failed = [&](const std::string& what) {
        error = what + std::strerror(errno);
        close(in);
        close(out);
        return false;
    };
    struct stat st {};
    if (fstat(in, &st) != 0) return failed("");
    if (!copy_all(in, out)) return failed("");
    // The owner first: a change of owner drops the set-ID bits, which the
    // mode then gives back.
    struct stat made {};
    if (fstat(out, &made) != 0) return failed("");
    if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
        fchown(out, st.st_uid, st.st_gid) != 0)
        return failed("a copy cannot keep its owner: ");
    if (fchmod(out, st.st_mode & 07777) != 0) return failed("a copy cannot keep its mode: ");
    // Extended attributes carry the ACLs (system.posix_acl_access).
    std::vector<char> names(4096);
    ssize_t len;
    while ((len = flistxattr(in, names.data(), names.size())) < 0 && errno == ERANGE)
        names.resize(names.size() * 2);
    // A file system without attributes (ENOTSUP) is accepted: len is -1 and the loop below does
    // not run.
    if (len < 0 && errno != ENOTSUP) return failed("cannot read its attributes: ");
    // Names lie one after another, each ended by a zero byte: for user.a and user.bc, `at` is 0,
    // then 7, and the loop ends at 15.
    for (ssize_t at = 0; at < len; at += ssize_t(std::strlen(names.data() + at)) + 1) {
        const char* key = names.data() + at;
        std::vector<char> value(256);
        ssize_t n;
        while ((n = fgetxattr(in, key, value.data(), value.size())) < 0 && errno == ERANGE)
            value.resize(value.size() * 2);
        if (n < 0 || fsetxattr(out, key, value.data(), size_t(n), 0) != 0)
            return failed("a copy cannot keep its attribute " + std::string(key) + ": ");
    }
    close(in);
    // close can report a write that failed late, so the copy counts only after it succeeds.
    if (close(out) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}
