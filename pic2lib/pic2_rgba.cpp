// Whole pictures in one call: composing a file's blocks onto an 8-bit RGBA
// canvas, and writing one block from 8-bit RGB or RGBA pixels. Also the
// library's version.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "pic2lib/pic2_codec.h"

#define PIC2_STRINGIFY2(x) #x
#define PIC2_STRINGIFY(x) PIC2_STRINGIFY2(x)

const char* pic2_version(void) {
    return PIC2_STRINGIFY(PIC2_VERSION_MAJOR) "." PIC2_STRINGIFY(
        PIC2_VERSION_MINOR) "." PIC2_STRINGIFY(PIC2_VERSION_PATCH);
}

namespace {

bool readable(const Pic2File* h) {
    return h && h->mode == Pic2Mode::read;
}

// The canvas a decode composes onto.
struct Canvas {
    uint8_t* rgba;
    size_t stride;
    int32_t width;
    int32_t height;
    int depth;
    bool full_range;
};

// r, g, b and an opaque alpha as one word whose bytes lie in that order in
// memory, so that a pixel is one store.
inline uint32_t rgba_word(uint32_t r, uint32_t g, uint32_t b) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return r | g << 8 | b << 16 | 0xFF000000u;
#else
    return r << 24 | g << 16 | b << 8 | 0xFFu;
#endif
}

// A line value as the canvas word. The unpacked samples live in locals, not
// in the canvas, so the compiler keeps them in registers.
template <int Depth, bool FullRange>
inline uint32_t canvas_word(uint32_t v) {
    uint8_t r, g, b;
    if constexpr (Depth == 15)
        pic2_unpack15(int32_t(v), &r, &g, &b, FullRange);
    else
        pic2_unpack24(int32_t(v), &r, &g, &b);
    return rgba_word(r, g, b);
}

// n line values onto the canvas at d; with keyed, those whose colour is key
// leave the canvas as it was. The loop without a key has no branch, and the
// compiler turns it into vector code.
template <int Depth, bool FullRange>
void put_pixels(uint8_t* d, const int32_t* src, int64_t n, bool keyed, uint32_t key) {
    constexpr uint32_t kColour = Depth == 15 ? 0xFFFEu : 0xFFFFFFu;
    if (!keyed) {
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t w = canvas_word<Depth, FullRange>(uint32_t(src[i]));
            std::memcpy(d + 4 * i, &w, 4);
        }
        return;
    }
    key &= kColour;
    for (int64_t i = 0; i < n; ++i) {
        if ((uint32_t(src[i]) & kColour) == key) continue;
        const uint32_t w = canvas_word<Depth, FullRange>(uint32_t(src[i]));
        std::memcpy(d + 4 * i, &w, 4);
    }
}

// One decoded line of a block onto its row of the canvas, cut to the canvas;
// the block's transparent pixels leave the canvas as it was.
void put_line(const Canvas& c, const Pic2BlockHeader& b, int32_t y, const int32_t* line) {
    const int64_t cy = int64_t(b.y) + y;
    if (cy < 0 || cy >= c.height) return;
    const int64_t from = std::max<int64_t>(0, -int64_t(b.x));
    const int64_t to = std::min<int64_t>(b.width, int64_t(c.width) - b.x);
    if (from >= to) return;
    uint8_t* d = c.rgba + size_t(cy) * c.stride + size_t(int64_t(b.x) + from) * 4;
    const int32_t* src = line + from;
    const int64_t n = to - from;
    const bool keyed = (b.flags & 1) != 0;
    if (c.depth == 15)
        (c.full_range ? put_pixels<15, true> : put_pixels<15, false>)(d, src, n, keyed,
                                                                      b.transparent);
    else
        put_pixels<24, false>(d, src, n, keyed, b.transparent);
}

// Decodes the handle's current block, a known one, onto the canvas: 0, or -1
// with pic2_errno (a block whose lines do not come as its header says is
// damaged: 258).
int decode_block(Pic2File* h, const Canvas& c) {
    const Pic2BlockHeader b = *h->block;
    if (b.width < 0 || b.height < 0) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    if (pic2_begin_read(h) != 0) return -1;
    int32_t expected = 0;
    for (;;) {
        int32_t* line = nullptr;
        const int16_t n = pic2_line(h, &line);
        if (n == PIC2_LINE_END) break;
        if (n < 0) return -1;
        if (n != expected || expected >= b.height || !line) {
            pic2_set_error(h, PIC2_EFORMAT);
            return -1;
        }
        put_line(c, b, n, line);
        ++expected;
    }
    if (expected != b.height) {
        pic2_set_error(h, PIC2_EFORMAT);
        return -1;
    }
    return 0;
}

