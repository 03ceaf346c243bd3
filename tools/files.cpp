#include "tools/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// What a signal handler removes: at most a handful of folders are alive at
// once (one input, one output). Plain arrays, as the handler may touch no heap.
constexpr int kSlots = 4;
char g_dirs[kSlots][PATH_MAX];
char g_files[kSlots][PATH_MAX];

int slot_of(const std::string& dir) {
    for (int i = 0; i < kSlots; ++i)
        if (g_dirs[i][0] != '\0' && dir == g_dirs[i]) return i;
    return -1;
}

// The open FileChange, in plain storage that a signal handler may use.
struct OpenChange {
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
    while (ok && ftruncate(c.fd, c.length) != 0)
        if (errno != EINTR) ok = false;
    return fsync(c.fd) == 0 && ok;
}

void on_signal(int sig) {
    if (g_change.open) put_back();
    for (int i = 0; i < kSlots; ++i) {
        if (g_files[i][0] != '\0') unlink(g_files[i]);
        if (g_dirs[i][0] != '\0') rmdir(g_dirs[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The files the live inputs are, so that no output replaces one.
struct LiveInput {
    bool used = false;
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

bool write_all(int to, const char* buf, size_t n, std::string& error) {
    for (size_t done = 0; done < n;) {
        const ssize_t w = write(to, buf + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// Copies until the end of `from`; more than `max_bytes` is refused.
bool copy_fd(int from, int to, std::string& error, uint64_t max_bytes = UINT64_MAX) {
    char buf[1 << 16];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        total += uint64_t(n);
        if (total > max_bytes) {
            error = "it holds more than " + std::to_string(max_bytes) + " bytes";
            return false;
        }
        if (!write_all(to, buf, size_t(n), error)) return false;
    }
}

// Where temporary files go when they need not sit beside an output.
std::string temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The descriptor a name such as /dev/stdout or /dev/fd/3 stands for, or -1.
// Opening such a name would open the file anew, losing the descriptor's own
// position and append mode, and renaming onto it would replace that file.
int descriptor_named(const std::string& path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    std::string rest;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own})
        if (path.compare(0, prefix.size(), prefix) == 0) rest = path.substr(prefix.size());
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != rest.npos)
        return -1;
    return std::atoi(rest.c_str());
}

}  // namespace

// Only over the default action: a signal the tool was started with ignored
// (nohup) stays ignored, and the run goes on.
void install_cleanup_handlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            std::signal(sig, on_signal);
    }
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    if (!file_.empty()) unlink((path_ + "/" + file_).c_str());
    rmdir(path_.c_str());
    const int i = slot_of(path_);
    if (i >= 0) g_dirs[i][0] = g_files[i][0] = '\0';
}

bool TempDir::make(const std::string& parent, std::string& error) {
    std::string templ = parent + "/.pic2tool-XXXXXX";
    if (templ.size() + 2 >= PATH_MAX) {
        error = "path too long";
        return false;
    }
    if (!mkdtemp(templ.data())) {
        error = "cannot create a file in " + parent + ": " + std::strerror(errno);
        return false;
    }
    path_ = templ;
    for (int i = 0; i < kSlots; ++i) {
        if (g_dirs[i][0] == '\0') {
            std::memcpy(g_dirs[i], path_.c_str(), path_.size() + 1);
            g_files[i][0] = '\0';
            break;
        }
    }
    return true;
}

void TempDir::add_file(const std::string& name) {
    file_ = name;
    const int i = slot_of(path_);
    const std::string full = path_ + "/" + name;
    if (i >= 0 && full.size() < PATH_MAX) std::memcpy(g_files[i], full.c_str(), full.size() + 1);
}

void TempDir::release_file(const std::string& name) {
    if (file_ == name) file_.clear();
    const int i = slot_of(path_);
    if (i >= 0) g_files[i][0] = '\0';
}

InputFile::~InputFile() {
    if (slot_ >= 0) g_inputs[slot_] = LiveInput{};
}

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
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    const auto done = [&](bool ok) {
        if (!from_stdin) close(fd);
        return ok;
    };
    if (!temp_.make(temp_root(), error)) return done(false);
    temp_.add_file("input");
    path_ = temp_.path() + "/input";
    const int copy = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (copy < 0) {
        error = std::string("cannot keep the input: ") + std::strerror(errno);
        return done(false);
    }
    bool ok = copy_fd(fd, copy, error, max_bytes);
    if (close(copy) != 0 && ok) {
        error = std::string("cannot keep the input: ") + std::strerror(errno);
        return done(false);
    }
    if (!ok)
        error = "cannot read " + std::string(from_stdin ? "standard input" : "it") + ": " + error;
    return done(ok);
}

