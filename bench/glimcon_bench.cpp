// Lossless codec benchmark: the library's P2BM, P2SF and P2SS blocks at
// depths 15 and 24 against PNG (libspng, default and fastest settings), QOI,
// WebP lossless (libwebp, default and fastest), JPEG XL lossless (libjxl,
// efforts 1 and 3) and a plain memcpy, on the same pixels. For every picture and for the
// corpus as a whole it prints encode and decode speed (megapixels per second,
// the median of several repetitions after a warm-up) and the compressed size
// in bits per pixel, with ratios against PNG at its default setting.
//
// The PIC2 codecs run through the library's public operations on files in a
// tmpfs (/dev/shm when there is one), so their times include the library's
// file I/O; the peers work in memory.
#include <dirent.h>
#include <jxl/encode.h>
#include <malloc.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/encode.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/jxl_codec.h"
#include "bench/picture_io.h"
#include "bench/qoi_codec.h"
#include "bench/webp_codec.h"
#include "pic2lib/pic2.h"

// --- Allocation counting ---
//
// The benchmark counts the heap blocks a codec takes while it encodes or
// decodes a picture, and the most bytes it holds at once: a codec that
// allocated per line or per pixel shows it here.

namespace {
struct AllocStats {
    bool on = false;
    int64_t count = 0;
    int64_t bytes = 0;
    int64_t peak = 0;
};
AllocStats g_alloc;

void note_alloc(void* p) {
    if (!p || !g_alloc.on) return;
    g_alloc.count += 1;
    g_alloc.bytes += int64_t(malloc_usable_size(p));
    g_alloc.peak = std::max(g_alloc.peak, g_alloc.bytes);
}
void note_free(void* p) {
    if (p && g_alloc.on) g_alloc.bytes -= int64_t(malloc_usable_size(p));
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) noexcept {
    void* p = __libc_malloc(n);
    note_alloc(p);
    return p;
}
void* calloc(size_t n, size_t m) noexcept {
    void* p = __libc_calloc(n, m);
    note_alloc(p);
    return p;
}
void* realloc(void* old, size_t n) noexcept {
    note_free(old);
    void* p = __libc_realloc(old, n);
    note_alloc(p ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p) noexcept {
    note_free(p);
    __libc_free(p);
}
}
#endif

namespace {

// --- The codecs under test ---

std::string g_scratch;  // folder in the tmpfs for the PIC2 files

std::vector<int32_t> pixel_values(const Picture& p, int depth) {
    std::vector<int32_t> v(size_t(p.width) * p.height);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint8_t r = p.rgb[3 * i], g = p.rgb[3 * i + 1], b = p.rgb[3 * i + 2];
        if (depth == 24)
            v[i] = int32_t(r) << 16 | int32_t(g) << 8 | b;
        else  // the converter's word: green, red, blue, held sign-extended
            v[i] = int16_t(uint16_t((g >> 3) << 11 | (r >> 3) << 6 | (b >> 3) << 1));
    }
    return v;
}

struct Codec {
    std::string name;
    std::function<bool(const Picture&)> prepare;  // once per picture, untimed
    std::function<bool()> encode;                 // timed
    std::function<bool()> decode;                 // timed
    std::function<bool()> verify;                 // after decode: lossless?
    std::function<size_t()> size;                 // bytes of the last encode
    bool library = false;                         // a PIC2 codec: count its allocations
};

int64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

struct Pic2Case {
    const char* tag;
    int depth;
    std::string path;
    int width = 0, height = 0;
    std::vector<int32_t> in, out;