// --- Blocks on several threads ---
//
// The calling thread walks the file and reads each block's bytes into a
// file of its own in memory (the header, that one block and a terminator);
// the workers open those with pic2_open_memory, so no two threads share a
// handle. Blocks that do not overlap write disjoint pixels of the canvas,
// so they may be composed in any order; a file whose blocks overlap is
// decoded on the calling thread, in file order.

struct BlockJob {
    uint8_t* file;
    size_t size;
    int16_t code;  // 0, or why the block could not be decoded
};

struct Workers {
    BlockJob* jobs;
    int count;
    const Canvas* canvas;
    int next;  // the next job to take, advanced atomically
};

void decode_job(const Canvas& c, BlockJob& job) {
    Pic2File* b = pic2_open_memory(job.file, job.size);
    if (!b) {
        job.code = pic2_errno;
        return;
    }
    if (pic2_first_block(b) != PIC2_BLOCK_KNOWN || decode_block(b, c) != 0)
        job.code = pic2_error(b) ? pic2_error(b) : pic2_errno ? pic2_errno : int16_t(PIC2_EFORMAT);
    pic2_close(b);
}

void* work(void* arg) {
    Workers& w = *static_cast<Workers*>(arg);
    for (;;) {
        const int i = __atomic_fetch_add(&w.next, 1, __ATOMIC_RELAXED);
        if (i >= w.count) break;
        decode_job(*w.canvas, w.jobs[i]);
    }
    return nullptr;
}

// The CPUs this process may run on: its affinity where the host has one
// (Linux), else the CPUs online (a browser's WebAssembly has neither, and
// gets 1).
int usable_cpus() {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
#else
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(std::min(n, 255L)) : 1;
#endif
}

int decode_threads(unsigned flags) {
    int n = int(flags >> 8 & 0xFFu);
    if (n == 0 && (flags & PIC2_DECODE_THREADS)) n = usable_cpus();
    return std::max(n, 1);
}

bool overlap(const Pic2BlockHeader& a, const Pic2BlockHeader& b) {
    return int32_t(a.x) < int32_t(b.x) + b.width && int32_t(b.x) < int32_t(a.x) + a.width &&
           int32_t(a.y) < int32_t(b.y) + b.height && int32_t(b.y) < int32_t(a.y) + a.height;
}

inline constexpr int kMaxThreadedBlocks = 4096;

void free_jobs(BlockJob* jobs, int count) {
    for (int i = 0; i < count; ++i) std::free(jobs[i].file);
    std::free(jobs);
}

// Walks the block headers for a threaded decode: the known blocks' headers
// and positions into rects and at, their number into count. 1 when the file
// is not one for threads (blocks that overlap, are damaged or hold more bytes
// than the picture allows, a walk that fails), else 0.
int plan_threaded(Pic2File* h, const Canvas& c, Pic2BlockHeader* rects, int32_t* at, int& count) {
    // No more bytes than pixels of the canvas could need, whatever the codec.
    const uint64_t budget = 8 * uint64_t(c.width) * uint64_t(c.height) + (uint64_t(1) << 20);
    uint64_t held = 0;
    count = 0;
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h)) {
        if (r != PIC2_BLOCK_KNOWN) continue;
        const Pic2BlockHeader& b = *h->block;
        if (count == kMaxThreadedBlocks || b.width < 0 || b.height < 0) return 1;
        for (int i = 0; i < count; ++i)
            if (overlap(rects[i], b)) return 1;
        held += b.size + PIC2_HEADER_SIZE + 8;
        if (held > budget) return 1;
        rects[count] = b;
        at[count++] = h->block_pos;
    }
    if (r < 0) {
        // The decode in file order walks again and meets the failure where
        // it stands, with the blocks before it (and the lines of the failing
        // one) on the canvas.
        h->error = 0;
        return 1;
    }
    return count < 2;
}

// Reads each planned block into a file of its own in memory. 1 when memory
// runs out, else 0; a read that fails leaves its code in walk_code and the
// blocks before it to decode.
int read_jobs(Pic2File* h, const Pic2BlockHeader* rects, const int32_t* at, BlockJob* jobs,
              int& count, int16_t& walk_code) {
    uint8_t header[PIC2_HEADER_SIZE];
    if (pic2_seek(h, 0, 0) < 0 || pic2_read(h, header, PIC2_HEADER_SIZE) != PIC2_HEADER_SIZE) {
        walk_code = h->error ? h->error : pic2_errno;
        count = 0;
        return 0;
    }
    header[98] = header[99] = 0;  // no palette
    header[106] = header[107] = header[108] = 0;
    header[109] = PIC2_HEADER_SIZE;  // the block right behind the header
    for (int i = 0; i < count; ++i) {
        BlockJob& job = jobs[i];
        job.size = size_t(PIC2_HEADER_SIZE) + rects[i].size + 8;
        job.file = static_cast<uint8_t*>(std::calloc(job.size, 1));
        if (!job.file) return 1;
        std::memcpy(job.file, header, PIC2_HEADER_SIZE);
        if (pic2_seek(h, at[i], 0) < 0 ||
            pic2_read(h, job.file + PIC2_HEADER_SIZE, int32_t(rects[i].size)) !=
                int32_t(rects[i].size)) {
            walk_code = h->error ? h->error : pic2_errno;
            count = i;
            return 0;
        }
    }
    return 0;
}

