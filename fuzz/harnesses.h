// The bodies of the fuzz harnesses. Each takes the fuzzer's bytes and returns
// null when the library behaved, or a short text naming the fault. The
// libFuzzer entry points abort on a fault; the regression test replays the
// saved inputs through the same functions.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/codec_common.h"
#include "front/glimcon.h"
#include "fuzz/memfs.h"
#include "pic2lib/pic2.h"
#include "rawcg/rawcg.h"

// Present in sanitizer builds only: where their reports go.
extern "C" __attribute__((weak)) void __sanitizer_set_report_fd(void* fd);

namespace fuzz {

// Pixels a reader harness decodes per input at most: a tiny stream may
// legitimately describe a 32767 x 32767 block of one colour.
inline constexpr int64_t kPixelBudget = int64_t(1) << 20;

inline bool is_tag(const Pic2BlockHeader& b, const char* tag) {
    return std::memcmp(b.tag, tag, 4) == 0;
}

// What every reader promises about a decoded value at the file's depth,
// whatever the stream held.
inline bool value_in_form(const Pic2BlockHeader& b, int depth, int32_t v) {
    const uint32_t u = uint32_t(v);
    if (depth == 24) return (u >> 24) == 0;
    if (depth != 15) return true;
    const bool sign_extended = int32_t(int16_t(uint16_t(u))) == v;
    if (is_tag(b, "P2SF")) return (u & ~uint32_t(0xFFFE)) == 0;
    if (is_tag(b, "P2SS")) return sign_extended && (u & 1) == 0;
    return sign_extended;
}

// What a read delivered, folded into one word: every line call's result,
// the pixels of every line and the error a block ended with.
inline void fold_into(uint64_t* seen, int64_t v) {
    if (seen) *seen = (*seen ^ uint64_t(v)) * 0x100000001B3u;
}

// Opens the library handle on a memory file, walks every block, reads every
// known block line by line (within the pixel budget) and closes; seen (when
// given) takes what was delivered.
inline const char* read_pic2_file(const char* path, size_t file_size, uint64_t* seen = nullptr) {
    Pic2File* h = pic2_open(path);
    if (!h) return memfs::open_count() != 0 ? "a failed open left its file open" : nullptr;
    const int depth = pic2_header(h)->depth;
    int64_t budget = kPixelBudget;
    size_t steps = 0;
    const char* fault = nullptr;
    for (int r = pic2_first_block(h); r > 0 && !fault; r = pic2_next_block(h)) {
        // Every block header takes at least one byte: a walk longer than
        // the file is going round in circles.
        if (++steps > file_size + 2) {
            fault = "the block walk does not advance";
            break;
        }
        if (r != 1) continue;
        const Pic2BlockHeader b = *pic2_block(h);
        if (pic2_begin_read(h) != 0) continue;
        int16_t expect = 0;
        for (;;) {
            if (budget <= 0) break;  // left unfinished on purpose
            int32_t* line = nullptr;
            const int16_t n = pic2_line(h, &line);
            fold_into(seen, n);
            if (n == -1) {
                fold_into(seen, pic2_error(h));
                break;
            }
            if (n == -2) {
                if (expect < std::max<int16_t>(b.height, 0) && pic2_error(h) == 0)
                    fault = "a block ended before its height without an error";
                break;
            }
            if (n != expect) {
                fault = "lines delivered out of order";
                break;
            }
            if (n >= b.height) {
                fault = "more lines delivered than the block's height";
                break;
            }
            if (!line) {
                fault = "a line delivered without a buffer";
                break;
            }
            for (int32_t x = 0; x < b.width; ++x) {
                fold_into(seen, line[x]);
                if (!value_in_form(b, depth, line[x])) {
                    fault = "a decoded pixel outside the depth's form";
                    break;
                }
            }
            if (fault) break;
            ++expect;
            budget -= std::max<int64_t>(b.width, 1);
        }
    }
    if (pic2_close(h) < -1) fault = "close gave an undefined result";
    if (!fault && memfs::open_count() != 0) fault = "close left the file open";
    return fault;
}

// Harness 1: the bytes are a PIC2 file. Where the processor runs both
// builds of the decoders' line loops, it is read with each, and both must
// deliver the same lines, results and errors.
inline const char* read_pic2(const uint8_t* data, size_t size) {
    memfs::Scope fs;
    memfs::put("in.p2", data, size);
    constexpr uint64_t kStart = 0xCBF29CE484222325u;
    uint64_t seen = kStart;
    if (const char* fault = read_pic2_file("in.p2", size, &seen)) return fault;
    if (!pic2codec::cpu_has_lzcnt_bmi2()) return nullptr;
    uint64_t portable = kStart;
    const pic2codec::LineLoops before = pic2codec::line_loops;
    pic2codec::line_loops = pic2codec::LineLoops::Portable;
    const char* fault = read_pic2_file("in.p2", size, &portable);
    pic2codec::line_loops = before;
    if (fault) return fault;
    return portable == seen ? nullptr : "the two builds of a line loop read the file differently";
}

// --- Harness 2: codec round trips ---

struct Picture {
    int16_t depth = 15;
    int16_t width = 0;
    int16_t height = 0;
    bool work_area = false;
    int32_t transparent = -1;
    std::vector<int32_t> pixels;  // width x height, as handed to the writer
};

// Byte 0: bit 0 depth 24 (else 15), bit 1 palette pixels, bit 2 a work area,
// bit 3 a transparent colour, bit 4 depth-15 words zero-extended instead of
// sign-extended, bit 5 depth 8 (no compressed form). Bytes 1-2: width,
// byte 3: height. With a palette, byte 4 gives 1 to 16 colours of 4 bytes
// each and every following nibble picks one; else every 4 bytes are a pixel.
// Short inputs repeat their pixel bytes to fill the picture.
inline Picture make_picture(const uint8_t* data, size_t size) {
    Picture p;
    auto byte = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
    const uint8_t flags = byte(0);
    p.depth = (flags & 0x20) ? 8 : (flags & 1) ? 24 : 15;
    p.width = int16_t((byte(1) | byte(2) << 8) % 2112);
    p.height = int16_t(byte(3) % 65);
    if (p.width > 0 && int32_t(p.width) * p.height > 16384) p.height = int16_t(16384 / p.width);
    p.work_area = flags & 4;
    size_t at = 4;
    auto word = [&](size_t i) {
        return uint32_t(byte(i)) << 24 | uint32_t(byte(i + 1)) << 16 | uint32_t(byte(i + 2)) << 8 |
               byte(i + 3);
    };
    auto clean = [&](uint32_t v) -> int32_t {
        if (p.depth == 24) return int32_t(v & 0xFFFFFF);
        const uint16_t w = uint16_t(v);
        return (flags & 0x10) ? int32_t(w) : int32_t(int16_t(w));
    };
    if (flags & 8) {
        p.transparent = clean(word(at)) & 0x7FFFFFFF;
        at += 4;
    }
    std::vector<int32_t> palette;
    if (flags & 2) {
        const size_t count = (byte(at) & 15) + 1;
        ++at;
        for (size_t i = 0; i < count; ++i, at += 4) palette.push_back(clean(word(at)));
    }
    const size_t rest = size > at ? size - at : 0;
    const size_t n = size_t(p.width) * size_t(std::max<int16_t>(p.height, 0));
    p.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (!palette.empty()) {
            const uint8_t b = rest ? data[at + (i / 2) % rest] : 0;
            p.pixels[i] = palette[(i & 1 ? b >> 4 : b & 15) % palette.size()];
        } else if (rest >= 4) {
            p.pixels[i] = clean(word(at + (i * 4) % (rest - rest % 4)));
        } else {
            p.pixels[i] = clean(rest ? data[at + i % rest] * 0x01010101u : 0);
        }
    }
    return p;
}

