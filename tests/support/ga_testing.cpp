#include "tests/support/ga_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spng.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "sim/pcops.h"

TraceCapture::TraceCapture() {
    FILE* f = open_memstream(&buf_, &size_);
    stream_ = f;
    previous_ = pc_trace_set(f);
}

TraceCapture::~TraceCapture() {
    pc_trace_set(static_cast<FILE*>(previous_));
    std::fclose(static_cast<FILE*>(stream_));
    std::free(buf_);
}

std::vector<std::string> TraceCapture::lines() {
    std::fflush(static_cast<FILE*>(stream_));
    std::vector<std::string> out;
    std::istringstream in(std::string(buf_, size_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {

void child_exec(const std::vector<std::string>& args, const EnvList& env) {
    // A test that dies leaves no program behind waiting for a key.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    unsetenv("GLIMCON_BOARD");
    unsetenv("GLIMCON_PORT_TRACE");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LC_ALL", "C", 1);
    for (const auto& [k, v] : env) {
        if (v == "\x01")
            unsetenv(k.c_str());
        else
            setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    std::string exe = GLIMCON_EXE;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

int decode_status(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

RunResult run_glimcon(const std::vector<std::string>& args, const EnvList& env,
                      const std::string& input) {
    int in[2], out[2], err[2];
    RunResult r;
    if (pipe(in) || pipe(out) || pipe(err)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        child_exec(args, env);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    size_t sent = 0;
    if (input.empty()) {
        close(in[1]);
        in[1] = -1;
    }
    struct pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    int open_reads = 2;
    while (open_reads > 0) {
        p[2].fd = in[1];
        if (poll(p, 3, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                --open_reads;
            } else {
                (i == 0 ? r.out : r.err).append(buf, size_t(n));
            }
        }
        if (in[1] >= 0 && (p[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in[1], input.data() + sent, input.size() - sent);
            if (n > 0) sent += size_t(n);
            if (n < 0 || sent == input.size()) {
                close(in[1]);
                in[1] = -1;
            }
        }
    }
    if (in[1] >= 0) close(in[1]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = decode_status(st);
    return r;
}

GlimconChild::GlimconChild(const std::vector<std::string>& args, const EnvList& env) {
    int in[2];
    if (pipe(in)) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(in[0]);
        close(in[1]);
        close(null);
        child_exec(args, env);
    }
    close(in[0]);
    in_ = in[1];
    signal(SIGPIPE, SIG_IGN);
}

GlimconChild::~GlimconChild() {
    close_input();
    if (pid_ > 0 && running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void GlimconChild::send(const std::string& bytes) {
    if (in_ >= 0) (void)!write(in_, bytes.data(), bytes.size());
}

void GlimconChild::close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
}

bool GlimconChild::running() {
    if (pid_ <= 0 || status_ != -1) return false;
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = decode_status(st);
        return false;
    }
    return true;
}

int GlimconChild::wait(int seconds_limit) {
    if (!eventually([&] { return !running(); }, seconds_limit)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status_ = -1;
        pid_ = -1;
        return -1;
    }
    return status_;
}

bool read_png(const std::string& path, Rgb8Image& image) {
    std::vector<uint8_t> data = read_file(path);
    if (data.empty()) return false;
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return false;
    bool ok = spng_set_png_buffer(ctx, data.data(), data.size()) == 0;
    spng_ihdr ihdr{};
    size_t size = 0;
    ok = ok && spng_get_ihdr(ctx, &ihdr) == 0 &&
         spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
    if (ok) {
        image.width = int(ihdr.width);
        image.height = int(ihdr.height);
        image.rgb.assign(size, 0);
        ok = spng_decode_image(ctx, image.rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
}

Rgb8Image black_screen(int width, int height) {
    Rgb8Image img;
    img.width = width;
    img.height = height;
    img.rgb.assign(size_t(width) * height * 3, 0);
    return img;
}

Rgb8Image expected_screen(const std::vector<uint8_t>& cg, int width, int height) {
    Rgb8Image img = black_screen();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            size_t at = (size_t(y) * width + x) * 2;
            unsigned word = unsigned(cg[at]) << 8 | cg[at + 1];
            unsigned r5 = word & 31, g5 = (word >> 5) & 31, b5 = (word >> 10) & 31;
            unsigned value = r5 << 11 | g5 << 6 | 0x20 | b5;
            unsigned r = value >> 11, g = (value >> 5) & 63, b = value & 31;
            uint8_t* px = &img.rgb[(size_t(y) * 640 + x) * 3];
            px[0] = uint8_t(r << 3 | r >> 2);
            px[1] = uint8_t(g << 2 | g >> 4);
            px[2] = uint8_t(b << 3 | b >> 2);
        }
    }
    return img;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}
