#include "tools/batch.h"

#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <new>
#include <optional>

#include "platform/safefile.h"
#include "platform/sjis.h"
#include "tools/report.h"

namespace {

void write_text(const std::string& s) {
    write_all(STDERR_FILENO, s.data(), s.size());
}

// The one-line progress display on a terminal.
class Progress {
  public:
    Progress(bool on, size_t total) : on_(on), total_(total) {
        for (size_t t = total; t > 0; t /= 10) ++digits_;
    }
    ~Progress() { clear(); }

    void show(size_t index, const std::string& name) {
        if (!on_) return;
        char head[64];
        std::snprintf(head, sizeof head, "[%*zu/%zu] ", digits_, index + 1, total_);
        std::string line = head + shown_name(name);
        // A line wider than the terminal would wrap and could not be redrawn.
        winsize ws{};
        const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0
                                   ? size_t(ws.ws_col) - 1
                                   : 79;
        line = fit(line, columns);
        const size_t width = chars(line);
        std::string out = "\r";
        out += line;
        if (width < width_) {
            out.append(width_ - width, ' ');
            out += '\r';
            out += line;
        }
        width_ = width;
        last_ = line;
        write_text(out);
    }

    // Prints text on lines of its own, then the progress line again.
    void print(const std::string& text) {
        if (text.empty()) return;
        if (!on_) {
            write_text(text);
            return;
        }
        const std::string line = last_;
        clear();
        write_text(text);
        if (!line.empty()) {
            write_text(line);
            last_ = line;
            width_ = chars(line);
        }
    }

    void clear() {
        if (!on_ || width_ == 0) return;
        std::string out(width_ + 2, ' ');
        out.front() = out.back() = '\r';
        write_text(out);
        width_ = 0;
        last_.clear();
    }

  private:
    // Control bytes in a name would move the cursor.
    static std::string shown_name(const std::string& name) {
        std::string out;
        for (const char c : name) {
            const auto b = static_cast<unsigned char>(c);
            out += b < 0x20 || b == 0x7F ? '?' : c;
        }
        return out;
    }
    // The columns a terminal gives the character starting at s[i] (its
    // length in bytes in `len`): two for the wide characters of East Asian
    // scripts, one for the rest.
    static size_t columns_at(const std::string& s, size_t i, size_t& len) {
        const auto b = static_cast<unsigned char>(s[i]);
        len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + len > s.size()) len = s.size() - i;
        uint32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
        return wide ? 2 : 1;
    }
    // The columns UTF-8 text takes.
    static size_t chars(const std::string& s) {
        size_t n = 0, len = 1;
        for (size_t i = 0; i < s.size(); i += len) n += columns_at(s, i, len);
        return n;
    }
    // What fits in `columns`, never cutting a character in two.
    static std::string fit(const std::string& s, size_t columns) {
        size_t n = 0, len = 1;
        for (size_t i = 0; i < s.size(); i += len) {
            n += columns_at(s, i, len);
            if (n > columns) return s.substr(0, i);
        }
        return s;
    }

    bool on_;
    size_t total_;
    int digits_ = 0;
    size_t width_ = 0;  // columns taken on the terminal's line now
    std::string last_;
};

struct Child {
    size_t job;
    int fd;  // read end of its standard error
    std::string text;
};

pid_t g_parent = 0;

bool parent_lives() {
    return getppid() == g_parent;
}

struct Result {
    bool done = false;
    bool ok = false;
    std::string text;
};

// Runs the job in this process; what it writes to standard error goes to fd.
[[noreturn]] void run_child(const BatchJob& job, int fd, pid_t parent,
                            const std::function<bool(const BatchJob&)>& one) {
    // A worker ends with the command: when the parent dies it gets SIGTERM,
    // which removes its temporary file (SIGKILL where SIGTERM is ignored),
    // so nothing is written after the command has ended.
    struct sigaction term {};
    const bool term_ignored = sigaction(SIGTERM, nullptr, &term) == 0 && term.sa_handler == SIG_IGN;
    prctl(PR_SET_PDEATHSIG, term_ignored ? SIGKILL : SIGTERM);
    g_parent = parent;
    if (!parent_lives()) _exit(1);  // it died before that
    safefile_set_commit_check(parent_lives);
    dup2(fd, STDERR_FILENO);
    close(fd);
    bool ok = false;
    try {
        ok = one(job);
    } catch (const std::bad_alloc&) {
        note(job.input, "not enough memory");
    } catch (...) {
        // Nothing may unwind into the parent's code that this process copied.
        note(job.input, "failed");
    }
    std::fflush(nullptr);
    // _exit: the parent's atexit work and buffers are not the child's to run.
    _exit(ok ? 0 : 1);
}

