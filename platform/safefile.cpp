/*
 * Builds an output in a temporary file and renames it over the target at commit, or copies or
 * streams it when the target cannot be replaced. SafeFile::open picks the route, commit finishes
 * it, and abandon undoes whatever is left, also from the destructor. Each temporary file is owned
 * by a TempFile, which enters its path in a fixed slot table. The signal handler unlinks the paths
 * in that table, so changes to it are made with the cleanup signals blocked.
 */
#include "platform/safefile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/fileio.h"

namespace {

// The temporary files a signal must remove. Plain arrays: the handler may
// touch neither the heap nor a lock. A slot is filled and emptied with the
// signals held, so the handler never sees half a path.
constexpr int kSlots = 8;
char g_paths[kSlots][PATH_MAX];
volatile sig_atomic_t g_used[kSlots];
void (*volatile g_signal_work)() = nullptr;
bool (*g_may_commit)() = nullptr;
bool g_handlers_installed = false;
const char* g_program = "glimcon";
bool g_sync = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void on_cleanup_signal(int sig) {
    // The interrupted code may be about to read errno, and unlink can change it.
    const int saved = errno;
    // The pointer is read once into a local, so the value tested is the value called.
    if (void (*work)() = g_signal_work) work();
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i]) unlink(g_paths[i]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Still held inside the handler: delivered, with its default effect,
    // when the handler returns.
    raise(sig);
    errno = saved;
}

// Holds the cleanup signals for its lifetime.
struct SignalsHeld {
    // The earlier mask is restored rather than the signals simply unblocked, so holds can nest:
    // commit holds them while temp_.release() holds them again, and the inner end leaves them
    // blocked.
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
bool take_slot(const std::string& path) {
    // The slot also needs room for the terminating NUL, so the longest path that fits has PATH_MAX
    // - 1 bytes.
    if (path.size() >= PATH_MAX) return false;
    for (int i = 0; i < kSlots; ++i) {
        if (g_used[i]) continue;
        std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
        g_used[i] = 1;
        return true;
    }
    return false;
}

// Call with the signals held.
void free_slot(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (g_used[i] && path == g_paths[i]) g_used[i] = 0;
}

// Six characters nobody can guess ahead.
std::string random_part() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6];
    // GRND_NONBLOCK makes the call fail instead of waiting for entropy, and a short result counts
    // as a failure too.
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No entropy yet (very early boot): the clock and the process.
        static unsigned counter = 0;
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        // The counter makes two calls within the same clock tick start from different values.
        uint64_t mix = uint64_t(ts.tv_nsec) ^ uint64_t(ts.tv_sec) << 20 ^ uint64_t(getpid()) << 40 ^
                       ++counter * 0x9E3779B97F4A7C15ull;
        for (unsigned char& b : bytes) {
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            // The top byte is used because the low bits of such a multiply-and-add generator
            // repeat after short periods.
            b = uint8_t(mix >> 56);
        }
    }
    std::string s;
    // sizeof counts the NUL, hence the - 1, which leaves 62 characters. A byte of 200 gives 200 %
    // 62 = 14, the letter 'o'.
    for (const unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// Where temporary files go when they need not sit beside an output.
std::string temp_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

int sync_fd(int fd) {
    return platform_file_ops.sync(fd);
}

// The rename reaches the disk with the folder; a failure here loses nothing
// that is not already in place, so it is not reported.
void sync_folder(const std::string& path) {
    const int fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    sync_fd(fd);
    close(fd);
}

}  // namespace

void safefile_set_program(const char* name) {
    g_program = name;
}

void safefile_set_sync(bool on) {
    g_sync = on;
}

bool safefile_sync() {
    return g_sync;
}

// Only over the default action: a signal the caller ignores (nohup) stays
// ignored, and a handler of the caller's own is left in place.
void safefile_install_handlers() {
    if (g_handlers_installed) return;
    g_handlers_installed = true;
    for (const int sig : kSignals) {
        struct sigaction old {};
        // The first call only queries the current action, so a signal that is skipped is never
        // disturbed.
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
        struct sigaction sa {};
        sa.sa_handler = on_cleanup_signal;
        sigemptyset(&sa.sa_mask);
        // All four signals are blocked while the handler runs, so a second one cannot interrupt
        // the cleanup.
        for (const int s : kSignals) sigaddset(&sa.sa_mask, s);
        sigaction(sig, &sa, nullptr);
    }
}

void safefile_set_signal_work(void (*work)()) {
    SignalsHeld held;
    g_signal_work = work;
}

void safefile_set_commit_check(bool (*may_commit)()) {
    g_may_commit = may_commit;
}

TempFile::~TempFile() {
    remove();
}