// Decodes the blocks on up to `threads` threads: 0 or -1 as pic2_decode_rgba;
// 1 when the file is not one for threads (fewer than two blocks, blocks that
// overlap or are damaged, more bytes than the picture allows), and the
// caller decodes it in file order. The headers are walked first, so that a
// file of one block is not read twice.
int decode_blocks_threaded(Pic2File* h, const Canvas& c, int threads) {
    Pic2BlockHeader* rects =
        static_cast<Pic2BlockHeader*>(std::calloc(kMaxThreadedBlocks, sizeof(Pic2BlockHeader)));
    int32_t* at = static_cast<int32_t*>(std::calloc(kMaxThreadedBlocks, sizeof(int32_t)));
    BlockJob* jobs = static_cast<BlockJob*>(std::calloc(kMaxThreadedBlocks, sizeof(BlockJob)));
    int count = 0;
    int16_t walk_code = 0;
    int verdict = !rects || !at || !jobs ? 1 : plan_threaded(h, c, rects, at, count);
    if (verdict == 0) verdict = read_jobs(h, rects, at, jobs, count, walk_code);
    std::free(rects);
    std::free(at);
    if (verdict != 0) {
        if (jobs) free_jobs(jobs, kMaxThreadedBlocks);
        return 1;
    }
    Workers w{jobs, count, &c, 0};
    threads = std::min(threads, std::max(count, 1));
    pthread_t ids[255];
    int started = 0;
    for (; started < threads - 1; ++started)
        if (pthread_create(&ids[started], nullptr, work, &w) != 0) break;
    work(&w);
    for (int i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
    // The first failure in file order, as a decode in file order meets it.
    int16_t code = walk_code;
    for (int i = 0; i < count; ++i)
        if (jobs[i].code) {
            code = jobs[i].code;
            break;
        }
    free_jobs(jobs, kMaxThreadedBlocks);
    if (code) {
        pic2_set_error(h, code);
        return -1;
    }
    return 0;
}

}  // namespace

int pic2_canvas_size(Pic2File* h, int32_t* width, int32_t* height) {
    if (!readable(h)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    if (h->canvas_known) {
        if (width) *width = h->canvas_width;
        if (height) *height = h->canvas_height;
        return 0;
    }
    int32_t w = h->header->width, ht = h->header->height;
    if (w <= 0 || ht <= 0) {
        // No size in the header (never closed, or written without one): the
        // extent of the blocks, from the canvas origin.
        int32_t ew = 0, eh = 0;
        int r = pic2_first_block(h);
        for (; r > 0; r = pic2_next_block(h)) {
            if (r != PIC2_BLOCK_KNOWN) continue;
            const Pic2BlockHeader& b = *h->block;
            ew = std::max<int32_t>(ew, std::max<int32_t>(b.x, 0) + b.width);
            eh = std::max<int32_t>(eh, std::max<int32_t>(b.y, 0) + b.height);
        }
        if (r < 0) return -1;
        if (w <= 0) w = ew;
        if (ht <= 0) ht = eh;
    }
    h->canvas_known = true;
    h->canvas_width = w;
    h->canvas_height = ht;
    if (width) *width = w;
    if (height) *height = ht;
    return 0;
}

int pic2_decode_rgba(Pic2File* h, uint8_t* rgba, size_t stride, unsigned flags,
                     int64_t max_pixels) {
    if (!readable(h)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const int depth = h->header->depth;
    if (depth != 15 && depth != 24) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    Canvas c{rgba, stride, 0, 0, depth, (flags & PIC2_DECODE_FULL_RANGE) != 0};
    if (pic2_canvas_size(h, &c.width, &c.height) != 0) return -1;
    const int64_t limit = max_pixels > 0 ? max_pixels : PIC2_DEFAULT_MAX_PIXELS;
    // A refusal of the caller's: the file itself is sound, so the handle
    // keeps no error.
    if (int64_t(c.width) * c.height > limit) {
        pic2_errno = PIC2_ELIMIT;
        return -1;
    }
    if (c.width > 0 && c.height > 0 && (!rgba || stride < size_t(c.width) * 4)) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    for (int32_t y = 0; y < c.height; ++y)
        std::memset(rgba + size_t(y) * stride, 0, size_t(c.width) * 4);
    const int threads = decode_threads(flags);
    if (threads > 1) {
        const int t = decode_blocks_threaded(h, c, threads);
        if (t <= 0) return t;
    }
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h))
        if (r == PIC2_BLOCK_KNOWN && decode_block(h, c) != 0) return -1;
    return r < 0 ? -1 : 0;
}

