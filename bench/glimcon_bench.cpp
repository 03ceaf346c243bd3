// Lossless codec benchmark: the library's P2BM, P2SF and P2SS blocks at
// depths 15 and 24 against PNG (libspng, default and fastest settings), QOI,
// WebP lossless (libwebp, default and fastest), JPEG XL lossless (libjxl,
// efforts 1 and 3) and a plain memcpy, on the same pixels. For every picture
// and for the corpus as a whole it prints encode and decode speed (megapixels
// per second, the median of interleaved rounds), the compressed size in bits
// per pixel, and the ratios against PNG at its default setting as min /
// median / max of the rounds' pairs; a cold column times whole processes
// that decode a file once, as a program that opens one picture does. At the
// end, one 4096 x 4096 picture in bands, decoded on several threads.
//
// The PIC2 codecs run through the library's public operations on files in a
// tmpfs (/dev/shm when there is one), so their times include the library's
// file I/O; the peers work in memory. PIC2 (pic2_decode_rgba) and PNG
// decode to 8-bit RGBA; depth-24 pixels are packed in the format's order.
#include <dirent.h>
#include <jxl/encode.h>
#include <malloc.h>
#include <spawn.h>
#include <spng.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
// The running account of one measured pass. While on is false the hooks leave it untouched. count
// is the number of blocks taken and is not lowered by a free, bytes is what is held at the moment,
// and peak is the highest value bytes has reached. Taking 100 and 50 bytes, freeing the 100 and
// taking 20 gives count 3, bytes 70 and peak 150, if the sizes are usable sizes.
struct AllocStats {
    bool on = false;
    int64_t count = 0;
    int64_t bytes = 0;
    int64_t peak = 0;
};
AllocStats g_alloc;

// Adds the block's usable size, which may be larger than the size asked for. note_free reads the
// same figure, so a block taken and given back within a pass cancels out exactly. A null pointer,
// from a failed allocation, is not counted.
void note_alloc(void* p) {
    if (!p || !g_alloc.on) return;
    g_alloc.count += 1;
    g_alloc.bytes += int64_t(malloc_usable_size(p));
    g_alloc.peak = std::max(g_alloc.peak, g_alloc.bytes);
}
void note_free(void* p) {
    // A block taken before the pass began and freed during it lowers bytes too, so bytes is a net
    // change since the reset and can fall below zero. peak starts at 0 and so does not.
    if (p && g_alloc.on) g_alloc.bytes -= int64_t(malloc_usable_size(p));
}
}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
// The C library's own entry points, to which the replacements below forward. Calling malloc by
// name from them would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

// Defining these four functions in the program replaces the C library's allocator for the code
// linked with it, so blocks taken inside a codec library are seen as well. Under AddressSanitizer,
// which brings its own allocator, they are left out, and the printed counts are then 0.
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
    // The old block's size has to be read before the call, because afterwards the block may be
    // gone. Growing a block therefore counts as a free and one new allocation.
    note_free(old);
    void* p = __libc_realloc(old, n);
    // When the call fails for n above 0, the old block still exists, so it is added back and bytes
    // stays right. When n is 0, a null result means that the block was freed, and nothing is
    // added.
    note_alloc(p ? p : (n == 0 ? nullptr : old));
    return p;
}
void free(void* p) noexcept {
    // This must come before the real free, since the size of a freed block can no longer be asked
    // for.
    note_free(p);
    __libc_free(p);
}
}
#endif

namespace {

// --- The codecs under test ---

std::string g_scratch;  // folder in the tmpfs for the PIC2 files

// Packs each RGB pixel into the word that the PIC2 writer takes. Depth 15 drops the low three bits
// of each channel and leaves bit 0 clear. Pure red (255, 0, 0) becomes 31 << 6 = 1984. Pure green
// becomes 31 << 11 = 63488, which as a signed 16-bit value is -2048, and this sign is carried into
// the 32-bit result.
std::vector<int32_t> pixel_values(const Picture& p, int depth) {
    std::vector<int32_t> v(size_t(p.width) * p.height);
    for (size_t i = 0; i < v.size(); ++i) {
        const uint8_t r = p.rgb[3 * i], g = p.rgb[3 * i + 1], b = p.rgb[3 * i + 2];
        if (depth == 24)  // the format's order: green, red, blue
            v[i] = pic2_pack24(r, g, b);
        else  // the converter's word: green, red, blue, held sign-extended
            v[i] = int16_t(uint16_t((g >> 3) << 11 | (r >> 3) << 6 | (b >> 3) << 1));
    }
    return v;
}

// One codec as a set of closures over a state object they share. Each step relies on the one
// before: prepare points the state at a picture and sets up its buffers, encode leaves its result
// in the state or in a file, decode reads that result, and verify compares what decode gave. save
// must follow an encode.
struct Codec {
    std::string name;
    std::function<bool(const Picture&, int)> prepare;  // picture and its index, untimed
    std::function<bool()> encode;                      // timed
    std::function<bool()> decode;                      // timed
    std::function<bool()> verify;                      // after decode: lossless?
    std::function<size_t()> size;                      // bytes of the last encode
    // Main also uses this to decide which codecs get the extra counted encode and decode.
    bool library = false;                              // a PIC2 codec: count its allocations
    // The file a cold decode reads (PIC2 and PNG only; empty for the others).
    std::function<std::string()> file = [] { return std::string(); };
    // The default does nothing and succeeds. That suits the PIC2 codecs, whose encode already
    // writes the file, and the peers that have no file at all.
    std::function<bool()> save = [] { return true; };  // puts the encoded bytes in file()
};

// Gives -1 when the file cannot be examined, so a caller that needs an unsigned size has to clamp
// it first.
int64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // The file is closed even after a short write, and the result of the close counts as well:
    // buffered bytes may reach the file only then, so a full disk can show up there first.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// State of one PIC2 codec, used by the codec table and by the band rows. encode writes the file at
// path and decode reads it back, so the two meet only through the file. in holds one packed word a
// pixel and out four bytes a pixel; the caller must size both before the calls. tag is a borrowed
// pointer and must outlive the object.
struct Pic2Case {
    const char* tag;
    int depth;
    std::string path;
    int width = 0, height = 0;
    int bands = 1;         // horizontal bands, one block each
    unsigned threads = 1;  // decode threads (pic2_decode_rgba)
    std::vector<int32_t> in;
    std::vector<uint8_t> out;  // 8-bit RGBA, as pic2_decode_rgba gives it