    bool encode() {
        pic2_set_saver("glimcon bench", int16_t(depth), -1, -1, 1, 1, 0);
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "bench", 1);
        if (!h) return false;
        int32_t* buf = nullptr;
        bool ok = pic2_begin_write(h, &buf, 0, 0, int16_t(width), int16_t(height), tag, -1) == 0;
        for (int y = 0; ok;) {
            std::memcpy(buf, in.data() + size_t(y) * width, size_t(width) * 4);
            const int16_t r = pic2_line(h, &buf);
            if (r == -2) break;
            ok = r >= 0 && r < height;
            y = r;
        }
        return pic2_close(h) == 0 && ok;
    }
    bool decode() {
        Pic2File* h = pic2_open(path.c_str());
        if (!h) return false;
        bool ok = pic2_first_block(h) == 1 && pic2_begin_read(h) == 0;
        for (int lines = 0; ok; ++lines) {
            int32_t* line = nullptr;
            const int16_t n = pic2_line(h, &line);
            if (n == -2) {
                ok = lines == height;
                break;
            }
            ok = n >= 0 && n < height;
            if (ok) std::memcpy(out.data() + size_t(n) * width, line, size_t(width) * 4);
        }
        return pic2_close(h) == 0 && ok;
    }
    bool verify() const {
        for (size_t i = 0; i < in.size(); ++i) {
            int32_t want = in[i];
            if (depth == 15 && tag[2] == 'S') want &= ~1;      // bit 0 is not carried
            if (depth == 15 && tag[3] == 'F') want &= 0xFFFE;  // P2SF gives the bare word
            if (out[i] != want) return false;
        }
        return true;
    }
};

Codec pic2_codec(const char* tag, int depth) {
    auto c = std::make_shared<Pic2Case>();
    c->tag = tag;
    c->depth = depth;
    c->path = g_scratch + "/bench-" + tag + "-" + std::to_string(depth) + ".p2";
    Codec k;
    k.name = std::string(tag) + "-" + std::to_string(depth);
    k.library = true;
    k.prepare = [c](const Picture& p) {
        c->width = p.width;
        c->height = p.height;
        c->in = pixel_values(p, c->depth);
        c->out.assign(c->in.size(), 0x5A5A5A5A);
        return true;
    };
    k.encode = [c] { return c->encode(); };
    k.decode = [c] { return c->decode(); };
    k.verify = [c] { return c->verify(); };
    k.size = [c] { return size_t(std::max<int64_t>(file_size(c->path), 0)); };
    return k;
}

struct PngCase {
    bool fastest;
    const Picture* pic = nullptr;
    std::vector<uint8_t> png, out;

    bool encode() {
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        if (!ctx) return false;
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        if (fastest) {
            spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
            spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
        }
        spng_ihdr ihdr{};
        ihdr.width = uint32_t(pic->width);
        ihdr.height = uint32_t(pic->height);
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        bool ok = spng_set_ihdr(ctx, &ihdr) == 0 &&
                  spng_encode_image(ctx, pic->rgb.data(), pic->rgb.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE) == 0;
        if (ok) {
            size_t len = 0;
            int err = 0;
            void* buf = spng_get_png_buffer(ctx, &len, &err);
            ok = buf && err == 0;
            if (ok) png.assign(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
            std::free(buf);
        }
        spng_ctx_free(ctx);
        return ok;
    }
    bool decode() {
        spng_ctx* ctx = spng_ctx_new(0);
        if (!ctx) return false;
        size_t size = 0;
        bool ok = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
                  spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0 && size == out.size() &&
                  spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGB8, 0) == 0;
        spng_ctx_free(ctx);
        return ok;
    }
};

Codec png_codec(bool fastest) {
    auto c = std::make_shared<PngCase>();
    c->fastest = fastest;
    Codec k;
    k.name = fastest ? "PNG-fast" : "PNG";
    k.prepare = [c](const Picture& p) {
        c->pic = &p;
        c->out.assign(p.rgb.size(), 0);
        return true;
    };
    k.encode = [c] { return c->encode(); };
    k.decode = [c] { return c->decode(); };
    k.verify = [c] { return c->out == c->pic->rgb; };
    k.size = [c] { return c->png.size(); };
    return k;
}

// A peer that encodes 8-bit RGB to bytes in memory and decodes them back.
struct MemoryCase {
    const Picture* pic = nullptr;
    std::vector<uint8_t> bytes, out;
};

using MemoryEncode = std::function<bool(const Picture&, std::vector<uint8_t>&)>;
using MemoryDecode =
    std::function<bool(const std::vector<uint8_t>&, const Picture&, std::vector<uint8_t>&)>;

