#include "platform/safefile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The new files a signal must remove. Plain arrays: the handler may touch
// neither the heap nor a lock. A slot is filled and emptied with the signals
// blocked, so the handler never sees half a path.
constexpr int kSlots = 8;
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_used[kSlots];
bool g_handlers_installed = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_new_files(int sig) {
    const int saved = errno;
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i]) unlink(g_paths[i]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Still blocked inside the handler: delivered, with its default effect,
    // when the handler returns.
    raise(sig);
    errno = saved;
}

// Only over the default action: a signal the caller ignores (nohup) stays
// ignored, and a handler of the caller's own is left in place.
void install_handlers() {
    if (g_handlers_installed) return;
    g_handlers_installed = true;
    for (const int sig : kSignals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = remove_new_files;
        sigemptyset(&sa.sa_mask);
        for (const int s : kSignals) sigaddset(&sa.sa_mask, s);
        sigaction(sig, &sa, nullptr);
    }
}

// Blocks the cleanup signals for its lifetime.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kSignals) sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// Call with the signals held.
int take_slot(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
        g_used[i] = 1;
        return i;
    }
    return -1;
}

void free_slot(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i] && path == g_paths[i]) g_used[i] = 0;
}

// Eight characters nobody can guess ahead.
std::string random_part() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No entropy yet (very early boot): the clock and the process.
        static unsigned counter = 0;
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t mix = uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 20 ^ uint64_t(getpid()) << 40 ^
                       ++counter * 0x9E3779B97F4A7C15ull;
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            b = uint8_t(mix >> 56);
        }
    }
    std::string s;
    for (const unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// "dir/" of a path ("" when it has none).
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool copy_into(int from, int to) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!write_all(to, buf, size_t(n))) return false;
    }
}

// The rename itself reaches the disk with the folder; a failure here loses
// nothing that is not already in place, so it is not reported.
void sync_folder(const std::string& path) {
    const std::string dir = folder_of(path);
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

SafeFile::~SafeFile() {
    abandon();
}

bool SafeFile::open(const std::string& target, Kind kind) {
    abandon();
    install_handlers();
    target_ = target;
    copy_to_target_ = false;
    mode_t keep_mode = 0;
    bool existing = false;

    struct stat st {};
    if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link to a file: the file it names is replaced, the link stays.
        char resolved[PATH_MAX];
        if (realpath(target.c_str(), resolved)) target_ = resolved;
    }
    if (stat(target_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            if (kind == Kind::kStream) {
                // A device or FIFO takes the bytes as they come; it is never
                // created, emptied or replaced.
                const int fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
                if (fd < 0) return false;
                struct stat now {};
                if (fstat(fd, &now) != 0 || S_ISREG(now.st_mode)) {
                    close(fd);
                    errno = EEXIST;  // it became a file under us
                    return false;
                }
                stream_ = fdopen(fd, "wb");
                if (!stream_) {
                    close(fd);
                    return false;
                }
                path_ = target_;
                return true;
            }
            copy_to_target_ = true;
        } else {
            existing = true;
            keep_mode = st.st_mode & 07777;
        }
    }

    std::string folder = folder_of(target_);
    if (copy_to_target_) {
        const char* tmp = std::getenv("TMPDIR");
        folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/";
    }
    // A short form of the name, so that a stray file (after SIGKILL) says
    // whose it was without ever exceeding a name's length limit.
    std::string stem(1, '.');
    stem.append(base_of(target_), 0, 40);
    stem.push_back('.');
    int fd = -1;
    {
        SignalsHeld held;
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            const std::string candidate = folder + stem + random_part() + ".tmp";
            if (take_slot(candidate) < 0) {
                errno = ENAMETOOLONG;
                return false;
            }
            // Read and write for all, as the umask allows: an ordinary document.
            fd =
                ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                const int e = errno;
                free_slot(candidate);
                errno = e;
                if (e != EEXIST) return false;
                continue;
            }
            path_ = candidate;
            registered_ = true;
        }
    }
    if (fd < 0) return false;
    if (existing) fchmod(fd, keep_mode);
    struct stat made {};
    fstat(fd, &made);
    dev_ = made.st_dev;
    ino_ = made.st_ino;
    if (kind == Kind::kStream) {
        stream_ = fdopen(fd, "wb");
        if (!stream_) {
            const int e = errno;
            close(fd);
            abandon();
            errno = e;
            return false;
        }
    } else {
        close(fd);
    }
    return true;
}

bool SafeFile::commit() {
    int e = 0;
    if (stream_) {
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) e = errno ? errno : EIO;
        if (!e && registered_ && fsync(fileno(stream_)) != 0) e = errno;
        if (std::fclose(stream_) != 0 && !e) e = errno;
        stream_ = nullptr;
        if (!registered_) {  // written in place
            path_.clear();
            errno = e;
            return e == 0;
        }
    } else if (registered_) {
        // Written by someone who opened it by name: still the file made here?
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) {
            e = errno;
        } else {
            if (fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
                !S_ISREG(st.st_mode))
                e = EEXIST;
            if (!e && !copy_to_target_ && fsync(fd) != 0) e = errno;
            if (!e && copy_to_target_) {
                const int out = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
                struct stat os {};
                if (out < 0)
                    e = errno;
                else if (fstat(out, &os) != 0 || S_ISREG(os.st_mode))
                    e = EEXIST;
                else if (!copy_into(fd, out))
                    e = errno;
                if (out >= 0 && close(out) != 0 && !e) e = errno;
            }
            close(fd);
        }
    } else {
        errno = EBADF;  // nothing open
        return false;
    }
    if (e == 0 && !copy_to_target_) {
        SignalsHeld held;
        if (rename(path_.c_str(), target_.c_str()) != 0) {
            e = errno;
        } else {
            free_slot(path_);
            registered_ = false;
        }
    }
    if (e != 0) {
        abandon();
        errno = e;
        return false;
    }
    if (copy_to_target_) {
        abandon();  // the temporary copy goes
    } else {
        sync_folder(target_);
    }
    path_.clear();
    return true;
}

void SafeFile::abandon() {
    const int saved = errno;
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    if (registered_) {
        SignalsHeld held;
        unlink(path_.c_str());
        free_slot(path_);
        registered_ = false;
    }
    path_.clear();
    errno = saved;
}

bool platform_ensure_std_descriptors() {
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            if (got >= 0) close(got);
            ok = false;
        }
    }
    return ok;
}