bool OutputFile::open(const std::string& target, const std::string& base_name, std::string& error) {
    target_ = target;
    struct stat st {};
    if (target == "-" || descriptor_named(target) >= 0) {
        fd_ = target == "-" ? STDOUT_FILENO : descriptor_named(target);
        if (fstat(fd_, &st) != 0) {
            error = "not an open file descriptor";
            return false;
        }
        if (refuse_input(st, error)) return false;
        copy_ = true;
    } else if (stat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "is a directory";
            return false;
        }
        if (refuse_input(st, error)) return false;
        // A pipe or a device cannot be replaced; it gets the bytes at the end.
        copy_ = !S_ISREG(st.st_mode);
        struct stat lst {};
        char resolved[PATH_MAX];
        // Replace the file a link points at, not the link.
        if (!copy_ && lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) &&
            realpath(target.c_str(), resolved))
            target_ = resolved;
    }
    if (!temp_.make(copy_ ? temp_root() : dir_of(target_), error)) return false;
    std::string name = base_name.empty() ? std::string("out") : base_name;
    temp_.add_file(name);
    path_ = temp_.path() + "/" + name;
    return true;
}

bool OutputFile::commit(std::string& error) {
    if (!mode_of_.empty()) {
        struct stat st {};
        if (stat(mode_of_.c_str(), &st) == 0) chmod(path_.c_str(), st.st_mode & 07777);
    }
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::strerror(errno);
        return false;
    }
    if (!copy_) {
        // On disk before it takes the name: a crash then leaves the old
        // file or the whole new one, never an empty one.
        const bool synced = fsync(in) == 0;
        const int sync_errno = errno;
        close(in);
        if (!synced) {
            error = std::string("cannot write: ") + std::strerror(sync_errno);
            return false;
        }
        if (rename(path_.c_str(), target_.c_str()) != 0) {
            error = std::string("cannot put the file in place: ") + std::strerror(errno);
            return false;
        }
        temp_.release_file(base_of(path_));
        const int dir = ::open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        return true;
    }
    int out = fd_;
    if (out < 0) {
        out = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (out < 0) {
            error = std::strerror(errno);
            close(in);
            return false;
        }
    } else if (out == STDOUT_FILENO) {
        std::fflush(stdout);
    }
    bool ok = copy_fd(in, out, error);
    close(in);
    if (fd_ < 0 && close(out) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) error = "cannot write: " + error;
    return ok;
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
    if (g_change.open) undo(ignored);
}

bool FileChange::begin(const std::string& path, const FileLock& lock, int64_t header_at,
                       int64_t tail_at, std::string& error) {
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
    if (!S_ISREG(st.st_mode) || !lock.holds(fd))
        return refuse("it was replaced by another file meanwhile");
    if (tail_at < header_at + int64_t(kHeaderSize) || tail_at + 8 > st.st_size)
        return refuse("its blocks do not end where it was read");
    if (uint64_t(st.st_size - tail_at) > kMaxTail) {
        close(fd);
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
        !read_at(c.tail, c.tail_size, off_t(tail_at)))
        return refuse(std::string("cannot read it again: ") + std::strerror(errno));
    c.fd = fd;
    c.length = st.st_size;
    c.header_at = off_t(header_at);
    c.tail_at = off_t(tail_at);
    c.open = 1;
    return true;
}

bool FileChange::keep(std::string& error) {
    OpenChange& c = g_change;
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
    c.open = 0;
    close(c.fd);
    c.fd = -1;
    return ok;
}

bool copy_file(const std::string& from, const std::string& to, std::string& error) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        error = std::strerror(errno);
        std::fclose(in);
        return false;
    }
    char buf[1 << 16];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) ok = false;
    if (std::ferror(in)) ok = false;
    if (std::fclose(out) != 0) ok = false;
    std::fclose(in);
    if (!ok) error = std::strerror(errno);
    return ok;
}