Codec memory_codec(std::string name, MemoryEncode encode, MemoryDecode decode) {
    auto c = std::make_shared<MemoryCase>();
    Codec k;
    k.name = std::move(name);
    k.prepare = [c](const Picture& p) {
        c->pic = &p;
        c->out.clear();
        return true;
    };
    k.encode = [c, encode] { return encode(*c->pic, c->bytes); };
    k.decode = [c, decode] { return decode(c->bytes, *c->pic, c->out); };
    k.verify = [c] { return c->out == c->pic->rgb; };
    k.size = [c] { return c->bytes.size(); };
    return k;
}

Codec qoi_codec() {
    return memory_codec(
        "QOI",
        [](const Picture& p, std::vector<uint8_t>& out) {
            return qoi_encode_rgb(p.rgb.data(), p.width, p.height, out);
        },
        [](const std::vector<uint8_t>& in, const Picture& p, std::vector<uint8_t>& out) {
            return qoi_decode_rgb(in, p.width, p.height, out);
        });
}

// level -1 the library's default, 0 its fastest preset.
Codec webp_codec(int level) {
    return memory_codec(
        level < 0 ? "WebP" : "WebP-fast",
        [level](const Picture& p, std::vector<uint8_t>& out) {
            return webp_encode_rgb(p.rgb.data(), p.width, p.height, level, out);
        },
        [](const std::vector<uint8_t>& in, const Picture& p, std::vector<uint8_t>& out) {
            return webp_decode_rgb(in, p.width, p.height, out);
        });
}

Codec jxl_codec(int effort) {
    return memory_codec(
        "JXL-e" + std::to_string(effort),
        [effort](const Picture& p, std::vector<uint8_t>& out) {
            return jxl_encode_rgb(p.rgb.data(), p.width, p.height, effort, out);
        },
        [](const std::vector<uint8_t>& in, const Picture& p, std::vector<uint8_t>& out) {
            return jxl_decode_rgb(in, p.width, p.height, out);
        });
}

// The physical limit: the picture's bytes copied once each way.
Codec memcpy_codec() {
    struct M {
        const Picture* pic = nullptr;
        std::vector<uint8_t> a, b;
    };
    auto c = std::make_shared<M>();
    Codec k;
    k.name = "memcpy";
    k.prepare = [c](const Picture& p) {
        c->pic = &p;
        c->a.assign(p.rgb.size(), 0);
        c->b.assign(p.rgb.size(), 0);
        return true;
    };
    k.encode = [c] {
        std::memcpy(c->a.data(), c->pic->rgb.data(), c->a.size());
        return true;
    };
    k.decode = [c] {
        std::memcpy(c->b.data(), c->a.data(), c->b.size());
        return true;
    };
    k.verify = [c] { return c->b == c->pic->rgb; };
    k.size = [c] { return c->a.size(); };
    return k;
}

// --- Timing ---