// The value a reader gives back for what the writer was handed.
inline int32_t expected_value(const char* tag, int depth, int32_t v) {
    if (depth == 24) return v & 0xFFFFFF;
    const uint16_t w = uint16_t(v);
    if (std::memcmp(tag, "P2SF", 4) == 0) return w & 0xFFFE;
    if (std::memcmp(tag, "P2SS", 4) == 0) return int16_t(uint16_t(w & 0xFFFE));
    return int16_t(w);
}

inline constexpr std::array<const char*, 4> kTags = {"P2BM", "P2BI", "P2SS", "P2SF"};

struct WorkArea {
    std::vector<uint8_t> bytes;
    // Carved buffers are not cleared: fill them with a pattern a codec that
    // relied on zeroed memory would trip over.
    explicit WorkArea(int16_t width)
        : bytes(17 * (size_t(std::max<int16_t>(width, 0)) + 8) + 99328) {
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xA5 ^ (i * 131 >> 3));
    }
};

// Writes the block through the codec; null when the codec took every line.
inline const char* write_block(Pic2File* h, const Picture& p, const char* tag, int16_t x) {
    int32_t* buf = nullptr;
    if (pic2_begin_write(h, &buf, x, 0, p.width, p.height, tag, p.transparent) != 0)
        return "begin write failed";
    int next = 0;
    int calls = 0;
    const int max_calls = 2 * std::max<int>(p.height, 1) + 2;
    for (;;) {
        if (!buf) return "no line buffer handed out";
        if (p.width > 0 && next < p.height)
            std::memcpy(buf, p.pixels.data() + size_t(next) * p.width, size_t(p.width) * 4);
        else if (p.width > 0)
            std::memset(buf, 0, size_t(p.width) * 4);
        const int16_t r = pic2_line(h, &buf);
        if (r == -2) return nullptr;
        if (r < 0) return "a line write failed";
        if (r >= std::max<int16_t>(p.height, 1))
            return "the writer asked for a line outside the block";
        if (++calls > max_calls) return "the writer asked for too many lines";
        next = r;
    }
}