// --- One block from 8-bit pixels ---

namespace {

struct Pixels {
    const uint8_t* data;
    size_t stride;
    int channels;
    int32_t width;

    const uint8_t* at(int32_t x, int32_t y) const {
        return data + size_t(y) * stride + size_t(x) * size_t(channels);
    }
};

int32_t pack(int depth, const uint8_t* p) {
    return depth == 15 ? pic2_pack15(p[0], p[1], p[2]) : pic2_pack24(p[0], p[1], p[2]);
}

// The code of a packed value among all values of the depth (bit 0 of a
// 15-bit word is not one of its colour bits).
uint32_t code_of(int depth, int32_t v) {
    return depth == 15 ? (uint32_t(v) & 0xFFFFu) >> 1 : uint32_t(v);
}

// The transparent colour for pixels of alpha 0: the lowest value no other
// pixel takes; -1 when there is no pixel of alpha 0, -2 when every value is
// in use, -3 without memory.
int64_t transparent_key(int depth, const Pixels& px, int32_t height) {
    bool any_clear = false;
    for (int32_t y = 0; y < height && !any_clear; ++y)
        for (int32_t x = 0; x < px.width && !any_clear; ++x) any_clear = px.at(x, y)[3] == 0;
    if (!any_clear) return -1;
    const uint32_t values = depth == 15 ? 1u << 15 : 1u << 24;
    uint64_t* used = static_cast<uint64_t*>(std::calloc(values / 64, sizeof(uint64_t)));
    if (!used) return -3;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < px.width; ++x) {
            const uint8_t* p = px.at(x, y);
            if (p[3] == 0) continue;
            const uint32_t code = code_of(depth, pack(depth, p));
            used[code / 64] |= uint64_t(1) << (code % 64);
        }
    int64_t key = -2;
    for (uint32_t word = 0; word < values / 64 && key == -2; ++word)
        if (used[word] != ~uint64_t(0))
            for (uint32_t bit = 0; bit < 64; ++bit)
                if (!(used[word] & (uint64_t(1) << bit))) {
                    const uint32_t code = word * 64 + bit;
                    key = depth == 15 ? int64_t(code) << 1 : int64_t(code);
                    break;
                }
    std::free(used);
    return key;
}

}  // namespace

int pic2_write_rgba(Pic2File* h, const char* tag, int16_t x, int16_t y, int16_t width,
                    int16_t height, const uint8_t* pixels, size_t stride, int channels,
                    int* alpha_dropped) {
    if (alpha_dropped) *alpha_dropped = 0;
    if (!h || h->mode != Pic2Mode::write || (channels != 3 && channels != 4) || width < 0 ||
        height < 0 || (!pixels && width > 0 && height > 0) ||
        (height > 0 && stride < size_t(width) * size_t(channels))) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const int depth = h->header->depth;
    if (depth != 15 && depth != 24) {
        pic2_errno = PIC2_EFORMAT;
        return -1;
    }
    const Pixels px{pixels, stride, channels, width};
    int64_t key = channels == 4 ? transparent_key(depth, px, height) : -1;
    if (key == -3) {
        pic2_errno = PIC2_ENOMEM;
        return -1;
    }
    if (key == -2 && alpha_dropped) *alpha_dropped = 1;
    const bool keyed = key >= 0;
    // A depth-15 key goes in the slots as the readers deliver words:
    // sign-extended.
    const int32_t key_slot = !keyed        ? 0
                             : depth == 15 ? int32_t(int16_t(uint16_t(key)))
                                           : int32_t(key);
    int32_t* line = nullptr;
    int32_t n = pic2_begin_write(h, &line, x, y, width, height, tag, keyed ? int32_t(key) : -1);
    if (n < 0) return -1;
    // A two-pass coder asks for every line twice; far more than that means
    // the codec lost its way.
    const int64_t limit = 4 * (int64_t(height) + 1);
    for (int64_t supplied = 0; n >= 0; n = pic2_line(h, &line)) {
        if (!line || ++supplied > limit) {
            pic2_set_error(h, PIC2_EFORMAT);
            return -1;
        }
        if (n >= height) {
            // A block of no lines still takes one line of zeros.
            std::memset(line, 0, sizeof(int32_t) * size_t(width));
            continue;
        }
        for (int32_t i = 0; i < width; ++i) {
            const uint8_t* p = px.at(i, n);
            line[i] = keyed && p[3] == 0 ? key_slot : pack(depth, p);
        }
    }
    return n == PIC2_LINE_END ? 0 : -1;
}