int TempFile::create(const std::string& folder, const std::string& label, mode_t mode) {
    // An object owns at most one file, so one from an earlier call goes first.
    remove();
    safefile_install_handlers();
    std::string dir = folder;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    // A short form of the name, so that a stray file says whose it was
    // without ever exceeding a name's length limit.
    std::string stem(1, '.');
    // At most 40 bytes of the label are used. Label "out.pic" and program "glimcon" give
    // ".out.pic.glimcon-", then the random part and ".tmp".
    stem.append(label, 0, 40);
    stem += '.';
    stem += g_program;
    stem += '-';
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = dir + stem + random_part() + ".tmp";
        // The slot is filled before the file exists, so no file is ever without one. The signals
        // stay held until the outcome is known: if the name turns out to be taken, the handler
        // must not unlink a file that belongs to someone else.
        SignalsHeld held;
        if (!take_slot(candidate)) {
            errno = candidate.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE;
            return -1;
        }
        const int fd =
            ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            path_ = candidate;
            return fd;
        }
        const int e = errno;
        free_slot(candidate);
        errno = e;
        // Only a name already in use is worth another try; any other error would come back with
        // the next name.
        if (e != EEXIST) return -1;
    }
    return -1;
}

void TempFile::release() {
    if (path_.empty()) return;
    SignalsHeld held;
    free_slot(path_);
    path_.clear();
}

void TempFile::remove() {
    if (path_.empty()) return;
    // Callers clean up while an error is being reported, so errno must survive the unlink.
    const int saved = errno;
    SignalsHeld held;
    unlink(path_.c_str());
    free_slot(path_);
    path_.clear();
    errno = saved;
}

int safefile_descriptor_named(const std::string& path) {
    if (path == "/dev/stdin") return 0;
    if (path == "/dev/stdout") return 1;
    if (path == "/dev/stderr") return 2;
    std::string rest;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own})
        if (path.compare(0, prefix.size(), prefix) == 0) rest = path.substr(prefix.size());
    // Nine digits at most keep the number within an int. "/dev/fd/12" gives 12, while "/dev/fd/"
    // and "/dev/fd/3x" give -1, as does a name with none of the prefixes.
    if (rest.empty() || rest.size() > 9 || rest.find_first_not_of("0123456789") != rest.npos)
        return -1;
    return std::atoi(rest.c_str());
}

bool write_all(int fd, const void* p, size_t n) {
    const char* at = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = write(fd, at, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A write may take only part of the data; the next one starts where it stopped.
        at += w;
        n -= size_t(w);
    }
    return true;
}

bool copy_all(int from, int to, uint64_t max_bytes) {
    char buf[1 << 16];
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        total += uint64_t(n);
        // Checked before writing, so the block that crosses the limit is not written but earlier
        // ones are. With a limit of 100000 and full reads, 65536 bytes have gone out when the
        // second block brings the total to 131072.
        if (total > max_bytes) {
            errno = EFBIG;
            return false;
        }
        if (!write_all(to, buf, size_t(n))) return false;
    }
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "out.pic" gives ".", "/out.pic" gives "/", and "a/out.pic" gives "a".
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

SafeFile::~SafeFile() {
    abandon();
}

bool SafeFile::open(const std::string& target, Kind kind, Targets targets) {
    // An output still open from an earlier call is dropped, so the object can be used again.
    abandon();
    safefile_install_handlers();
    target_ = target;
    copy_to_target_ = in_place_ = false;
    target_fd_ = -1;
    mode_t keep_mode = 0;
    bool existing = false;

    struct stat st {};
    if (targets == Targets::kDescriptors &&
        (target == "-" || safefile_descriptor_named(target) >= 0)) {
        target_fd_ = target == "-" ? STDOUT_FILENO : safefile_descriptor_named(target);
        if (fstat(target_fd_, &st) != 0) {
            target_fd_ = -1;
            errno = EBADF;
            return false;
        }
        copy_to_target_ = true;
    } else {
        if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // A link to a file: the file it names is replaced, the link stays.
            char resolved[PATH_MAX];
            if (realpath(target.c_str(), resolved)) target_ = resolved;
        }
        // When nothing can be found at the target, existing stays false and the new file keeps the
        // mode it is created with.
        if (stat(target_.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                errno = EISDIR;
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                copy_to_target_ = true;
            } else {
                existing = true;
                keep_mode = st.st_mode & 07777;
            }
        }
    }

    // A descriptor target is duplicated because fclose later closes whatever the stream owns, and
    // the caller's descriptor must stay open. The duplicate shares its file position and append
    // mode.
    if (copy_to_target_ && kind == Kind::kStream) {
        // A device or FIFO takes the bytes as they come; it is never created,
        // emptied or replaced.
        const int fd = target_fd_ >= 0 ? fcntl(target_fd_, F_DUPFD_CLOEXEC, 0)
                                       : ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat now {};
        // Looks at what was really opened, since the name may have changed its meaning after the
        // stat above.
        if (target_fd_ < 0 && (fstat(fd, &now) != 0 || S_ISREG(now.st_mode))) {
            close(fd);
            errno = EEXIST;  // it became a file under us
            return false;
        }
        stream_ = fdopen(fd, "wb");
        if (!stream_) {
            const int e = errno;
            close(fd);
            errno = e;
            return false;
        }
        in_place_ = true;
        path_ = target_;
        return true;
    }

    // rename works only within one file system, so a file to be renamed is made in the target's
    // own folder. One that will be copied can live anywhere.
    const std::string folder = copy_to_target_ ? temp_folder() : dir_of(target_);
    const std::string label = target_fd_ >= 0 ? std::string("output") : base_of(target_);
    const int fd = temp_.create(folder, label);
    if (fd < 0) return false;
    path_ = temp_.path();
    // The umask cut down the mode at creation but does not affect fchmod, so a target with mode
    // 0600 is replaced by a file with 0600.
    if (existing) fchmod(fd, keep_mode);
    struct stat made {};
    fstat(fd, &made);
    // Remembered so that commit can tell whether path_ still names this very file after the caller
    // has worked on it by name.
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
        // In the kByPath case the caller opens path() itself, so only the name and the identity
        // are kept.
        close(fd);
    }
    return true;
}

