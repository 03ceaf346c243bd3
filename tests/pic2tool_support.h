// Helpers for the pic2tool tests: a scratch folder, running the built tool
// (or glimcon) as a child process, small files, and PIC2 fixtures made with
// the library itself.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pic2lib/pic2.h"

namespace pic2tool_test {

inline std::string tool_path() {
    return std::string(GLIMCON_BINARY_DIR) + "/tools/pic2tool";
}
inline std::string glimcon_path() {
    return GLIMCON_EXE;
}
inline std::string source_dir() {
    return GLIMCON_SOURCE_DIR;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The names in a folder, "." and ".." left out.
inline std::set<std::string> list_dir(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// A fresh folder, removed with its contents at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pic2tool-test-XXXXXX";
        if (mkdtemp(templ.data())) path_ = templ;
    }
    ~ScratchDir() { remove_all(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    static void remove_all(const std::string& p) {
        if (p.empty()) return;
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& n : list_dir(p)) remove_all(p + "/" + n);
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }
    std::string path_;
};

struct RunResult {
    int status = -1;  // exit status; -1 when the child did not exit normally
    int signal = 0;   // the signal that ended it, if any
    std::string out;  // standard output
    std::string err;  // standard error
};

struct RunOptions {
    std::string stdin_file;          // empty: /dev/null
    std::string stdin_pipe;          // bytes (at most a pipe's buffer) on a pipe, if not empty
    std::string stdout_file;         // standard output appended to this file, if not empty
    std::vector<std::string> env;    // NAME=VALUE added to the environment
    long long file_size_limit = -1;  // RLIMIT_FSIZE for the child, -1: none
    std::string cwd;                 // empty: the test's own
    unsigned timeout_seconds = 60;   // then the child is ended by SIGALRM
};

inline RunOptions stdin_from(const std::string& path) {
    RunOptions o;
    o.stdin_file = path;
    return o;
}

inline RunResult run(const std::string& exe, const std::vector<std::string>& args,
                     const RunOptions& opt = {}) {
    RunResult r;
    char out_templ[] = "/tmp/pic2tool-out-XXXXXX";
    char err_templ[] = "/tmp/pic2tool-err-XXXXXX";
    const int out_fd = mkstemp(out_templ);
    const int err_fd = mkstemp(err_templ);
    int pipe_fds[2] = {-1, -1};
    if (!opt.stdin_pipe.empty()) {
        if (pipe(pipe_fds) != 0 || write(pipe_fds[1], opt.stdin_pipe.data(),
                                         opt.stdin_pipe.size()) != ssize_t(opt.stdin_pipe.size()))
            ADD_FAILURE() << "cannot fill the pipe";
        close(pipe_fds[1]);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int in_fd =
            !opt.stdin_pipe.empty()
                ? pipe_fds[0]
                : open(opt.stdin_file.empty() ? "/dev/null" : opt.stdin_file.c_str(), O_RDONLY);
        dup2(in_fd, 0);
        if (!opt.stdout_file.empty())
            dup2(open(opt.stdout_file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644), 1);
        else
            dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const std::string& e : opt.env) putenv(const_cast<char*>(e.c_str()));
        if (opt.file_size_limit >= 0) {
            // A write past the limit then fails with EFBIG instead of killing.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit lim{rlim_t(opt.file_size_limit), rlim_t(opt.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        // A tool that waits for ever fails the test instead of hanging it.
        alarm(opt.timeout_seconds);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    close(out_fd);
    close(err_fd);
    r.out = read_file(out_templ);
    r.err = read_file(err_templ);
    unlink(out_templ);
    unlink(err_templ);
    return r;
}

inline RunResult tool(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    return run(tool_path(), args, opt);
}

// Runs python3 with a program text; arguments follow.
inline RunResult python(const std::string& program, const std::vector<std::string>& args = {},
                        const RunOptions& opt = {}) {
    std::vector<std::string> a = {"-c", program};
    a.insert(a.end(), args.begin(), args.end());
    return run("/usr/bin/python3", a, opt);
}

// A binary PPM (P6, maxval 255) from RGB bytes.
inline std::string ppm(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    s.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return s;
}

// Parses a binary PPM the way the tool writes it; false when it is not one.
inline bool parse_ppm(const std::string& s, int& w, int& h, std::vector<uint8_t>& rgb) {
    int maxval = 0, used = 0;
    if (std::sscanf(s.c_str(), "P6\n%d %d\n%d\n%n", &w, &h, &maxval, &used) != 3 || used == 0 ||
        maxval != 255)
        return false;
    rgb.assign(s.begin() + used, s.end());
    return rgb.size() == size_t(w) * size_t(h) * 3;
}

// --- PNG through libspng ---

struct PngSpec {
    uint32_t width = 0, height = 0;
    uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    uint8_t bit_depth = 8;
    std::vector<uint8_t> data;                    // rows as PNG stores them, unfiltered
    std::vector<std::array<uint8_t, 3>> palette;  // for indexed colour
    std::vector<uint8_t> palette_alpha;           // tRNS of indexed colour
};

inline bool write_png(const std::string& path, const PngSpec& p) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = p.width;
    ihdr.height = p.height;
    ihdr.bit_depth = p.bit_depth;
    ihdr.color_type = p.color_type;
    int r = spng_set_ihdr(ctx, &ihdr);
    if (!p.palette.empty()) {
        spng_plte plte{};
        plte.n_entries = uint32_t(p.palette.size());
        for (size_t i = 0; i < p.palette.size(); ++i)
            plte.entries[i] = {p.palette[i][0], p.palette[i][1], p.palette[i][2], 255};
        if (r == 0) r = spng_set_plte(ctx, &plte);
    }
    if (!p.palette_alpha.empty()) {
        spng_trns trns{};
        trns.n_type3_entries = uint32_t(p.palette_alpha.size());
        for (size_t i = 0; i < p.palette_alpha.size(); ++i)
            trns.type3_alpha[i] = p.palette_alpha[i];
        if (r == 0) r = spng_set_trns(ctx, &trns);
    }
    if (r == 0)
        r = spng_encode_image(ctx, p.data.data(), p.data.size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    return std::fclose(f) == 0 && r == 0;
}

// Reads any PNG as 8-bit RGBA; also tells the stored colour type.
inline bool read_png(const std::string& path, uint32_t& w, uint32_t& h, std::vector<uint8_t>& rgba,
                     int* color_type = nullptr) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    size_t len = 0;
    int r = spng_get_ihdr(ctx, &ihdr);
    if (r == 0) r = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len);
    if (r == 0) {
        rgba.resize(len);
        r = spng_decode_image(ctx, rgba.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    }
    w = ihdr.width;
    h = ihdr.height;
    if (color_type) *color_type = ihdr.color_type;
    spng_ctx_free(ctx);
    std::fclose(f);
    return r == 0;
}

// --- PIC2 fixtures written through the library ---

struct FixtureBlock {
    const char* tag = "P2BM";
    int16_t x = 0, y = 0, width = 0, height = 0;
    int32_t transparent = -1;
    std::vector<uint32_t> pixels;  // width * height values
};

struct Fixture {
    const char* saver = "fixture";
    int16_t depth = 15;
    int16_t width = -1, height = -1, aux1 = 0, aux2 = 0;
    const char* text_line = "";
    const char* comment = nullptr;
    const char* author = "";
    int16_t user_word = 0;
    int16_t palette_count = 0, palette_bits = 0;
    std::vector<uint8_t> palette;
    std::vector<FixtureBlock> blocks;
};

// Writes the fixture; false if the library refused anything.
inline bool write_fixture(const std::string& path, const Fixture& f) {
    pic2_set_saver(f.saver, f.depth, f.width, f.height, f.aux1, f.aux2, 0);
    pic2_set_palette(f.palette_count, f.palette_bits,
                     f.palette.empty() ? nullptr : f.palette.data());
    Pic2File* h = pic2_create(path.c_str(), f.text_line, f.comment, f.author, f.user_word);
    if (!h) return false;
    bool ok = true;
    for (const FixtureBlock& b : f.blocks) {
        int32_t* line = nullptr;
        int n = pic2_begin_write(h, &line, b.x, b.y, b.width, b.height, b.tag, b.transparent);
        while (ok && n >= 0) {
            for (int x = 0; x < b.width; ++x) {
                const uint32_t v = n < b.height ? b.pixels[size_t(n) * b.width + x] : 0;
                line[x] = f.depth == 15 ? int32_t(int16_t(uint16_t(v))) : int32_t(v);
            }
            n = pic2_line(h, &line);
        }
        ok = ok && n == -2;
    }
    pic2_set_palette(0, 0, nullptr);
    return pic2_close(h) == 0 && ok;
}

// A 15-bit word from 5-bit green, red, blue.
constexpr uint32_t word15(uint32_t g, uint32_t r, uint32_t b) {
    return g << 11 | r << 6 | b << 1;
}

}  // namespace pic2tool_test
