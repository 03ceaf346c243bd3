// Helpers for the pic2tool tests: running the built tool (or python3), PPM
// and PNG files, and PIC2 fixtures made with the library itself.
#pragma once

#include <gtest/gtest.h>
#include <spng.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pic2lib/pic2.h"
#include "tests/support/process.h"
#include "tests/support/test_files.h"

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

// What the tool and the reference scripts read from the environment, the
// same whoever runs the suite (a package build sets SOURCE_DATE_EPOCH, a
// user PIC2_USER or a locale): no author, the clock's time, UTF-8 text. A
// test's own changes come after these.
inline RunOptions with_fixed_env(RunOptions opt) {
    EnvList env = {{"PIC2_USER", kUnset},
                   {"SOURCE_DATE_EPOCH", kUnset},
                   {"LC_*", kUnset},
                   {"LANG*", kUnset},
                   {"LANG", "C.UTF-8"}};
    env.insert(env.end(), opt.env.begin(), opt.env.end());
    opt.env = std::move(env);
    return opt;
}

inline RunResult tool(const std::vector<std::string>& args, const RunOptions& opt = {}) {
    return run_program(tool_path(), args, with_fixed_env(opt));
}

// Runs python3 with a program text; arguments follow.
inline RunResult python(const std::string& program, const std::vector<std::string>& args = {},
                        const RunOptions& opt = {}) {
    std::vector<std::string> a = {"-c", program};
    a.insert(a.end(), args.begin(), args.end());
    return run_program("/usr/bin/python3", a, with_fixed_env(opt));
}

// A binary PPM (P6, maxval 255) from RGB bytes.
inline std::string ppm(int w, int h, const std::vector<uint8_t>& rgb) {
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    s.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return s;
}

// Parses a binary PPM the way the tool writes it ("P6\nW H\n255\n" and the
// samples); false when it is not one. The samples may start with bytes that
// look like whitespace, so the header is taken apart by hand.
inline bool parse_ppm(const std::string& s, int& w, int& h, std::vector<uint8_t>& rgb) {
    size_t at = 0;
    int lines = 0;
    while (lines < 3 && at < s.size())
        if (s[at++] == '\n') ++lines;
    int maxval = 0;
    if (lines != 3 || std::sscanf(s.substr(0, at).c_str(), "P6 %d %d %d", &w, &h, &maxval) != 3 ||
        maxval != 255)
        return false;
    rgb.assign(s.begin() + long(at), s.end());
    return rgb.size() == size_t(w) * size_t(h) * 3;
}

// --- PNG through libspng ---

struct PngPicture {
    uint32_t width = 0, height = 0;
    uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    uint8_t bit_depth = 8;
    std::vector<uint8_t> data;                    // rows as PNG stores them, unfiltered
    std::vector<std::array<uint8_t, 3>> palette;  // for indexed colour
    std::vector<uint8_t> palette_alpha;           // tRNS of indexed colour
};

inline bool write_png(const std::string& path, const PngPicture& p) {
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

// A one-pixel P2BM file at path whose palette record says it has 300
// entries (900 bytes of 0x11, bits 4), more than the 256 the library keeps;
// `comment` (its bytes, terminator included) follows the record.
inline bool write_oversized_palette_file(const std::string& path, const std::string& comment) {
    Fixture f;
    f.blocks.push_back({"P2BM", 0, 0, 1, 1, -1, {word15(3, 2, 1)}});
    if (!write_fixture(path, f)) return false;
    std::string s = read_text(path);
    s[99] = 1;  // flags: palette record follows
    const uint32_t data_offset = uint32_t(124 + 3 + 900 + comment.size());
    for (int i = 0; i < 4; ++i) s[106 + i] = char(data_offset >> (24 - 8 * i));
    s.insert(124, std::string("\x04\x01\x2c", 3) + std::string(900, '\x11') + comment);
    write_file(path, s);
    return true;
}

}  // namespace pic2tool_test