bool SafeFile::commit() {
    if (path_.empty()) {
        errno = EBADF;  // nothing open
        return false;
    }
    // Only an output that takes its name by rename is flushed to disk; a device, FIFO or
    // descriptor target is not.
    const bool sync = (g_sync || always_sync_) && !copy_to_target_;
    int e = 0;
    if (stream_) {
        // ferror also catches a write that failed long before, when errno may no longer hold a
        // cause; EIO then stands in for it.
        if (std::fflush(stream_) != 0 || std::ferror(stream_)) e = errno ? errno : EIO;
        // Must follow fflush: syncing the descriptor covers only what has already left the stdio
        // buffer.
        if (!e && !in_place_ && sync && sync_fd(fileno(stream_)) != 0) e = errno;
        // Closed even after an error, so the stream is not leaked, and the first error is the one
        // kept.
        if (std::fclose(stream_) != 0 && !e) e = errno;
        stream_ = nullptr;
        if (in_place_) {
            path_.clear();
            errno = e;
            return e == 0;
        }
    } else {
        // Written by someone who opened it by name: still the file made here?
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) {
            e = errno;
        } else {
            // The device and inode numbers must match those recorded at open. A different file put
            // under the same name is refused with EEXIST instead of being published.
            if (fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ ||
                !S_ISREG(st.st_mode))
                e = EEXIST;
            if (!e && sync && sync_fd(fd) != 0) e = errno;
            if (!e && copy_to_target_) {
                int out = target_fd_;
                // Text still in the buffer of stdout has to go out before the raw bytes, or it
                // would appear after them.
                if (out == STDOUT_FILENO) std::fflush(stdout);
                struct stat os {};
                if (out < 0) {
                    out = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
                    if (out < 0)
                        e = errno;
                    else if (fstat(out, &os) != 0 || S_ISREG(os.st_mode))
                        e = EEXIST;  // it became a file under us
                }
                if (!e && !copy_all(fd, out)) e = errno;
                // Closes only a descriptor opened here; target_fd_ belongs to the caller.
                if (out >= 0 && out != target_fd_ && close(out) != 0 && !e) e = errno;
            }
            close(fd);
        }
    }
    if (e == 0 && !copy_to_target_) {
        // Held across the check, the rename and the release. A signal takes effect either before
        // them, with the temporary file removed, or after them, with the output in place and its
        // slot free.
        SignalsHeld held;
        if (g_may_commit && !g_may_commit())
            e = ECANCELED;
        else if (rename(path_.c_str(), target_.c_str()) != 0)
            e = errno;
        else
            temp_.release();
    }
    if (e != 0) {
        abandon();
        errno = e;
        return false;
    }
    if (copy_to_target_)
        temp_.remove();  // the temporary copy goes
    else if (sync)
        sync_folder(target_);
    // An empty path_ marks the object as idle: a second commit fails with EBADF, and the
    // destructor finds nothing to remove.
    path_.clear();
    return true;
}

void SafeFile::abandon() {
    const int saved = errno;
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    temp_.remove();
    path_.clear();
    errno = saved;
}

bool platform_ensure_std_descriptors() {
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one.
        const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Going upwards from 0 means the lower descriptors are normally open already, so with 0
        // open and 1 closed, open returns 1. Any other number is closed again and reported as a
        // failure.
        if (got != fd) {
            if (got >= 0) close(got);
            ok = false;
        }
    }
    return ok;
}