struct Options {
    std::vector<std::string> only;  // codec names to run (PNG always runs)
    std::string markdown;           // where to write the totals as Markdown tables
    std::string chart_data;         // where to write the CG-like figures for the chart
    int min_reps = 5;
    int max_reps = 51;
    double min_seconds = 0.25;  // per operation and picture, after the warm-up
};

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Median seconds of one run of op; -1 when op fails.
double median_time(const std::function<bool()>& op, const Options& o) {
    if (!op()) return -1;  // warm-up
    std::vector<double> t;
    const double start = seconds_now();
    while (int(t.size()) < o.min_reps ||
           (int(t.size()) < o.max_reps && seconds_now() - start < o.min_seconds)) {
        const double a = seconds_now();
        if (!op()) return -1;
        t.push_back(seconds_now() - a);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

struct Result {
    double enc = 0, dec = 0;  // median seconds
    size_t bytes = 0;
    int64_t enc_allocs = -1, dec_allocs = -1, dec_peak = -1;
};

struct Total {
    double pixels = 0, enc = 0, dec = 0, bytes = 0;
    void add(const Picture& p, const Result& r) {
        pixels += double(p.width) * p.height;
        enc += r.enc;
        dec += r.dec;
        bytes += double(r.bytes);
    }
};

void print_header(const char* title, bool allocs) {
    std::printf("\n%s\n", title);
    std::printf("%-10s %10s %10s %8s %9s %9s %9s", "codec", "enc MP/s", "dec MP/s", "bpp",
                "size/PNG", "enc/PNG", "dec/PNG");
    if (allocs) std::printf(" %10s %10s %9s", "enc allocs", "dec allocs", "dec peak");
    std::printf("\n");
}

void print_row(const std::string& name, double mp_enc, double mp_dec, double bpp, const double* png,
               const Result* r) {
    std::printf("%-10s %10.1f %10.1f %8.3f %9.3f %9.3f %9.3f", name.c_str(), mp_enc, mp_dec, bpp,
                bpp / png[2], mp_enc / png[0], mp_dec / png[1]);
    if (r && r->enc_allocs >= 0)
        std::printf(" %10lld %10lld %8lldK", static_cast<long long>(r->enc_allocs),
                    static_cast<long long>(r->dec_allocs),
                    static_cast<long long>((r->dec_peak + 1023) / 1024));
    std::printf("\n");
}

size_t codec_index(const std::vector<Codec>& codecs, const std::string& name) {
    for (size_t i = 0; i < codecs.size(); ++i)
        if (codecs[i].name == name) return i;
    return codecs.size();
}

// Speeds in megapixels per second and size in bits per pixel over a set of pictures.
struct Figures {
    double enc, dec, bpp;
};
Figures figures(const Total& t) {
    return {t.pixels / t.enc / 1e6, t.pixels / t.dec / 1e6, t.bytes * 8 / t.pixels};
}

void print_totals(const char* title, const std::vector<Codec>& codecs,
                  const std::vector<Total>& totals, size_t png, FILE* markdown) {
    if (totals[png].pixels == 0) return;
    print_header(title, false);
    const Figures ref = figures(totals[png]);
    const double r[3] = {ref.enc, ref.dec, ref.bpp};
    if (markdown)
        std::fprintf(markdown,
                     "%s:\n\n| codec | encode MP/s | decode MP/s | bits/pixel | size / PNG | "
                     "encode / PNG | decode / PNG |\n|---|---:|---:|---:|---:|---:|---:|\n",
                     title);
    for (size_t i = 0; i < codecs.size(); ++i) {
        if (totals[i].pixels == 0) continue;
        const Figures f = figures(totals[i]);
        print_row(codecs[i].name, f.enc, f.dec, f.bpp, r, nullptr);
        if (markdown)
            std::fprintf(markdown, "| %s | %.1f | %.1f | %.3f | %.3f | %.3f | %.3f |\n",
                         codecs[i].name.c_str(), f.enc, f.dec, f.bpp, f.bpp / ref.bpp,
                         f.enc / ref.enc, f.dec / ref.dec);
    }
    if (markdown) std::fprintf(markdown, "\n");
}

// One line per codec for the chart: name, bits per pixel, encode and decode MP/s.
bool write_chart_data(const std::string& path, const std::vector<Codec>& codecs,
                      const std::vector<Total>& totals) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "# codec bits_per_pixel encode_MPps decode_MPps (CG-like pictures)\n");
    for (size_t i = 0; i < codecs.size(); ++i) {
        if (totals[i].pixels == 0) continue;
        const Figures t = figures(totals[i]);
        std::fprintf(f, "%s %.4f %.3f %.3f\n", codecs[i].name.c_str(), t.bpp, t.enc, t.dec);
    }
    return std::fclose(f) == 0;
}

// The run's conditions, for the tables' caption.
std::string machine_line() {
    std::string model = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "model name", 10) != 0) continue;
            const char* colon = std::strchr(line, ':');
            if (!colon) continue;
            model = colon + 1;
            model.erase(0, model.find_first_not_of(" \t"));
            model.erase(model.find_last_not_of(" \t\n") + 1);
            break;
        }
        std::fclose(f);
    }
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs";
}

std::string load_average() {
    double l[3] = {0, 0, 0};
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = -1;
        std::fclose(f);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

std::string today() {
    const std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return buf;
}

#if defined(__clang__)
constexpr const char* compiler = "clang " __clang_version__;
#else
constexpr const char* compiler = "GCC " __VERSION__;
#endif

std::string library_versions() {
    auto dotted = [](unsigned v) {
        return std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 8 & 0xFF) + "." +
               std::to_string(v & 0xFF);
    };
    const unsigned jxl = JxlEncoderVersion();  // major * 1000000 + minor * 1000 + patch
    return std::string("libspng ") + spng_version_string() + ", libwebp " +
           dotted(unsigned(WebPGetEncoderVersion())) + ", libjxl " + std::to_string(jxl / 1000000) +
           "." + std::to_string(jxl / 1000 % 1000) + "." + std::to_string(jxl % 1000) + ", " +
           compiler;
}