std::string status_text(const std::string& input, int status) {
    if (WIFSIGNALED(status))
        return std::string(kProgram) + ": " + input + ": ended by signal " +
               std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")\n";
    return std::string();
}

}  // namespace

std::string batch_output_name(const std::string& out_dir, const std::string& input,
                              const std::string& ext) {
    if (input == "-") return std::string();
    std::string base = base_of(input);
    if (base.empty() || base == "." || base == "..") return std::string();
    // The converter's rule: from the name's last '.' on is its extension.
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos) base.erase(dot);
    std::string dir = out_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir.assign(1, '.');
    if (dir != "/") dir += '/';
    dir += base;
    dir += ext;
    return dir;
}

bool names_meet(const std::string& dir, const std::string& made, const std::string& other) {
    struct stat a {
    }, b{};
    return stat((dir + "/" + made).c_str(), &a) == 0 &&
           stat((dir + "/" + other).c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool folder_ignores_case(const std::string& dir) {
    // The nearest folder that is there, dir itself first.
    std::string at = dir.empty() ? "." : dir;
    struct stat st {};
    while (stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (at == "." || at == "/") return true;
        const size_t slash = at.find_last_of('/');
        at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    }
    std::string path = at + "/.pic2tool-case-probe-XXXXXX";
    // Held off while the probe exists, so that a signal cannot leave it behind.
    sigset_t held, saved;
    sigemptyset(&held);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &saved);
    const int fd = mkstemp(path.data());
    bool ignores = true;
    if (fd >= 0) {
        const std::string made = base_of(path);
        std::string other = made;
        for (char& c : other)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        ignores = names_meet(at, made, other);
        unlink(path.c_str());
        close(fd);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return ignores;
}

std::string case_folded(const std::string& name) {
    // Folding is the same in every UTF-8 locale; C.UTF-8 is always there.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const size_t len = utf8_char_length(std::string_view(name).substr(i));
        const auto b = static_cast<unsigned char>(name[i]);
        if (len <= 1) {  // ASCII, or a byte that forms no character
            out += b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : char(b);
            ++i;
            continue;
        }
        uint32_t cp = b & (0x7Fu >> len);
        for (size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(name[i + k]) & 0x3Fu);
        // Upper first, then lower: the spellings of a letter with two
        // lower-case forms meet in one.
        if (utf8) cp = uint32_t(towlower_l(towupper_l(wint_t(cp), utf8), utf8));
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
        i += len;
    }
    return out;
}

namespace {

// Where an output's bytes go: a symbolic link is followed to the file it
// names, also one that is not there yet (the output is then made there).
std::string written_at(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        char target[4096];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0) break;
        const std::string to(target, size_t(n));
        const size_t slash = path.find_last_of('/');
        path = to[0] == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
    }
    return path;
}

// Where an output lands: the file's identity when it is there; else its
// folder's identity and its name, and the name case-folded, which is the
// same file only in a folder that does not tell case apart.
struct OutputPlace {
    std::string exact;
    std::string folded;  // empty for a file that is there
    std::string dir;     // the folder to ask about case
};

OutputPlace output_place(const std::string& output) {
    const std::string at = written_at(output);
    struct stat st {};
    if (stat(at.c_str(), &st) == 0)
        return {"file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), "", ""};
    const size_t slash = at.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : at.substr(0, slash);
    const std::string name = at.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string folder =
        stat(dir.c_str(), &st) == 0
            ? "name " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/"
            : "path " + dir + "/";
    return {folder + name, folder + case_folded(name), dir};
}

}  // namespace

