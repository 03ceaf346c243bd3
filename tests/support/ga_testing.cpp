/*
 * Gives board tests their means: the port trace held in memory, glimcon started in a controlled
 * environment, and screens as RGB pixels. One-shot runs and driven children both take their
 * options from board_options, so they start from the same environment. read_png and
 * expected_screen both fill an Rgb8Image, so a test can compare the real screen with the computed
 * one by ==.
 */
#include "tests/support/ga_testing.h"

#include <spng.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "sim/pcops.h"
#include "tests/support/glimcon_run.h"

TraceCapture::TraceCapture() {
    FILE* f = open_memstream(&buf_, &size_);
    stream_ = f;
    previous_ = pc_trace_set(f);
}

TraceCapture::~TraceCapture() {
    // The trace is turned away first so that nothing writes to a closed stream; the buffer is
    // freed last because fclose still flushes into it.
    pc_trace_set(static_cast<FILE*>(previous_));
    std::fclose(static_cast<FILE*>(stream_));
    std::free(buf_);
}

std::vector<std::string> TraceCapture::lines() {
    // open_memstream brings buf_ and size_ up to date only on a flush or close, so they must not
    // be read before this.
    std::fflush(static_cast<FILE*>(stream_));
    std::vector<std::string> out;
    std::istringstream in(std::string(buf_, size_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

namespace {

// The board starts from no settings and the C locale; env goes on top.
RunOptions board_options(const EnvList& env, const std::string& input = "") {
    RunOptions o;
    o.stdin_pipe = input;
    o.env = glimcon_env();
    o.env.emplace_back("LC_ALL", "C");
    o.env.insert(o.env.end(), env.begin(), env.end());
    return o;
}

}  // namespace

RunResult run_glimcon(const std::vector<std::string>& args, const EnvList& env,
                      const std::string& input) {
    return run_program(GLIMCON_EXE, args, board_options(env, input));
}

namespace {

// A child the test drives waits for as long as the test's own bounded polls
// do (a window under a loaded machine or a sanitizer build can take more
// than a minute to show); it is killed with the test anyway.
RunOptions child_options(const EnvList& env, const std::string& stdout_file,
                         const std::string& stderr_file) {
    RunOptions o = board_options(env);
    o.timeout_seconds = 600;
    o.stdout_file = stdout_file;
    o.stderr_file = stderr_file;
    return o;
}

}  // namespace

GlimconChild::GlimconChild(const std::vector<std::string>& args, const EnvList& env,
                           const std::string& stdout_file, const std::string& stderr_file)
    : Child(GLIMCON_EXE, args, child_options(env, stdout_file, stderr_file)) {}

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
        // The image is changed before the pixels are decoded, so its contents count only when true
        // is returned.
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
    // The picture goes at the top left of a 640 x 480 screen. It must fit there, and cg must hold
    // width * height * 2 bytes, as neither is checked.
    Rgb8Image img = black_screen();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            size_t at = (size_t(y) * width + x) * 2;
            unsigned word = unsigned(cg[at]) << 8 | cg[at + 1];
            unsigned r5 = word & 31, g5 = (word >> 5) & 31, b5 = (word >> 10) & 31;
            // The CG word has red in its low bits and blue at the top, so the fields change
            // places. Bit 5 is the lowest of the six green bits: word 0 gives value 0x0020, shown
            // as (0, 4, 0) and not pure black, while 0x7FFF gives full white.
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

// The result is true every time, so a pause can stand inside a condition.
bool sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}