// The speed and size goals on the CG-like pictures, against PNG at its default.
void print_targets(const std::vector<Codec>& codecs, const std::vector<Total>& cg, size_t png) {
    const size_t sf = codec_index(codecs, "P2SF-15"), ss = codec_index(codecs, "P2SS-15");
    if (sf == codecs.size() || ss == codecs.size() || cg[sf].pixels == 0 || cg[ss].pixels == 0)
        return;
    const Figures p = figures(cg[png]), f = figures(cg[sf]), s = figures(cg[ss]);
    std::printf("\ntargets on the CG-like pictures at depth 15, against PNG at its default:\n");
    auto at_least = [](const char* what, double ratio, double goal) {
        std::printf("  %-34s %7.2fx  goal >= %5.2fx  %s\n", what, ratio, goal,
                    ratio >= goal ? "met" : "MISSED");
    };
    at_least("P2SF-15 decode speed", f.dec / p.dec, 3.5);
    at_least("P2SF-15 encode speed", f.enc / p.enc, 12);
    at_least("P2SS-15 decode speed", s.dec / p.dec, 0.8);
    at_least("P2SS-15 encode speed", s.enc / p.enc, 4);
    std::printf("  %-34s %7.3f   vs PNG %.3f     %s\n", "P2SS-15 bits per pixel", s.bpp, p.bpp,
                s.bpp < p.bpp ? "met" : "MISSED");
}

