/*
 * Starts programs as child processes for tests and collects how they end. Both run_program and
 * Child build a Launch and open the redirections before the fork; the new process goes through
 * exec_child, which does not return, while the parent closes the ends it has no use for.
 * run_program then pumps the pipes until both outputs end and reaps the child, whereas Child keeps
 * the pid and the input pipe and learns the status through running().
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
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
#include <initializer_list>
#include <thread>

extern char** environ;

namespace {

// The environment the child gets: the test's own with the changes applied.
std::vector<std::string> child_env(const EnvList& changes) {
    // Each change first removes the entries it matches, so a later change to the same name
    // replaces an earlier one. With kUnset, LC_* drops LC_ALL and LC_CTYPE but keeps LANG, and a
    // bare * has an empty stem and drops everything.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : changes) {
        const bool prefix = value == kUnset && !name.empty() && name.back() == '*';
        const std::string stem = prefix ? name.substr(0, name.size() - 1) : name;
        std::erase_if(env, [&](const std::string& v) {
            const std::string n = v.substr(0, v.find('='));
            return prefix ? n.rfind(stem, 0) == 0 : n == stem;
        });
        if (value != kUnset) env.push_back(name + "=" + value);
    }
    return env;
}

// Everything the child needs, built before the fork: between fork and exec
// a test with threads of its own may call only async-signal-safe functions.
struct Launch {
    std::vector<std::string> strings;  // the program, its arguments, then the environment
    std::vector<char*> argv;
    std::vector<char*> envp;
    const RunOptions& opt;

    Launch(const std::string& exe, const std::vector<std::string>& args, const RunOptions& o)
        : opt(o) {
        strings.push_back(exe);
        strings.insert(strings.end(), args.begin(), args.end());
        const std::vector<std::string> env = child_env(o.env);
        strings.insert(strings.end(), env.begin(), env.end());
        const size_t nargs = args.size() + 1;
        // The pointers are taken only once strings is complete, since growing it could move the
        // text they point to. With two arguments nargs is 3: entries 0 to 2 go to argv, the rest
        // to envp.
        for (size_t i = 0; i < strings.size(); ++i)
            (i < nargs ? argv : envp).push_back(strings[i].data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
    }
};

// In the child: puts fd0, fd1 and fd2 in place, closes the given others and
// runs the program.
[[noreturn]] void exec_child(const Launch& l, int fd0, int fd1, int fd2,
                             std::initializer_list<int> others) {
    const RunOptions& opt = l.opt;
    // A test that dies leaves no program behind, waiting for a key or a reader.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A redirection the parent could not open arrives here as a negative descriptor; 126 reports
    // that, while 127 below means that exec failed.
    if (fd0 < 0 || fd1 < 0 || fd2 < 0) _exit(126);
    dup2(fd0, 0);
    dup2(fd1, 1);
    dup2(fd2, 2);
    for (int fd : {fd0, fd1, fd2})
        if (fd > 2) close(fd);
    // These include the parent's pipe ends: a child holding the write end of its own input would
    // never see that input end. An unused pipe's -1 is skipped.
    for (int fd : others)
        if (fd > 2) close(fd);
    if (opt.close_std)
        for (int fd : {0, 1, 2}) close(fd);
    // Ignored signals stay ignored across exec: give back the defaults.
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGXFSZ}) signal(sig, SIG_DFL);
    for (const int sig : opt.ignored) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (opt.file_size_limit >= 0) {
        // A write past the limit then fails with EFBIG instead of killing.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{rlim_t(opt.file_size_limit), rlim_t(opt.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (opt.memory_limit >= 0) {
        const rlimit lim{rlim_t(opt.memory_limit), rlim_t(opt.memory_limit)};
        setrlimit(RLIMIT_AS, &lim);
    }
    if (opt.run_as >= 0) {
        // Groups and group id come first, because setuid gives up the root rights that both calls
        // need.
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(opt.run_as)) != 0 ||
            setuid(uid_t(opt.run_as)) != 0)
            _exit(126);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    // The pending alarm survives exec; SIGALRM is 14, so a timeout shows as status 142.
    if (opt.timeout_seconds)
        alarm(opt.timeout_seconds);  // a hang fails the test instead of stalling it
    // glibc searches the PATH of the calling process, so a PATH changed in opt.env reaches the
    // program but does not steer this lookup.
    execvpe(l.argv[0], l.argv.data(), l.envp.data());
    _exit(127);
}

// As in a shell: exit code 3 gives status 3 and signal 0, SIGKILL (9) gives status 137 and signal
// 9.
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

// stdout_file and stderr_file: appended to, made when missing.
int open_output(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
}

}  // namespace

EnvList env_assignments(const std::vector<std::string>& assignments) {
    EnvList env;
    for (const std::string& v : assignments) {
        const size_t eq = v.find('=');
        env.emplace_back(v.substr(0, eq), eq == std::string::npos ? "" : v.substr(eq + 1));
    }
    return env;
}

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
    // Writing to a child that has closed its input must fail with EPIPE, not kill the test. The
    // setting stays in force after the return.
    signal(SIGPIPE, SIG_IGN);
    const Launch launch(exe, args, opt);
    // Opened before the fork; the child closes them once in place.
    const int stdin_fd = piped ? in[0] : open_stdin(opt);
    // An output sent elsewhere leaves its pipe without a writer, so the loop below sees that pipe
    // end early and the result's text stays empty.
    const int stdout_fd = opt.stdout_fd >= 0         ? opt.stdout_fd
                          : !opt.stdout_file.empty() ? open_output(opt.stdout_file)
                                                     : out[1];
    const int stderr_fd = !opt.stderr_file.empty() ? open_output(opt.stderr_file) : err[1];
    const pid_t pid = fork();
    if (pid == 0)
        exec_child(launch, stdin_fd, stdout_fd, stderr_fd, {in[1], out[0], out[1], err[0], err[1]});
    if (!piped && stdin_fd >= 0) close(stdin_fd);
    if (stdout_fd >= 0 && stdout_fd != out[1] && stdout_fd != opt.stdout_fd) close(stdout_fd);
    if (stderr_fd >= 0 && stderr_fd != err[1]) close(stderr_fd);
    if (piped) close(in[0]);
    // A read reports the end only when every write end is closed, this process's copy included.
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
    // Counts the outputs still open. A grandchild that holds them can keep the loop going past the
    // child's own exit.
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
            // Closing gives the child its end of input. An error such as EPIPE drops the remaining
            // bytes and does not fail the run.
            if (n < 0 || sent == opt.stdin_pipe.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    // The input can still be open when the child closed both outputs before reading everything. It
    // is closed before waitpid, so that a child still reading gets its end.
    for (int fd : {in[1], p[0].fd, p[1].fd})
        if (fd >= 0) close(fd);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid) decode_status(st, r.status, r.signal);
    return r;
}

Child::Child(const std::string& exe, const std::vector<std::string>& args, const RunOptions& opt) {
    // stdin_pipe is not used here; input comes through send(). The timeout in opt applies too, 60
    // seconds unless changed.
    const bool piped = opt.stdin_file.empty();
    int in[2] = {-1, -1};
    if (piped && pipe(in)) return;
    ::signal(SIGPIPE, SIG_IGN);
    const Launch launch(exe, args, opt);
    const int stdin_fd = piped ? in[0] : open_stdin(opt);
    const int null = open("/dev/null", O_WRONLY);
    const int stdout_fd = opt.stdout_fd >= 0         ? opt.stdout_fd
                          : !opt.stdout_file.empty() ? open_output(opt.stdout_file)
                                                     : null;
    const int stderr_fd = !opt.stderr_file.empty() ? open_output(opt.stderr_file) : null;
    pid_ = fork();
    if (pid_ == 0) exec_child(launch, stdin_fd, stdout_fd, stderr_fd, {in[1], null});
    if (!piped && stdin_fd >= 0) close(stdin_fd);
    if (null >= 0) close(null);
    if (stdout_fd >= 0 && stdout_fd != null && stdout_fd != opt.stdout_fd) close(stdout_fd);
    if (stderr_fd >= 0 && stderr_fd != null) close(stderr_fd);
    if (piped) close(in[0]);
    // With stdin_file this is -1, which turns send() and close_input() into no-ops.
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
    // Once running() has reaped the child, its pid may belong to another process, so a known
    // status holds the signal back.
    if (pid_ > 0 && status_ == -1) ::kill(pid_, sig);
}

bool Child::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int st;
    // waitpid hands out a status only once, so the call that finds the child ended stores it for
    // status(), signal() and later calls.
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
            // Forgetting the pid keeps later calls and the destructor off a reaped process;
            // started() is false from here on.
            pid_ = -1;
            status_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
}

ScopedStdin::ScopedStdin(const char* path) : saved_(dup(0)) {
    const int fd = open(path, O_RDONLY);
    dup2(fd, 0);
    // If descriptor 0 was closed before, open returns 0 itself, and that one must stay open.
    if (fd > 0) close(fd);
}

ScopedStdin::~ScopedStdin() {
    if (saved_ < 0) return;
    dup2(saved_, 0);
    close(saved_);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    // Copied before the change, since setenv or unsetenv may invalidate getenv's pointer. A
    // variable set to the empty value stays distinct from one that was not set.
    old_ = old ? old : kUnset;
    if (value == kUnset)
        unsetenv(name_.c_str());
    else
        setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_ == kUnset)
        unsetenv(name_.c_str());
    else
        setenv(name_.c_str(), old_.c_str(), 1);
}
