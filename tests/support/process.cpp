#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

void apply_env(const EnvList& env) {
    for (const auto& [name, value] : env) {
        if (value != kUnset) {
            setenv(name.c_str(), value.c_str(), 1);
        } else if (!name.empty() && name.back() == '*') {
            const std::string prefix = name.substr(0, name.size() - 1);
            std::vector<std::string> doomed;
            for (char** e = environ; *e; ++e) {
                const std::string v = *e;
                if (v.rfind(prefix, 0) == 0) doomed.push_back(v.substr(0, v.find('=')));
            }
            for (const std::string& n : doomed) unsetenv(n.c_str());
        } else {
            unsetenv(name.c_str());
        }
    }
}

// In the child, once its descriptors 0, 1 and 2 are in place.
[[noreturn]] void exec_child(const std::string& exe, const std::vector<std::string>& args,
                             const RunOptions& opt) {
    // A test that dies leaves no program behind, waiting for a key or a reader.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    apply_env(opt.env);
    if (opt.file_size_limit >= 0) {
        // A write past the limit then fails with EFBIG instead of killing.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{rlim_t(opt.file_size_limit), rlim_t(opt.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.timeout_seconds)
        alarm(opt.timeout_seconds);  // a hang fails the test instead of stalling it
    std::vector<char*> argv;
    std::string name = exe;
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(name.c_str(), argv.data());
    _exit(127);
}

void decode_status(int st, int& status, int& sig) {
    status = -1;
    sig = 0;
    if (WIFEXITED(st)) status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) {
        sig = WTERMSIG(st);
        status = 128 + sig;
    }
}

int open_stdin(const RunOptions& opt) {
    return open(opt.stdin_file.empty() ? "/dev/null" : opt.stdin_file.c_str(), O_RDONLY);
}

}  // namespace

RunOptions stdin_from(const std::string& path) {
    RunOptions o;
    o.stdin_file = path;
    return o;
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& opt) {
    RunResult r;
    const bool piped = !opt.stdin_pipe.empty() && opt.stdin_file.empty();
    int in[2] = {-1, -1}, out[2], err[2];
    if ((piped && pipe(in)) || pipe(out) || pipe(err)) return r;
    signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        const int stdin_fd = piped ? in[0] : open_stdin(opt);
        if (stdin_fd < 0) _exit(126);
        const int stdout_fd = opt.stdout_file.empty() ? out[1]
                                                      : open(opt.stdout_file.c_str(),
                                                             O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (stdout_fd < 0) _exit(126);
        dup2(stdin_fd, 0);
        dup2(stdout_fd, 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], stdin_fd, stdout_fd})
            if (fd > 2) close(fd);
        exec_child(exe, args, opt);
    }
    if (piped) close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) close(fd);
        return r;
    }
    // Feed and drain at once, so that neither side blocks on a full pipe.
    size_t sent = 0;
    pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_reads = 2;
    while (open_reads > 0) {
        p[2].fd = in[1];
        if (poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_reads;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n =
                write(in[1], opt.stdin_pipe.data() + sent, opt.stdin_pipe.size() - sent);
            if (n > 0) sent += size_t(n);
            if (n < 0 || sent == opt.stdin_pipe.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    for (int fd : {in[1], p[0].fd, p[1].fd})
        if (fd >= 0) close(fd);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) decode_status(st, r.status, r.signal);
    return r;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const RunOptions& opt) {
    const bool piped = opt.stdin_file.empty();
    int in[2] = {-1, -1};
    if (piped && pipe(in)) return;
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        const int stdin_fd = piped ? in[0] : open_stdin(opt);
        const int null = open("/dev/null", O_WRONLY);
        if (stdin_fd < 0 || null < 0) _exit(126);
        dup2(stdin_fd, 0);
        dup2(null, 1);
        dup2(null, 2);
        for (int fd : {in[0], in[1], stdin_fd, null})
            if (fd > 2) close(fd);
        exec_child(exe, args, opt);
    }
    if (piped) close(in[0]);
    in_ = in[1];
}

Child::~Child() {
    close_input();
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Child::send(const std::string& bytes) {
    if (in_ >= 0) (void)!write(in_, bytes.data(), bytes.size());
}

void Child::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

void Child::kill(int sig) {
    if (pid_ > 0 && status_ == -1) ::kill(pid_, sig);
}

bool Child::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        decode_status(st, status_, signal_);
        return false;
    }
    return true;
}

int Child::wait(int seconds_limit) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_limit);
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}