std::string make_scratch() {
    struct stat st {};
    std::string base = "/dev/shm";
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
        const char* t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string templ = base + "/glimcon-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

void remove_scratch(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') std::remove((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            opt.min_reps = std::max(1, std::atoi(argv[++i]));
            opt.max_reps = std::max(opt.max_reps, opt.min_reps);
        } else if (a == "--codec" && i + 1 < argc) {
            opt.only.push_back(argv[++i]);
        } else if (a == "--markdown" && i + 1 < argc) {
            opt.markdown = argv[++i];
        } else if (a == "--chart-data" && i + 1 < argc) {
            opt.chart_data = argv[++i];
        } else if (a == "--quick") {
            opt.min_reps = 1;
            opt.max_reps = 1;
            opt.min_seconds = 0;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: glimcon_bench [--reps N] [--quick] [--codec NAME]... [--markdown FILE]\n"
                "                     [--chart-data FILE] FOLDER|PICTURE...\n"
                "pictures: binary PPM (maxval 255), PNG, raw CG (.BIN)\n"
                "--markdown: the CG-like and whole-corpus tables as Markdown\n"
                "--chart-data: the CG-like figures, one codec a line, for bench/cg_chart.gp\n");
            return 0;
        } else {
            collect(a, files);
        }
    }
    std::vector<Picture> pics;
    for (const std::string& f : files) {
        Picture p;
        if (load_picture(f, p))
            pics.push_back(std::move(p));
        else
            std::fprintf(stderr, "glimcon_bench: %s: not a picture it can read; skipped\n",
                         f.c_str());
    }
    if (pics.empty()) {
        std::fprintf(stderr, "glimcon_bench: no pictures\n");
        return 1;
    }
    g_scratch = make_scratch();
    if (g_scratch.empty()) {
        std::fprintf(stderr, "glimcon_bench: cannot make a scratch folder\n");
        return 1;
    }
    const std::string started = today(), machine = machine_line(), start_load = load_average();
    std::printf("%s; %s; load average %s\n%s\n", started.c_str(), machine.c_str(),
                start_load.c_str(), library_versions().c_str());
    std::printf("PIC2 files in %s; median of >= %d runs after a warm-up\n", g_scratch.c_str(),
                opt.min_reps);
    std::printf("depth 15 keeps 5 bits a channel: exact only on the CG-like pictures (*)\n");

    std::vector<Codec> codecs = {
        pic2_codec("P2BM", 15), pic2_codec("P2SF", 15), pic2_codec("P2SS", 15),
        pic2_codec("P2BM", 24), pic2_codec("P2SF", 24), pic2_codec("P2SS", 24),
        png_codec(false),       png_codec(true),        qoi_codec(),
        webp_codec(-1),         webp_codec(0),          jxl_codec(1),
        jxl_codec(3),           memcpy_codec()};
    const size_t png = codec_index(codecs, "PNG");  // the reference of every ratio
    std::vector<Total> all(codecs.size()), cg(codecs.size());
    bool failed = false;

    for (const Picture& p : pics) {
        std::vector<Result> res(codecs.size());
        for (size_t i = 0; i < codecs.size(); ++i) {
            Codec& c = codecs[i];
            Result& r = res[i];
            if (!opt.only.empty() && i != png &&
                std::find(opt.only.begin(), opt.only.end(), c.name) == opt.only.end()) {
                r.enc = r.dec = -2;
                continue;
            }
            // The round trip is checked before anything is timed.
            if (!c.prepare(p) || !c.encode() || !c.decode() || !c.verify()) {
                std::fprintf(stderr, "glimcon_bench: %s: %s does not round-trip\n", p.name.c_str(),
                             c.name.c_str());
                failed = true;
                r.enc = r.dec = -1;
                continue;
            }
            if (c.library) {
                g_alloc = AllocStats{true};
                c.encode();
                r.enc_allocs = g_alloc.count;
                g_alloc = AllocStats{true};
                c.decode();
                r.dec_allocs = g_alloc.count;
                r.dec_peak = g_alloc.peak;
                g_alloc = AllocStats{};
            }
            r.enc = median_time(c.encode, opt);
            r.dec = median_time(c.decode, opt);
            r.bytes = c.size();
            if (r.enc < 0 || r.dec < 0) failed = true;
        }
        const double px = double(p.width) * p.height;
        char title[256];
        std::snprintf(title, sizeof title, "%s%s  %d x %d", p.name.c_str(), p.cg_like ? " (*)" : "",
                      p.width, p.height);
        print_header(title, true);
        const Result& base = res[png];
        const double ref[3] = {px / base.enc / 1e6, px / base.dec / 1e6, base.bytes * 8.0 / px};
        for (size_t i = 0; i < codecs.size(); ++i) {
            const Result& r = res[i];
            if (r.enc == -2) continue;  // not asked for
            if (r.enc < 0 || r.dec < 0) {
                std::printf("%-10s  failed\n", codecs[i].name.c_str());
                continue;
            }
            print_row(codecs[i].name, px / r.enc / 1e6, px / r.dec / 1e6, r.bytes * 8.0 / px, ref,
                      &r);
            all[i].add(p, r);
            if (p.cg_like) cg[i].add(p, r);
        }
    }
    const std::string end_load = load_average();
    FILE* markdown = nullptr;
    if (!opt.markdown.empty()) {
        markdown = std::fopen(opt.markdown.c_str(), "w");
        if (!markdown) {
            std::fprintf(stderr, "glimcon_bench: %s: cannot write\n", opt.markdown.c_str());
            failed = true;
        } else {
            std::fprintf(markdown,
                         "Run of %s on %s, load average %s at the start and %s at the end; %s.\n\n",
                         started.c_str(), machine.c_str(), start_load.c_str(), end_load.c_str(),
                         library_versions().c_str());
        }
    }
    print_totals("CG-like pictures (*)", codecs, cg, png, markdown);
    print_totals("whole corpus", codecs, all, png, markdown);
    if (markdown && std::fclose(markdown) != 0) {
        std::fprintf(stderr, "glimcon_bench: %s: cannot write\n", opt.markdown.c_str());
        failed = true;
    }
    print_targets(codecs, cg, png);
    std::printf("\nload average at the end: %s\n", end_load.c_str());
    if (!opt.chart_data.empty() && !write_chart_data(opt.chart_data, codecs, cg)) {
        std::fprintf(stderr, "glimcon_bench: %s: cannot write\n", opt.chart_data.c_str());
        failed = true;
    }
    remove_scratch(g_scratch);
    return failed ? 1 : 0;
}