bool batch_plan(const std::vector<std::string>& inputs, const std::string& out_dir,
                const std::string& ext, std::vector<BatchJob>& jobs,
                std::vector<std::string>& errors,
                const std::function<bool(const std::string&)>& ignores_case) {
    jobs.clear();
    errors.clear();
    std::map<std::string, size_t> by_output;
    // Outputs by where they land: links lead different names to one file,
    // and so do names that differ in case where the folder ignores it. The
    // folder is asked only when two names meet that way.
    std::map<std::string, size_t> by_target, by_folded;
    std::map<std::string, bool> folders;
    const auto folder_folds = [&](const std::string& dir) {
        const auto known = folders.find(dir);
        return known != folders.end() ? known->second : (folders[dir] = ignores_case(dir));
    };
    // Inputs by file identity: a name given twice, a link or another
    // spelling of a path all lead to the same file.
    std::map<std::pair<dev_t, ino_t>, size_t> by_file;
    for (size_t i = 0; i < inputs.size(); ++i) {
        struct stat st {};
        if (stat(inputs[i].c_str(), &st) == 0)
            by_file.emplace(std::make_pair(st.st_dev, st.st_ino), i);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& in = inputs[i];
        const std::string out = batch_output_name(out_dir, in, ext);
        if (out.empty()) {
            errors.push_back(in == "-" ? "-: standard input cannot be one of several inputs"
                                       : in + ": has no file name to name an output after");
            continue;
        }
        const auto [at, fresh] = by_output.emplace(out, i);
        if (!fresh) {
            errors.push_back(out + ": would be written from both " + inputs[at->second] + " and " +
                             in);
            continue;
        }
        const OutputPlace place = output_place(out);
        std::optional<size_t> met;
        if (const auto same = by_target.find(place.exact); same != by_target.end()) {
            met = same->second;
        } else if (!place.folded.empty()) {
            const auto folded = by_folded.find(place.folded);
            if (folded != by_folded.end() && folder_folds(place.dir)) met = folded->second;
        }
        if (met) {
            const size_t first = *met;
            errors.push_back(out + ": is one file with " +
                             batch_output_name(out_dir, inputs[first], ext) +
                             " (a link, or a name that differs only in case where case is not "
                             "told apart): it would be written from both " +
                             inputs[first] + " and " + in);
            continue;
        }
        struct stat st {};
        if (stat(out.c_str(), &st) == 0) {
            const auto it = by_file.find({st.st_dev, st.st_ino});
            if (it != by_file.end()) {
                errors.push_back(out + ": is the input " + inputs[it->second] +
                                 " and would be replaced");
                continue;
            }
        }
        by_target.emplace(place.exact, i);
        if (!place.folded.empty()) by_folded.emplace(place.folded, i);
        jobs.push_back({in, out});
    }
    return errors.empty();
}

