#include "tools/files.h"

#include <fcntl.h>
#include <limits.h>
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

void on_signal(int sig) {
    for (int i = 0; i < kSlots; ++i) {
        if (g_files[i][0] != '\0') unlink(g_files[i]);
        if (g_dirs[i][0] != '\0') rmdir(g_dirs[i]);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool copy_fd(int from, int to, std::string& error) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = std::strerror(errno);
                return false;
            }
            done += w;
        }
    }
}

// Where temporary files go when they need not sit beside an output.
std::string temp_root() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

void install_cleanup_handlers() {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, on_signal);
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

bool InputFile::open(const std::string& name, std::string& error) {
    if (name != "-") {
        path_ = name;
        return true;
    }
    if (!temp_.make(temp_root(), error)) return false;
    temp_.add_file("stdin");
    path_ = temp_.path() + "/stdin";
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot keep standard input: " + std::string(std::strerror(errno));
        return false;
    }
    const bool ok = copy_fd(STDIN_FILENO, fd, error);
    if (close(fd) != 0 && ok) {
        error = std::strerror(errno);
        return false;
    }
    if (!ok) error = "cannot read standard input: " + error;
    return ok;
}

bool OutputFile::open(const std::string& target, const std::string& base_name, std::string& error) {
    target_ = target;
    std::string folder;
    if (target == "-") {
        copy_ = true;
        folder = temp_root();
    } else {
        struct stat st {};
        std::string real = target;
        if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // Replace the file the link points at, not the link.
            char resolved[PATH_MAX];
            if (realpath(target.c_str(), resolved)) real = resolved;
        }
        if (stat(real.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                error = "is a directory";
                return false;
            }
            // A device or a pipe cannot be replaced; it gets the bytes at the end.
            copy_ = !S_ISREG(st.st_mode);
        }
        target_ = real;
        folder = copy_ ? temp_root() : dir_of(real);
    }
    if (!temp_.make(folder, error)) return false;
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
    if (!copy_) {
        if (rename(path_.c_str(), target_.c_str()) != 0) {
            error = std::string("cannot put the file in place: ") + std::strerror(errno);
            return false;
        }
        temp_.release_file(base_of(path_));
        return true;
    }
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = std::strerror(errno);
        return false;
    }
    int out = STDOUT_FILENO;
    if (target_ != "-") {
        out = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (out < 0) {
            error = std::strerror(errno);
            close(in);
            return false;
        }
    } else {
        std::fflush(stdout);
    }
    bool ok = copy_fd(in, out, error);
    close(in);
    if (out != STDOUT_FILENO && close(out) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) error = "cannot write: " + error;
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