    bool encode() {
        pic2_set_saver("glimcon bench", int16_t(depth), -1, -1, 1, 1, 0);
        Pic2File* h = pic2_create(path.c_str(), "", nullptr, "bench", 1);
        if (!h) return false;
        bool ok = true;
        for (int band = 0; band < bands && ok; ++band) {
            // Both edges of a band come from the same rounded division, so the bands join without
            // a gap or overlap even when the height does not divide evenly. A height of 10 in 4
            // bands gives tops 0, 2, 5 and 7 with 2, 3, 2 and 3 rows. The 64-bit product keeps
            // height * band from overflowing.
            const int top = int(int64_t(height) * band / bands);
            const int rows = int(int64_t(height) * (band + 1) / bands) - top;
            int32_t* buf = nullptr;
            ok = pic2_begin_write(h, &buf, 0, int16_t(top), int16_t(width), int16_t(rows), tag,
                                  -1) == 0;
            // The first row supplied is row 0 of the band. After that the library says through the
            // result of pic2_line which row it wants next, so no order from top to bottom is
            // assumed here. buf is passed by address and may point elsewhere after each call, so
            // it must not be kept in a copy.
            for (int y = 0; ok;) {
                std::memcpy(buf, in.data() + size_t(top + y) * width, size_t(width) * 4);
                const int16_t r = pic2_line(h, &buf);
                // This is the normal end of a block and leaves ok true, so the next band can
                // start.
                if (r == -2) break;
                // Another negative result is an error. A row at or past the band's height is
                // refused too, because it would make the next memcpy read the wrong rows or run
                // past the end of in.
                ok = r >= 0 && r < rows;
                y = r;
            }
        }
        // The handle is closed on failure too, and an error from the close makes the whole encode
        // fail. The close is part of the timed work.
        return pic2_close(h) == 0 && ok;
    }
    // Opens, decodes and closes the file in each call, so all three are in the measured time. out
    // must already hold width * height * 4 bytes, as rows are written width * 4 bytes apart. With
    // one thread the flags stay 0.
    bool decode() {
        Pic2File* h = pic2_open(path.c_str());
        if (!h) return false;
        const unsigned flags = threads > 1 ? PIC2_DECODE_THREAD_COUNT(threads) : 0;
        const bool ok = pic2_decode_rgba(h, out.data(), size_t(width) * 4, flags, 0) == 0;
        return pic2_close(h) == 0 && ok;
    }
    // Compares against the packed words given to the encoder, not against the original picture. At
    // depth 15 this proves that the codec kept the 15-bit pixels; the loss of the low bits in
    // pixel_values is not seen here. Each alpha byte must be 255.
    bool verify() const {
        for (size_t i = 0; i < in.size(); ++i) {
            uint8_t want[4] = {0, 0, 0, 255};
            if (depth == 15)
                pic2_unpack15(in[i], &want[0], &want[1], &want[2], 0);
            else
                pic2_unpack24(in[i], &want[0], &want[1], &want[2]);
            if (std::memcmp(out.data() + 4 * i, want, 4) != 0) return false;
        }
        return true;
    }
};

Codec pic2_codec(const char* tag, int depth) {
    // The closures hold copies of this shared pointer, so the state lives as long as the Codec or
    // a copy of it, such as the one made when the codec list is built.
    auto c = std::make_shared<Pic2Case>();
    c->tag = tag;
    c->depth = depth;
    Codec k;
    // The name, such as P2SF-15, is also a key: --codec and print_targets look codecs up by it.
    k.name = std::string(tag) + "-" + std::to_string(depth);
    k.library = true;
    k.prepare = [c](const Picture& p, int index) {
        c->width = p.width;
        c->height = p.height;
        // The picture's index is in the file name so that each picture keeps its own file. The
        // cold rounds come after all the warm ones and still find every picture's last encode;
        // without the index a later picture would have overwritten it.
        c->path = g_scratch + "/" + std::to_string(index) + "-" + c->tag + "-" +
                  std::to_string(c->depth) + ".p2";
        c->in = pixel_values(p, c->depth);
        // The filler wipes the pixels of an earlier decode. A pixel that the decoder leaves
        // unwritten keeps alpha 0x5A instead of 255, and verify then fails.
        c->out.assign(c->in.size() * 4, 0x5A);
        return true;
    };
    k.encode = [c] { return c->encode(); };
    k.decode = [c] { return c->decode(); };
    k.verify = [c] { return c->verify(); };
    k.size = [c] { return size_t(std::max<int64_t>(file_size(c->path), 0)); };
    k.file = [c] { return c->path; };
    return k;
}

// State of one PNG codec. Encoding and decoding work in memory, and the file for the cold runs is
// written separately by save. pic is borrowed, so the picture must stay where it is between
// prepare and the later calls.
struct PngCase {
    bool fastest;
    const Picture* pic = nullptr;
    std::vector<uint8_t> png, out;