bool batch_make_dir(const std::string& dir, std::string& error) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        error = "not a folder";
        return false;
    }
    std::string parent = dir;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !batch_make_dir(parent.substr(0, slash), error))
        return false;
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
        error = std::string("cannot create the folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool batch_run(const std::vector<BatchJob>& jobs, int parallel,
               const std::function<bool(const BatchJob&)>& one) {
    if (parallel < 1) parallel = 1;
    Progress progress(isatty(STDERR_FILENO) && jobs.size() > 1, jobs.size());
    std::vector<Result> results(jobs.size());
    std::map<pid_t, Child> running;
    size_t next = 0, printed = 0;

    const auto flush_in_order = [&] {
        while (printed < results.size() && results[printed].done)
            progress.print(results[printed++].text);
    };
    const auto finish = [&](pid_t pid, int status) {
        Child& c = running.at(pid);
        Result& r = results[c.job];
        r.done = true;
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        r.text = c.text + status_text(jobs[c.job].input, status);
        close(c.fd);
        running.erase(pid);
        flush_in_order();
    };

    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && running.size() < size_t(parallel)) {
            progress.show(next, jobs[next].input);
            int fds[2];
            std::fflush(nullptr);
            if (pipe2(fds, O_CLOEXEC) != 0) break;
            const pid_t self = getpid();
            const pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                run_child(jobs[next], fds[1], self, one);
            }
            close(fds[1]);
            if (pid < 0) {
                close(fds[0]);
                break;
            }
            running.emplace(pid, Child{next, fds[0], std::string()});
            ++next;
        }
        if (running.empty()) {
            // No process could be started: the job runs here, its
            // messages going straight out.
            if (next < jobs.size()) {
                progress.clear();
                Result& r = results[next];
                r.ok = one(jobs[next]);
                r.done = true;
                ++next;
                flush_in_order();
            }
            continue;
        }
        std::vector<pollfd> fds;
        std::vector<pid_t> pids;
        for (const auto& [pid, c] : running) {
            fds.push_back({c.fd, POLLIN, 0});
            pids.push_back(pid);
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            // Without poll the children are waited for one after the other.
            for (pid_t pid : pids) {
                Child& c = running.at(pid);
                char buf[4096];
                ssize_t n;
                while ((n = read(c.fd, buf, sizeof buf)) > 0) c.text.append(buf, size_t(n));
                int status = 0;
                waitpid(pid, &status, 0);
                finish(pid, status);
            }
            continue;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Child& c = running.at(pids[i]);
            char buf[4096];
            const ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.text.append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                // Its standard error is closed: the child has ended.
                int status = 0;
                while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
                }
                finish(pids[i], status);
            }
        }
    }
    progress.clear();
    for (const Result& r : results)
        if (!r.ok) return false;
    return true;
}

bool copy_times(const std::string& path, const struct stat& from, std::string& error) {
    const timespec times[2] = {from.st_atim, from.st_mtim};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        error = std::string("cannot set its time: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<OptionEntry> with_batch_options(std::vector<OptionEntry> entries) {
    entries.push_back({"output-dir", 'O', true});
    entries.push_back({"preserve", 'p', false});
    entries.push_back({"jobs", 'j', true});
    entries.push_back({"fsync", 0, false});
    return entries;
}

bool from_cg(const Args& args) {
    const auto from = args.get("from");
    if (!from) return false;
    if (*from != "cg") usage_error("unknown --from '" + *from + "' (only cg: raw CG pictures)");
    return true;
}

std::optional<struct stat> preserved_times(const Args& args, const std::string& input) {
    if (!args.has("preserve") || input == "-") return std::nullopt;
    struct stat st {};
    if (stat(input.c_str(), &st) != 0) return std::nullopt;
    return st;
}

int convert_files(const std::string& command, const Args& args, const std::string& ext,
                  const SingleUsage& usage,
                  const std::function<bool(const std::string&, const std::string&)>& convert) {
    const auto out = args.get("output");
    const auto dir = args.get("output-dir");
    long jobs = 1;
    if (const auto j = args.get("jobs"); j && !parse_int(*j, 1, 64, jobs))
        usage_error("-j must be a number from 1 to 64");
    if (out && dir) usage_error(command + ": -o and -O cannot go together");
    // Each output can be made again from its input: flushed only when asked.
    safefile_set_sync(args.has("fsync"));
    if (!dir) {
        if (args.files.empty()) usage_error(command + ": " + usage.no_input);
        if (args.files.size() > 1)
            usage_error(command + ": give exactly one input with -o, or several with -O DIR");
        if (!out) usage_error(command + ": " + usage.no_output);
        // As a batch's file says it: the output being written was removed
        // on the way out.
        try {
            convert(args.files[0], *out);
        } catch (const std::bad_alloc&) {
            fail(args.files[0], "not enough memory");
        }
        return run_status();
    }
    if (args.files.empty()) usage_error(command + ": no input given");
    std::vector<BatchJob> plan;
    std::vector<std::string> problems;
    if (!batch_plan(args.files, *dir, ext, plan, problems)) {
        for (const std::string& p : problems) std::fprintf(stderr, "%s: %s\n", kProgram, p.c_str());
        return 2;
    }
    std::string error;
    if (!batch_make_dir(*dir, error)) {
        fail(*dir, "cannot be the output folder: " + error);
        return run_status();
    }
    if (!batch_run(plan, int(jobs),
                   [&](const BatchJob& job) { return convert(job.input, job.output); }))
        mark_failed();
    return run_status();
}
