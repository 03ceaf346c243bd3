/*
 * Turns picture files into packed 8-bit RGB and paths into lists of files. load_picture reads the
 * whole file into memory, picks a parser by the lower-cased extension and lets it fill in the size
 * and samples. collect applies the same extension rule to the names in a folder, but passes on a
 * path that is not a folder unfiltered.
 */
#include "bench/picture_io.h"

#include <dirent.h>
#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "rawcg/rawcg.h"

namespace {

constexpr long kMaxSide = 32767;  // what one PIC2 block can hold

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on an error alike; ferror tells them apart. An
    // empty file succeeds with no bytes.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Binary PPM with maxval 255; comments allowed in the header.
bool parse_ppm(const std::vector<uint8_t>& d, Picture& p) {
    if (d.size() < 2 || d[0] != 'P' || d[1] != '6') return false;
    size_t at = 2;
    long field[3];
    // Width, height and maxval in turn; the inner loop skips any mix of whitespace and comments
    // before each.
    for (long& v : field) {
        for (;;) {
            while (at < d.size() && std::isspace(d[at])) ++at;
            if (at >= d.size() || d[at] != '#') break;
            while (at < d.size() && d[at] != '\n') ++at;
        }
        if (at >= d.size() || !std::isdigit(d[at])) return false;
        // Digits stop once v passes kMaxSide, so it cannot overflow: 123456789 stops at 123456,
        // which the range check refuses.
        v = 0;
        while (at < d.size() && std::isdigit(d[at]) && v <= kMaxSide) v = v * 10 + (d[at++] - '0');
    }
    if (at >= d.size() || !std::isspace(d[at])) return false;
    // Skips exactly one whitespace byte: the next may already be a sample, and a sample of 10 or
    // 32 would look like whitespace.
    ++at;
    if (field[0] < 1 || field[0] > kMaxSide || field[1] < 1 || field[1] > kMaxSide ||
        field[2] != 255)
        return false;
    const size_t need = size_t(field[0]) * size_t(field[1]) * 3;
    // at is at most d.size() here, so the subtraction cannot wrap. Bytes after the samples are
    // ignored.
    if (d.size() - at < need) return false;
    p.width = int(field[0]);
    p.height = int(field[1]);
    p.rgb.assign(d.begin() + long(at), d.begin() + long(at + need));
    return true;
}

bool parse_png(const std::vector<uint8_t>& d, Picture& p) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return false;
    bool ok = false;
    spng_ihdr ihdr{};
    size_t size = 0;
    // The sides are checked before the buffer is allocated, so a header cannot ask for more than
    // 32767 x 32767 pixels.
    if (spng_set_png_buffer(ctx, d.data(), d.size()) == 0 && spng_get_ihdr(ctx, &ihdr) == 0 &&
        ihdr.width <= kMaxSide && ihdr.height <= kMaxSide &&
        spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0) {
        p.rgb.resize(size);
        ok = spng_decode_image(ctx, p.rgb.data(), size, SPNG_FMT_RGB8, SPNG_DECODE_TRNS) == 0;
        p.width = int(ihdr.width);
        p.height = int(ihdr.height);
    }
    spng_ctx_free(ctx);
    return ok;
}

// A console CG file: its size gives the dimensions, its words the colours.
bool parse_cg(const std::vector<uint8_t>& d, Picture& p) {
    // Clamped, not cut to 32 bits: a file of 4 GiB + 100 bytes would otherwise pass for one of
    // 100.
    const RawCg cg = cg_dimensions(uint32_t(std::min<size_t>(d.size(), UINT32_MAX)));
    if (cg.width <= 0) return false;
    p.width = cg.width;
    p.height = cg.height;
    const size_t pixels = size_t(p.width) * size_t(p.height);
    p.rgb.resize(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        // Words are big-endian: bytes 0x12 0x34 give 0x1234.
        const auto s = cg_to_ppm_rgb(uint16_t(d[2 * i] << 8 | d[2 * i + 1]));
        std::memcpy(&p.rgb[3 * i], s.data(), 3);
    }
    return true;
}

std::string lower_ext(const std::string& path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "a.b/file" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string e = path.substr(dot + 1);
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

// Keep in step with the parsers load_picture chooses from.
bool readable_kind(const std::string& ext) {
    return ext == "ppm" || ext == "png" || ext == "bin";
}

}  // namespace

bool load_picture(const std::string& path, Picture& p) {
    std::vector<uint8_t> d;
    if (!read_file(path, d)) return false;
    const std::string e = lower_ext(path);
    const size_t slash = path.rfind('/');
    p.name = slash == std::string::npos ? path : path.substr(slash + 1);
    bool ok = false;
    if (e == "ppm")
        ok = parse_ppm(d, p);
    else if (e == "png")
        ok = parse_png(d, p);
    else if (e == "bin")
        ok = parse_cg(d, p);
    // Judged by the samples, not the file type: 248 passes, while a single 255 clears the flag.
    if (ok)
        p.cg_like = std::all_of(p.rgb.begin(), p.rgb.end(), [](uint8_t v) { return v % 8 == 0; });
    return ok;
}

void collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "glimcon_bench: %s: not found\n", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        std::fprintf(stderr, "glimcon_bench: %s: cannot list the folder\n", path.c_str());
        return;
    }
    std::vector<std::string> found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name[0] != '.' && readable_kind(lower_ext(name))) found.push_back(path + "/" + name);
    }
    closedir(dir);
    // readdir promises no order. Only this folder's names are sorted, so entries already in files
    // keep their places.
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
}