    bool encode() {
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        if (!ctx) return false;
        // Makes libspng collect the output in a buffer of its own, which is fetched after the
        // encode. The option has to be set before encoding starts.
        spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
        // The fast variant uses the lowest compression level that still compresses and skips the
        // choice of row filters. The other variant sets nothing, so it measures the library's
        // defaults.
        if (fastest) {
            spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 1);
            spng_set_option(ctx, SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
        }
        spng_ihdr ihdr{};
        ihdr.width = uint32_t(pic->width);
        ihdr.height = uint32_t(pic->height);
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        // SPNG_FMT_PNG says that the pixels are already laid out as the header describes, here
        // 8-bit RGB, so no conversion is timed. The finalize flag writes the end of the file as
        // well; without it the buffer would not be a complete PNG.
        bool ok = spng_set_ihdr(ctx, &ihdr) == 0 &&
                  spng_encode_image(ctx, pic->rgb.data(), pic->rgb.size(), SPNG_FMT_PNG,
                                    SPNG_ENCODE_FINALIZE) == 0;
        if (ok) {
            size_t len = 0;
            int err = 0;
            // libspng hands this buffer over to the caller, which must release it with free. The
            // copy into png falls within the timed encode.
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
        // The size that libspng reports must equal that of out before decoding into it. This
        // catches a picture of the wrong dimensions and keeps the decode within the buffer.
        bool ok = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
                  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0 && size == out.size() &&
                  spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) == 0;
        spng_ctx_free(ctx);
        return ok;
    }
};

Codec png_codec(bool fastest) {
    auto c = std::make_shared<PngCase>();
    c->fastest = fastest;
    Codec k;
    k.name = fastest ? "PNG-fast" : "PNG";
    // The path is shared apart from the state because prepare changes it for each picture, while
    // file and save read it later.
    auto path = std::make_shared<std::string>();
    k.prepare = [c, path, fastest](const Picture& p, int index) {
        c->pic = &p;
        // Three bytes a pixel become four: a 320 x 480 picture has 460800 bytes of RGB and needs
        // 614400 of RGBA. The zero fill gives each pixel alpha 0, so one that is not decoded fails
        // the opacity check in verify.
        c->out.assign(p.rgb.size() / 3 * 4, 0);
        *path = g_scratch + "/" + std::to_string(index) + (fastest ? "-fast" : "") + ".png";
        return true;
    };
    k.encode = [c] { return c->encode(); };
    k.decode = [c] { return c->decode(); };
    // Decoded to RGBA, as pic2_decode_rgba gives it: the colours must match
    // and every alpha be opaque.
    k.verify = [c] {
        for (size_t i = 0; i < c->out.size() / 4; ++i)
            if (std::memcmp(&c->out[4 * i], &c->pic->rgb[3 * i], 3) != 0 ||
                c->out[4 * i + 3] != 255)
                return false;
        return true;
    };
    k.size = [c] { return c->png.size(); };
    k.file = [path] { return *path; };
    // Main calls this once for each picture, in the check before the timed rounds, so writing the
    // file does not count towards the PNG encode time.
    k.save = [c, path] { return write_file(*path, c->png); };
    return k;
}

// A peer that encodes 8-bit RGB to bytes in memory and decodes them back.
struct MemoryCase {
    // Borrowed from main's list of pictures, which must not move its elements while a codec is in
    // use.
    const Picture* pic = nullptr;
    std::vector<uint8_t> bytes, out;
};

using MemoryEncode = std::function<bool(const Picture&, std::vector<uint8_t>&)>;
using MemoryDecode =
    std::function<bool(const std::vector<uint8_t>&, const Picture&, std::vector<uint8_t>&)>;

// Wraps a pair of plain functions as a Codec. The decoder also receives the picture, from which
// the callers here take the width and height. file keeps its default empty path, so codecs built
// this way have no cold figures and show a dash there.
Codec memory_codec(std::string name, MemoryEncode encode, MemoryDecode decode) {
    auto c = std::make_shared<MemoryCase>();
    Codec k;
    k.name = std::move(name);
    k.prepare = [c](const Picture& p, int) {
        c->pic = &p;
        // Clearing stops pixels left from an earlier decode from passing verify. The vector keeps
        // its capacity, so a later decode may find the memory already there.
        c->out.clear();
        return true;
    };
    k.encode = [c, encode] { return encode(*c->pic, c->bytes); };
    k.decode = [c, decode] { return decode(c->bytes, *c->pic, c->out); };
    // Compares size and content together, so a decode that gives too few or too many bytes fails
    // as well.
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
    // The level selects the name here and is captured by value in the encoder. The two names must
    // differ, since a lookup by name returns the first match.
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
    // Encoding copies the picture into a, and decoding copies a into b. The size is that of the
    // raw RGB bytes, so this row shows 24 bits a pixel.
    struct M {
        const Picture* pic = nullptr;
        std::vector<uint8_t> a, b;
    };
    auto c = std::make_shared<M>();
    Codec k;
    k.name = "memcpy";
    k.prepare = [c](const Picture& p, int) {
        c->pic = &p;
        // Both buffers are sized and filled here, outside the timing, so the timed copies neither
        // allocate nor touch their pages for the first time.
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
//
// Rounds are interleaved: each round times every codec once on every
// picture, starting from another codec each round, so that a slow moment of
// the machine falls on all codecs alike. Every ratio against PNG is taken
// within one round (the pair of a codec and PNG timed side by side), and
// the rounds' ratios are given as min / median / max.

struct Options {
    std::vector<std::string> only;  // codec names to run (PNG always runs)
    std::string markdown;           // where to write the totals as Markdown tables
    std::string chart_data;         // where to write the CG-like figures for the chart
    // An odd number of rounds gives a true middle value. With an even number median_of takes the
    // upper of the two middle ones.
    int rounds = 11;
    int cold_rounds = 7;  // whole processes, one decode each
    int band_rounds = 5;  // the 4096 x 4096 band rows; 0 leaves them out
};

// The steady clock does not jump when the system time is set, so a difference of two readings is a
// true duration and cannot be negative. That leaves -1 free as the failure mark in the functions
// below.
double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds of one run of op; -1 when op fails.
double time_once(const std::function<bool()>& op) {
    const double a = seconds_now();
    if (!op()) return -1;
    return seconds_now() - a;
}

std::string g_self;  // this program, for the cold runs

// Seconds of one whole process that decodes path once (the benchmark run
// again with --decode-once); -1 when it fails.
double time_process(const std::string& path) {
    // posix_spawn takes pointers to non-const characters, hence the cast at the call. The strings
    // belong to g_self and path, which outlive it. g_self must have been set by main before this
    // runs.
    const char* argv[] = {g_self.c_str(), "--decode-once", path.c_str(), nullptr};
    const double a = seconds_now();
    pid_t pid = 0;
    if (posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // The time is taken once the child has ended and covers its start, reading the file, decoding
    // and exit. The status is judged afterwards.
    const double t = seconds_now() - a;
    // A child that was killed by a signal or returned anything but 0 yields -1, so its time does
    // not enter the figures.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

// The child of a cold run: one decode to 8-bit RGBA, as a program that shows
// the picture does it.
int decode_once(const std::string& path) {
    // The whole file is read into memory by the same loop for both formats, so the cold figures
    // differ by the decoders and not by the way the file is read. The pixels are not checked here,
    // as main has checked the round trip already; the exit code only says whether decoding
    // succeeded.
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 1;
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    std::vector<uint8_t> rgba;
    // The suffix alone chooses the decoder, so the paths set in png_codec must end in .png and
    // those of the PIC2 codecs must not.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0) {
        spng_ctx* ctx = spng_ctx_new(0);
        size_t size = 0;
        bool ok = ctx && spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 &&
                  spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
        if (ok) {
            rgba.resize(size);
            ok = spng_decode_image(ctx, rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
        }
        spng_ctx_free(ctx);
        return ok ? 0 : 1;
    }
    Pic2File* h = pic2_open_memory(bytes.data(), bytes.size());
    int32_t w = 0, ht = 0;
    // The child is given nothing but a path, so the dimensions have to come from the file, and the
    // output buffer is sized from them.
    bool ok = h && pic2_canvas_size(h, &w, &ht) == 0;
    if (ok) {
        rgba.resize(size_t(w) * size_t(ht) * 4);
        ok = pic2_decode_rgba(h, rgba.data(), size_t(w) * 4, 0, 0) == 0;
    }
    // An error reported by the close turns a successful decode into a failure. A failed open
    // leaves no handle to close.
    if (h && pic2_close(h) != 0) ok = false;
    return ok ? 0 : 1;
}

// Per picture and codec: the seconds of each round.
struct Series {
    // Entry r of a list is the time in round r. All codecs and pictures keep this order, and the
    // pairing with PNG depends on it. cold stays empty for codecs without a file.
    std::vector<double> enc, dec, cold;
    size_t bytes = 0;
    // -1 means not measured, which print_row uses to leave these columns out. 0 is a real result:
    // no blocks were taken.
    int64_t enc_allocs = -1, dec_allocs = -1, dec_peak = -1;
    // Set once the round trip has passed. Codecs left out by --codec or failing the check keep
    // false and are passed over by the later loops.
    bool ran = false;
};

// Takes a copy because sorting would destroy the order of the rounds. For an even count the upper
// middle value is chosen: 1, 2, 3, 4 gives index 2, which is 3. An empty list gives 0.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Spread {
    double min = 0, med = 0, max = 0;
    // False means that there were no pairs at all, so the text functions print a dash instead of
    // three zeros.
    bool some = false;
};
Spread spread(std::vector<double> v) {
    Spread s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s = {v.front(), v[v.size() / 2], v.back(), true};
    return s;
}

// Figures of one codec over a set of pictures: speeds from the median of the
// rounds' summed times, ratios to PNG from the rounds' pairs.
struct Figures {
    // A bpp of 0 marks a codec that did not run, and the tables, the targets and the chart data
    // leave it out. size_ratio is own size over PNG's, where smaller is better; the three time
    // ratios run the other way, and larger is faster.
    double enc = 0, dec = 0, bpp = 0, size_ratio = 0;
    Spread enc_ratio, dec_ratio, cold_ratio;
};

// Adds up, round by round, the time spent on all pictures of the set. Two pictures with times {1,
// 2} and {3, 5} give {4, 7}. The member pointer lets one function serve the encode, decode and
// cold lists.
std::vector<double> round_sums(const std::vector<const Series*>& set,
                               std::vector<double> Series::*which) {
    std::vector<double> sums;
    for (const Series* s : set) {
        const std::vector<double>& v = s->*which;
        if (sums.size() < v.size()) sums.resize(v.size(), 0);
        for (size_t r = 0; r < v.size(); ++r) sums[r] += v[r];
    }
    return sums;
}

// PNG's time over the codec's own, so a value above 1 means faster than PNG: 6 ms against 2 ms
// gives 3. Only rounds present in both lists are paired, and a time of 0 is dropped, as it cannot
// be divided by.
std::vector<double> pair_ratios(const std::vector<double>& png, const std::vector<double>& own) {
    std::vector<double> r;
    for (size_t i = 0; i < std::min(png.size(), own.size()); ++i)
        if (own[i] > 0) r.push_back(png[i] / own[i]);
    return r;
}

// pixels must be the pixel count of the whole set, since each round's sum covers every picture in
// it once. For 153600 pixels and a median of 0.001 seconds the speed is 153.6 megapixels per
// second. png must hold the series of the same pictures as set, or the ratios would compare
// different work.
Figures figures(const std::vector<const Series*>& set, const std::vector<const Series*>& png,
                double pixels) {
    Figures f;
    double bytes = 0, png_bytes = 0;
    for (const Series* s : set) bytes += double(s->bytes);
    for (const Series* s : png) png_bytes += double(s->bytes);
    const std::vector<double> enc = round_sums(set, &Series::enc),
                              dec = round_sums(set, &Series::dec),
                              cold = round_sums(set, &Series::cold);
    f.enc = pixels / median_of(enc) / 1e6;
    f.dec = pixels / median_of(dec) / 1e6;
    f.bpp = bytes * 8 / pixels;
    f.size_ratio = png_bytes > 0 ? bytes / png_bytes : 0;
    f.enc_ratio = spread(pair_ratios(round_sums(png, &Series::enc), enc));
    f.dec_ratio = spread(pair_ratios(round_sums(png, &Series::dec), dec));
    f.cold_ratio = spread(pair_ratios(round_sums(png, &Series::cold), cold));
    return f;
}

// The column widths here and in print_row have to be changed together, or the headings no longer
// stand above their figures.
void print_header(const char* title, bool allocs) {
    std::printf("\n%s\n", title);
    std::printf("%-10s %8s %8s %7s %8s  %-17s  %-17s  %-17s", "codec", "enc MP/s", "dec MP/s",
                "bpp", "size/PNG", "enc/PNG min med max", "dec/PNG min med max",
                "cold/PNG min med max");
    if (allocs) std::printf(" %10s %10s %9s", "enc allocs", "dec allocs", "dec peak");
    std::printf("\n");
}

std::string spread_text(const Spread& s) {
    if (!s.some) return "       -";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.2f %5.2f %5.2f", s.min, s.med, s.max);
    return buf;
}

std::string spread_markdown(const Spread& s) {
    if (!s.some) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f (%.2f–%.2f)", s.med, s.min, s.max);
    return buf;
}

// The rows of the totals pass null for r, as counts from one encode and one decode belong to a
// single picture. The peak is rounded up to whole units of 1024 bytes, so 1025 shows as 2K.
void print_row(const std::string& name, const Figures& f, const Series* r) {
    std::printf("%-10s %8.1f %8.1f %7.3f %8.3f  %-17s  %-17s  %-17s", name.c_str(), f.enc, f.dec,
                f.bpp, f.size_ratio, spread_text(f.enc_ratio).c_str(),
                spread_text(f.dec_ratio).c_str(), spread_text(f.cold_ratio).c_str());
    if (r && r->enc_allocs >= 0)
        std::printf(" %10lld %10lld %8lldK", static_cast<long long>(r->enc_allocs),
                    static_cast<long long>(r->dec_allocs),
                    static_cast<long long>((r->dec_peak + 1023) / 1024));
    std::printf("\n");
}

size_t codec_index(const std::vector<Codec>& codecs, const std::string& name) {
    for (size_t i = 0; i < codecs.size(); ++i)
        if (codecs[i].name == name) return i;
    // A name that is not found gives the size of the list, an index one past the end. The caller
    // has to test for it before using the result.
    return codecs.size();
}

// results[picture][codec]
using Results = std::vector<std::vector<Series>>;

// The figures of every codec over the pictures picked.
std::vector<Figures> set_figures(const std::vector<Codec>& codecs, const Results& res,
                                 const std::vector<Picture>& pics, size_t png,
                                 const std::function<bool(const Picture&)>& pick, double* pixels) {
    *pixels = 0;
    // Counts every picked picture, whether or not a given codec ran on it. The speeds still come
    // out right because a codec left out by --codec is left out for all pictures, and main prints
    // no totals once a round trip has failed.
    for (const Picture& p : pics)
        if (pick(p)) *pixels += double(p.width) * p.height;
    std::vector<Figures> out(codecs.size());
    for (size_t i = 0; i < codecs.size(); ++i) {
        std::vector<const Series*> set, ref;
        for (size_t p = 0; p < pics.size(); ++p)
            if (pick(pics[p]) && res[p][i].ran && res[p][png].ran) {
                // The codec's series and PNG's are added as a pair, so both lists cover the same
                // pictures.
                set.push_back(&res[p][i]);
                ref.push_back(&res[p][png]);
            }
        // A codec with nothing to show keeps the default Figures, whose bpp of 0 hides its row.
        if (set.size() > 0 && *pixels > 0) out[i] = figures(set, ref, *pixels);
    }
    return out;
}

void print_totals(const char* title, const std::vector<Codec>& codecs,
                  const std::vector<Figures>& figs, double pixels, FILE* markdown) {
    // No picture of this kind was given, so the table is left out altogether.
    if (pixels == 0) return;
    // With a null markdown the table goes to the standard output, otherwise to that file. Both
    // forms take their numbers from the same figures.
    if (!markdown) print_header(title, false);
    if (markdown)
        std::fprintf(markdown,
                     "%s (ratios: median of the paired rounds, min–max in brackets):\n\n"
                     "| codec | encode MP/s | decode MP/s | bits/pixel | size / PNG | "
                     "encode / PNG | decode / PNG | cold decode / PNG |\n"
                     "|---|---:|---:|---:|---:|---:|---:|---:|\n",
                     title);
    for (size_t i = 0; i < codecs.size(); ++i) {
        const Figures& f = figs[i];
        if (f.bpp == 0) continue;
        if (!markdown) print_row(codecs[i].name, f, nullptr);
        if (markdown)
            std::fprintf(markdown, "| %s | %.1f | %.1f | %.3f | %.3f | %s | %s | %s |\n",
                         codecs[i].name.c_str(), f.enc, f.dec, f.bpp, f.size_ratio,
                         spread_markdown(f.enc_ratio).c_str(), spread_markdown(f.dec_ratio).c_str(),
                         spread_markdown(f.cold_ratio).c_str());
    }
    if (markdown) std::fprintf(markdown, "\n");
}

// One line per codec for the chart: name, bits per pixel, encode and decode MP/s.
bool write_chart_data(const std::string& path, const std::vector<Codec>& codecs,
                      const std::vector<Figures>& figs) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "# codec bits_per_pixel encode_MPps decode_MPps (CG-like pictures)\n");
    for (size_t i = 0; i < codecs.size(); ++i) {
        if (figs[i].bpp == 0) continue;
        std::fprintf(f, "%s %.4f %.3f %.3f\n", codecs[i].name.c_str(), figs[i].bpp, figs[i].enc,
                     figs[i].dec);
    }
    // Write errors may surface only when the buffer is flushed, so the result of the close decides
    // whether the file is good.
    return std::fclose(f) == 0;
}

// The run's conditions, for the tables' caption.
std::string machine_line() {
    std::string model = "unknown CPU";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            // The first matching line is enough, since the file repeats it for each processor.
            // Where there is no such line the name stays as unknown.
            if (std::strncmp(line, "model name", 10) != 0) continue;
            const char* colon = std::strchr(line, ':');
            if (!colon) continue;
            model = colon + 1;
            // Trims the blanks after the colon and the line end. If nothing but blanks is left,
            // find_last_not_of gives npos, and npos + 1 is 0, so the name becomes empty.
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
        // A file that opens but cannot be parsed shows -1 as the first figure. One that cannot be
        // opened leaves three zeros.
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
    // For a version packed one byte to a part, as libwebp gives it: 0x010203 becomes 1.2.3.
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

// The speed and size goals on the CG-like pictures, against PNG at its
// default: the median of the paired rounds.
void print_targets(const std::vector<Codec>& codecs, const std::vector<Figures>& cg) {
    const size_t sf = codec_index(codecs, "P2SF-15"), ss = codec_index(codecs, "P2SS-15"),
                 png = codec_index(codecs, "PNG");
    // Nothing is printed when --codec left one of the two out or when no CG-like picture was
    // given. PNG needs no such test, because main runs it regardless of --codec.
    if (sf == codecs.size() || ss == codecs.size() || cg[sf].bpp == 0 || cg[ss].bpp == 0) return;
    const Figures &f = cg[sf], &s = cg[ss];
    std::printf(
        "\ntargets on the CG-like pictures at depth 15, against PNG at its default (median of "
        "the paired rounds):\n");
    // Only reports. A missed goal does not change the program's exit code.
    auto at_least = [](const char* what, double ratio, double goal) {
        std::printf("  %-34s %7.2fx  goal >= %5.2fx  %s\n", what, ratio, goal,
                    ratio >= goal ? "met" : "MISSED");
    };
    at_least("P2SF-15 decode speed", f.dec_ratio.med, 3.5);
    at_least("P2SF-15 encode speed", f.enc_ratio.med, 12);
    at_least("P2SS-15 decode speed", s.dec_ratio.med, 0.85);
    at_least("P2SS-15 encode speed", s.enc_ratio.med, 4);
    // Here smaller is better, and equal sizes count as missed.
    std::printf("  %-34s %7.3f   vs PNG %.3f     %s\n", "P2SS-15 bits per pixel", s.bpp,
                cg[png].bpp, s.bpp < cg[png].bpp ? "met" : "MISSED");
}

// A picture of width x height made of copies of p, every other copy
// mirrored so that the seams stay smooth.
Picture tiled(const Picture& p, int width, int height) {
    Picture t;
    t.name = p.name + " tiled";
    t.width = width;
    t.height = height;
    t.rgb.resize(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        // ty is the number of the copy and sy the source row, counted backwards in odd copies.
        // With a height of 100, row 99 takes source row 99, row 100 is in copy 1 and takes 99
        // again, and row 199 takes 0, as does row 200. Neighbouring rows at a seam are therefore
        // equal. The columns work the same way.
        const int ty = y / p.height, sy = ty % 2 ? p.height - 1 - y % p.height : y % p.height;
        for (int x = 0; x < width; ++x) {
            const int tx = x / p.width, sx = tx % 2 ? p.width - 1 - x % p.width : x % p.width;
            std::memcpy(&t.rgb[(size_t(y) * width + x) * 3],
                        &p.rgb[(size_t(sy) * p.width + sx) * 3], 3);
        }
    }
    return t;
}

// One picture decoded on every core: P2SS-24 at 4096 x 4096 in one band on
// one thread against four bands on four threads, in paired rounds.
bool band_rows(const std::vector<Picture>& pics, int rounds) {
    // The list must not be empty; main has made sure of that. The picture with the largest area is
    // taken, which means the fewest copies in the tiling, and on a tie the first one stays.
    const Picture* base = &pics[0];
    for (const Picture& p : pics)
        if (double(p.width) * p.height > double(base->width) * base->height) base = &p;
    const Picture big = tiled(*base, 4096, 4096);
    struct Case {
        const char* what;
        int bands;
        unsigned threads;
        Pic2Case c;
        std::vector<double> dec;
    };
    // The positions matter: case 0 is the reference of all ratios below, and case 1 is the one
    // judged against the goals. Case 2 separates the cost of splitting into bands from the gain of
    // the threads.
    std::vector<Case> cases(3);
    cases[0] = {"1 band, 1 thread", 1, 1, {}, {}};
    cases[1] = {"4 bands, 4 threads", 4, 4, {}, {}};
    cases[2] = {"4 bands, 1 thread", 4, 1, {}, {}};
    for (size_t i = 0; i < cases.size(); ++i) {
        Pic2Case& c = cases[i].c;
        c.tag = "P2SS";
        c.depth = 24;
        // Each case keeps its own file for the whole function, because the sizes are read again
        // after the timing.
        c.path = g_scratch + "/bands-" + std::to_string(i) + ".p2";
        c.width = big.width;
        c.height = big.height;
        c.bands = cases[i].bands;
        c.threads = cases[i].threads;
        c.in = pixel_values(big, 24);
        c.out.assign(c.in.size() * 4, 0x5A);
        // Each file is written once, here, and checked before any timing. The rounds below only
        // decode it.
        if (!c.encode() || !c.decode() || !c.verify()) {
            std::fprintf(stderr, "glimcon_bench: bands: %s does not round-trip\n", cases[i].what);
            return false;
        }
        c.in = {};
    }
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < cases.size(); ++k) {
            // Each round starts one case further on, so none of them is always first. Round 1 runs
            // cases 1, 2 and 0. All lists still grow by one entry a round, which keeps the pairs
            // matched.
            Case& c = cases[(k + size_t(r)) % cases.size()];
            const double t = time_once([&c] { return c.c.decode(); });
            if (t < 0) return false;
            c.dec.push_back(t);
        }
    const double one = double(file_size(cases[0].c.path)),
                 four = double(file_size(cases[1].c.path));
    std::printf("\none picture on every core: P2SS-24, %d x %d (%s), %d paired rounds\n", big.width,
                big.height, big.name.c_str(), rounds);
    std::printf("  %-20s %10s %9s  %-17s\n", "", "bytes", "dec MP/s",
                "speed vs 1 band, min med max");
    for (Case& c : cases) {
        // Case 0 is compared with itself here, so its row shows 1.00 throughout.
        const Spread s = spread(pair_ratios(cases[0].dec, c.dec));
        std::printf("  %-20s %10.0f %9.1f  %s\n", c.what, double(file_size(c.c.path)),
                    double(big.width) * big.height / median_of(c.dec) / 1e6,
                    spread_text(s).c_str());
    }
    const double speed = spread(pair_ratios(cases[0].dec, cases[1].dec)).med;
    // Growth in percent: 1000 bytes in one band and 1005 in four give 0.5. A negative value means
    // that the bands came out smaller.
    const double grow = (four / one - 1) * 100;
    std::printf("  4 bands on 4 threads: %.2fx the speed of 1 band on 1 thread (goal >= 3): %s\n",
                speed, speed >= 3 ? "met" : "MISSED");
    std::printf("  4 bands: %+.3f%% bytes against 1 band (goal <= 1%%): %s\n", grow,
                grow <= 1 ? "met" : "MISSED");
    // A missed goal still returns true; false is kept for a case that failed to round-trip or to
    // decode.
    return true;
}

// Takes /dev/shm if it is a folder that can be written to, otherwise TMPDIR if that is set and not
// empty, otherwise /tmp. In the last two cases the files may lie on a real disk, and the PIC2
// times then include it. An empty result means failure.
std::string make_scratch() {
    struct stat st {};
    std::string base = "/dev/shm";
    if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || access(base.c_str(), W_OK) != 0) {
        const char* t = std::getenv("TMPDIR");
        base = t && *t ? t : "/tmp";
    }
    std::string templ = base + "/glimcon-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a null
    // character.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return "";
    return buf.data();
}

void remove_scratch(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        // Skipping names with a leading dot leaves out the entries for the folder itself and its
        // parent. The files made here start with a digit or with bands-, so they are all removed.
        // rmdir needs the folder to be empty, so this has to come first.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') std::remove((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before anything else, so that the child of a cold run goes straight to decoding and
    // its time holds no other work of the benchmark.
    if (argc == 3 && std::strcmp(argv[1], "--decode-once") == 0) return decode_once(argv[2]);
    Options opt;
    std::vector<std::string> files;
    // Takes the option's value and moves i past it, so the caller must have checked that a value
    // follows. Text that is not a number reads as 0 and is raised to the least value: --rounds x
    // gives 1, and --cold-rounds -3 gives 0.
    auto count = [&](int& i, int least) { return std::max(least, std::atoi(argv[++i])); };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--rounds" || a == "--reps") && i + 1 < argc) {
            opt.rounds = count(i, 1);
        } else if (a == "--cold-rounds" && i + 1 < argc) {
            opt.cold_rounds = count(i, 0);
        } else if (a == "--band-rounds" && i + 1 < argc) {
            opt.band_rounds = count(i, 0);
        } else if (a == "--codec" && i + 1 < argc) {
            opt.only.push_back(argv[++i]);
        } else if (a == "--markdown" && i + 1 < argc) {
            opt.markdown = argv[++i];
        } else if (a == "--chart-data" && i + 1 < argc) {
            opt.chart_data = argv[++i];
        } else if (a == "--quick") {
            // Options are applied in the order given, so --quick --rounds 5 runs five warm rounds,
            // while the reverse order runs one.
            opt.rounds = 1;
            opt.cold_rounds = 1;
            opt.band_rounds = 0;
        } else if (a == "--help" || a == "-h") {
            std::printf(
                "usage: glimcon_bench [--rounds N] [--cold-rounds N] [--band-rounds N] [--quick]\n"
                "                     [--codec NAME]... [--markdown FILE] [--chart-data FILE]\n"
                "                     FOLDER|PICTURE...\n"
                "pictures: binary PPM (maxval 255), PNG, raw CG (.BIN)\n"
                "--rounds: interleaved rounds, each timing every codec once on every picture\n"
                "--cold-rounds: rounds of whole processes, one decode each (PIC2 and PNG)\n"
                "--band-rounds: rounds of the 4096 x 4096 band rows (0: none)\n"
                "--quick: one round of each kind, no band rows\n"
                "--markdown: the CG-like and whole-corpus tables as Markdown\n"
                "--chart-data: the CG-like figures, one codec a line, for bench/cg_chart.gp\n");
            return 0;
        } else {
            collect(a, files);
        }
    }
    // The PNG and in-memory codecs keep pointers to these elements, so the list must not be
    // changed once loading is done.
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
    char self[4096];
    // readlink does not add a null character. The string is therefore built from the returned
    // length.
    const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (self_len <= 0) {
        std::fprintf(stderr, "glimcon_bench: cannot find its own program for the cold runs\n");
        return 1;
    }
    g_self.assign(self, size_t(self_len));
    // From here on errors set failed instead of returning, so that the removal of the folder at
    // the end is reached.
    g_scratch = make_scratch();
    if (g_scratch.empty()) {
        std::fprintf(stderr, "glimcon_bench: cannot make a scratch folder\n");
        return 1;
    }
    // Taken before any codec runs, so that the load average shows what else the machine was doing
    // and not the benchmark's own work.
    const std::string started = today(), machine = machine_line(), start_load = load_average();
    std::printf("%s; %s; load average %s\n%s\n", started.c_str(), machine.c_str(),
                start_load.c_str(), library_versions().c_str());
    std::printf(
        "PIC2 files in %s; %d interleaved rounds, ratios to PNG from each round's pairs;\n"
        "cold: %d rounds of whole processes, one decode each (PIC2 and PNG to 8-bit RGBA)\n",
        g_scratch.c_str(), opt.rounds, opt.cold_rounds);
    std::printf("PIC2 and PNG decode to 8-bit RGBA, the other peers to RGB\n");
    std::printf("depth 15 keeps 5 bits a channel: exact only on the CG-like pictures (*)\n");

    // The order here is the order of the rows in the tables. The names have to stay as
    // print_targets and the PNG lookup expect them.
    std::vector<Codec> codecs = {
        pic2_codec("P2BM", 15), pic2_codec("P2SF", 15), pic2_codec("P2SS", 15),
        pic2_codec("P2BM", 24), pic2_codec("P2SF", 24), pic2_codec("P2SS", 24),
        png_codec(false),       png_codec(true),        qoi_codec(),
        webp_codec(-1),         webp_codec(0),          jxl_codec(1),
        jxl_codec(3),           memcpy_codec()};
    const size_t png = codec_index(codecs, "PNG");  // the reference of every ratio
    Results res(pics.size(), std::vector<Series>(codecs.size()));
    bool failed = false;

    // The round trip is checked before anything is timed, with the heap
    // counts of one encode and one decode.
    for (size_t p = 0; p < pics.size(); ++p)
        for (size_t i = 0; i < codecs.size(); ++i) {
            Codec& c = codecs[i];
            Series& r = res[p][i];
            // PNG is exempt from the --codec filter, since every ratio needs it as reference.
            if (!opt.only.empty() && i != png &&
                std::find(opt.only.begin(), opt.only.end(), c.name) == opt.only.end())
                continue;
            // The order of the calls matters, as each one uses what the one before left behind,
            // and the chain stops at the first failure. After a failure the other codecs are still
            // checked, so all failures are reported at once before the timed rounds are skipped.
            if (!c.prepare(pics[p], int(p)) || !c.encode() || !c.decode() || !c.verify() ||
                !c.save()) {
                std::fprintf(stderr, "glimcon_bench: %s: %s does not round-trip\n",
                             pics[p].name.c_str(), c.name.c_str());
                failed = true;
                continue;
            }
            r.bytes = c.size();
            r.ran = true;
            if (c.library) {
                // Starts a fresh count with on set and the rest at zero. The check above has
                // already run both operations once, so blocks that a library takes only on first
                // use are not counted here.
                g_alloc = AllocStats{true};
                c.encode();
                r.enc_allocs = g_alloc.count;
                g_alloc = AllocStats{true};
                c.decode();
                r.dec_allocs = g_alloc.count;
                r.dec_peak = g_alloc.peak;
                // Switches the counting off again, so that in the timed rounds the hooks do no
                // more than test the flag.
                g_alloc = AllocStats{};
            }
        }
    // Warm rounds, then cold ones.
    for (int round = 0; round < opt.rounds && !failed; ++round)
        for (size_t p = 0; p < pics.size() && !failed; ++p)
            for (size_t k = 0; k < codecs.size(); ++k) {
                // The starting codec moves on with the round and with the picture. In round 2,
                // picture 3 begins with codec 5, and after the last codec the index wraps to 0.
                const size_t i = (k + size_t(round) + p) % codecs.size();
                Series& r = res[p][i];
                if (!r.ran) continue;
                Codec& c = codecs[i];
                // Not timed. It points the codec's shared state back at this picture, because the
                // state still belongs to whichever picture it handled last.
                c.prepare(pics[p], int(p));
                // The two are evaluated from left to right, so the decode reads what this encode
                // has just produced.
                const double e = time_once(c.encode), d = time_once(c.decode);
                if (e < 0 || d < 0) {
                    std::fprintf(stderr, "glimcon_bench: %s: %s failed in a timed run\n",
                                 pics[p].name.c_str(), c.name.c_str());
                    // break leaves only the innermost loop; the outer two stop because they test
                    // failed.
                    failed = true;
                    break;
                }
                // Both times are added together, so entry r of each list belongs to the same
                // round.
                r.enc.push_back(e);
                r.dec.push_back(d);
            }
    for (int round = 0; round < opt.cold_rounds && !failed; ++round)
        for (size_t p = 0; p < pics.size() && !failed; ++p)
            for (size_t k = 0; k < codecs.size(); ++k) {
                const size_t i = (k + size_t(round) + p) % codecs.size();
                Series& r = res[p][i];
                if (!r.ran) continue;
                // Needed here for the path, which prepare sets for this picture. The file itself
                // is already there: PIC2 files from the last encode, PNG files from save.
                codecs[i].prepare(pics[p], int(p));
                const std::string path = codecs[i].file();
                if (path.empty()) continue;
                const double t = time_process(path);
                if (t < 0) {
                    std::fprintf(stderr, "glimcon_bench: %s: a cold decode of %s failed\n",
                                 pics[p].name.c_str(), path.c_str());
                    failed = true;
                    break;
                }
                r.cold.push_back(t);
            }

    for (size_t p = 0; p < pics.size() && !failed; ++p) {
        const Picture& pic = pics[p];
        char title[256];
        std::snprintf(title, sizeof title, "%s%s  %d x %d", pic.name.c_str(),
                      pic.cg_like ? " (*)" : "", pic.width, pic.height);
        print_header(title, true);
        for (size_t i = 0; i < codecs.size(); ++i) {
            const Series& r = res[p][i];
            if (!r.ran) continue;
            // A set of one picture goes through the same code as the totals, so both kinds of
            // table use the same definitions.
            print_row(codecs[i].name, figures({&r}, {&res[p][png]}, double(pic.width) * pic.height),
                      &r);
        }
    }
    double cg_pixels = 0, all_pixels = 0;
    const std::vector<Figures> cg = set_figures(
        codecs, res, pics, png, [](const Picture& p) { return p.cg_like; }, &cg_pixels);
    const std::vector<Figures> all = set_figures(
        codecs, res, pics, png, [](const Picture&) { return true; }, &all_pixels);
    if (!failed) {
        print_totals("CG-like pictures (*)", codecs, cg, cg_pixels, nullptr);
        print_totals("whole corpus", codecs, all, all_pixels, nullptr);
        print_targets(codecs, cg);
    }
    if (!failed && opt.band_rounds > 0 && !band_rows(pics, opt.band_rounds)) failed = true;
    // Read once all timing is over, to be set beside the figure from the start.
    const std::string end_load = load_average();
    if (!failed && !opt.markdown.empty()) {
        // The tables are written from the figures already shown on the screen; nothing is measured
        // again.
        FILE* markdown = std::fopen(opt.markdown.c_str(), "w");
        if (markdown) {
            std::fprintf(markdown,
                         "Run of %s on %s, load average %s at the start and %s at the end; %d "
                         "interleaved rounds, %d cold rounds; %s.\n\n",
                         started.c_str(), machine.c_str(), start_load.c_str(), end_load.c_str(),
                         opt.rounds, opt.cold_rounds, library_versions().c_str());
            print_totals("CG-like pictures (*)", codecs, cg, cg_pixels, markdown);
            print_totals("whole corpus", codecs, all, all_pixels, markdown);
        }
        // The close is tried only if the file was opened, and its failure is reported in the same
        // way, since buffered text may fail to reach the disk only then.
        if (!markdown || std::fclose(markdown) != 0) {
            std::fprintf(stderr, "glimcon_bench: %s: cannot write\n", opt.markdown.c_str());
            failed = true;
        }
    }
    std::printf("\nload average at the end: %s\n", end_load.c_str());
    if (!failed && !opt.chart_data.empty() && !write_chart_data(opt.chart_data, codecs, cg)) {
        std::fprintf(stderr, "glimcon_bench: %s: cannot write\n", opt.chart_data.c_str());
        failed = true;
    }
    remove_scratch(g_scratch);
    return failed ? 1 : 0;
}