inline const char* check_block(Pic2File* h, const Picture& p, const char* tag, int16_t x,
                               bool first) {
    if ((first ? pic2_first_block(h) : pic2_next_block(h)) != 1)
        return "a written block is not found";
    const Pic2BlockHeader& b = *pic2_block(h);
    if (!is_tag(b, tag) || b.width != p.width || b.height != p.height || b.x != x || b.y != 0)
        return "a block header reads back different";
    if ((b.flags & 1) != (p.transparent != -1) ||
        int32_t(b.transparent) != (p.transparent == -1 ? 0 : p.transparent))
        return "the transparent colour reads back different";
    if (pic2_begin_read(h) != 0) return "begin read failed";
    for (int16_t y = 0; y < p.height; ++y) {
        int32_t* line = nullptr;
        const int16_t n = pic2_line(h, &line);
        if (n != y || !line) return "a line does not read back";
        const int32_t* want = p.pixels.data() + size_t(y) * p.width;
        for (int16_t i = 0; i < p.width; ++i)
            if (line[i] != expected_value(tag, p.depth, want[i]))
                return "a pixel reads back different";
    }
    int32_t* line = nullptr;
    if (pic2_line(h, &line) != -2) return "the block does not end after its height";
    return nullptr;
}

// Harness 2: the bytes make a picture; every codec writes it as a block of
// one file, and every block must read back as the writer was given it.
inline const char* codec_round_trip(const uint8_t* data, size_t size) {
    const Picture p = make_picture(data, size);
    memfs::Scope fs;
    WorkArea area(p.width);
    pic2_set_saver("fuzz", p.depth, -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create("rt.p2", "", nullptr, "fuzz", 1);
    if (!h) return "create failed on a memory file";
    if (p.work_area) pic2_set_work_buffer(h, area.bytes.data(), int32_t(area.bytes.size()));
    const bool compressible = p.depth == 15 || p.depth == 24;
    for (size_t i = 0; i < kTags.size(); ++i) {
        const bool compressed = kTags[i][2] == 'S';
        const char* fault = write_block(h, p, kTags[i], int16_t(i * p.width));
        if (compressed && !compressible) {
            if (!fault) {
                pic2_close(h);
                return "a compressed block was written at a depth it has no form for";
            }
            continue;
        }
        if (fault) {
            pic2_close(h);
            return fault;
        }
    }
    if (pic2_close(h) != 0) return compressible ? "close failed" : nullptr;
    if (!compressible) return nullptr;
    if (memfs::open_count() != 0) return "close left the file open";

    h = pic2_open("rt.p2");
    if (!h) return "the written file does not open";
    if (p.work_area) pic2_set_work_buffer(h, area.bytes.data(), int32_t(area.bytes.size()));
    const int16_t right = int16_t(4 * p.width);
    if (pic2_header(h)->width != right || pic2_header(h)->height != p.height) {
        pic2_close(h);
        return "the header extents are wrong";
    }
    const char* fault = nullptr;
    for (size_t i = 0; i < kTags.size() && !fault; ++i)
        fault = check_block(h, p, kTags[i], int16_t(i * p.width), i == 0);
    if (!fault && pic2_next_block(h) != 0) fault = "no terminator after the blocks";
    if (pic2_close(h) != 0 && !fault) fault = "close after reading failed";
    return fault;
}

// --- Harness 3: glimcon's per-file path ---

// Sends the converter's console output to /dev/null for its lifetime, while
// sanitizer reports and the harness's own fault text still reach stderr.
struct Quiet {
    int saved_out = -1;
    int saved_err = -1;
    Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) return;
        saved_out = dup(1);
        saved_err = dup(2);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
        if (__sanitizer_set_report_fd)
            __sanitizer_set_report_fd(reinterpret_cast<void*>(intptr_t(saved_err)));
    }
    ~Quiet() {
        std::fflush(stdout);
        std::fflush(stderr);
        if (saved_out >= 0) dup2(saved_out, 1), close(saved_out);
        if (saved_err >= 0) {
            if (__sanitizer_set_report_fd) __sanitizer_set_report_fd(reinterpret_cast<void*>(2));
            dup2(saved_err, 2);
            close(saved_err);
        }
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

inline std::string& scratch_path() {
    static std::string dir;
    return dir;
}

// Empties and removes the scratch folder, one level of subfolders included.
inline void remove_scratch() {
    const std::string& dir = scratch_path();
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "/" + name;
            if (DIR* sub = opendir(path.c_str())) {
                while (dirent* f = readdir(sub)) {
                    const std::string inner = f->d_name;
                    if (inner != "." && inner != "..") std::remove((path + "/" + inner).c_str());
                }
                closedir(sub);
                rmdir(path.c_str());
            } else {
                std::remove(path.c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// A fresh folder for the converter's files, removed at exit.
inline const std::string& scratch_dir() {
    std::string& dir = scratch_path();
    if (dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/glimcon-fuzz-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        dir = buf.data();
        std::atexit(remove_scratch);
    }
    return dir;
}

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

inline bool write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The sizes the converter knows; byte 0 below 21 picks one of them.
inline constexpr std::array<uint32_t, 21> kCgSizes = {
    49506,  56792,  57552,  65540,  69158,  72048,  73372,  76800,  86240,  130752, 153600,
    168336, 227850, 231570, 232320, 240800, 245760, 251868, 263700, 277856, 307200};

// Byte 0 below 21: a picture of that table size, its pixels the remaining
// bytes repeated; otherwise the remaining bytes are the file as they are.
// Both -p and -2 convert it; for a known size the PPM and the PIC2 file must
// hold the same picture.
inline const char* glimcon_file(const uint8_t* data, size_t size) {
    const std::string& dir = scratch_dir();
    const std::string in = dir + "/CG.BIN";
    const std::string ppm = dir + "/CG.ppm";
    const std::string p2 = dir + "/CG.p2";
    std::remove(ppm.c_str());
    std::remove(p2.c_str());
    std::vector<uint8_t> file;
    const uint8_t* body = size ? data + 1 : data;
    const size_t body_size = size ? size - 1 : 0;
    if (size && data[0] < kCgSizes.size()) {
        file.resize(kCgSizes[data[0]]);
        for (size_t i = 0; i < file.size(); ++i) file[i] = body_size ? body[i % body_size] : 0;
    } else {
        file.assign(body, body + body_size);
    }
    if (!write_file(in, file.data(), file.size())) return "cannot write the input file";

    const std::string out_opt = "-o" + dir + "/";
    std::vector<std::string> args = {"glimcon", out_opt, "-c", "-p", in, "-2", in};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status;
    {
        Quiet quiet;
        status = glimcon_main(int(args.size()), argv.data());
    }
    // A size the table does not know is converted as 0 x 0 and reported.
    const RawCg cg = cg_dimensions(uint32_t(file.size()));
    if (status != (cg.width == 0 ? 1 : 0)) return "the conversion's status is wrong";
    const std::vector<uint8_t> ppm_bytes = slurp(ppm);
    const size_t pixels = size_t(cg.width) * size_t(cg.height);
    if (pixels == 0) return nullptr;
    const std::string head =
        "P6\n" + std::to_string(cg.width) + " " + std::to_string(cg.height) + "\n255\n";
    if (ppm_bytes.size() != head.size() + 3 * pixels ||
        std::memcmp(ppm_bytes.data(), head.data(), head.size()) != 0)
        return "the PPM output is not the picture's size";

    Pic2File* h = pic2_open(p2.c_str());
    if (!h) return "the PIC2 output does not open";
    const char* fault = nullptr;
    if (pic2_first_block(h) != 1 || pic2_block(h)->width != cg.width ||
        pic2_block(h)->height != cg.height || pic2_begin_read(h) != 0) {
        fault = "the PIC2 output has no readable block of the picture's size";
    }
    const uint8_t* rgb = ppm_bytes.data() + head.size();
    for (int16_t y = 0; y < cg.height && !fault; ++y) {
        int32_t* line = nullptr;
        if (pic2_line(h, &line) != y) {
            fault = "a PIC2 line does not read back";
            break;
        }
        for (int16_t x = 0; x < cg.width; ++x, rgb += 3) {
            const uint16_t word = uint16_t(line[x]);
            const uint8_t r = uint8_t((word >> 6 & 31) << 3);
            const uint8_t g = uint8_t((word >> 11 & 31) << 3);
            const uint8_t b = uint8_t((word >> 1 & 31) << 3);
            if (r != rgb[0] || g != rgb[1] || b != rgb[2] || (word & 1) != 0) {
                fault = "the PIC2 and PPM outputs differ";
                break;
            }
        }
    }
    if (pic2_close(h) != 0 && !fault) fault = "closing the PIC2 output failed";
    return fault;
}

}  // namespace fuzz
