// Pictures and file helpers for the P2SS tests: deterministic test pictures,
// writing and reading one-block P2SS files through the library, and the
// reference coder in tests/reference/p2ss_ref.py.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/bytes.h"
#include "tests/support/line_loops.h"
#include "tests/support/pictures.h"
#include "tests/support/test_files.h"

namespace p2ss_test {

inline uint64_t next_random(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline Picture blank(std::string name, int depth, int w, int h) {
    Picture p;
    p.name = std::move(name);
    p.depth = depth;
    p.width = w;
    p.height = h;
    p.px.assign(size_t(w) * size_t(h), 0);
    return p;
}

// Every bit random, the upper ones included: the writer must ignore them.
inline Picture noise(int depth, int w, int h, uint64_t seed) {
    Picture p =
        blank("noise" + std::to_string(depth) + "_" + std::to_string(w) + "x" + std::to_string(h),
              depth, w, h);
    for (int32_t& v : p.px) v = int32_t(next_random(seed));
    return p;
}

inline Picture flat(int depth, int w, int h, int32_t colour) {
    Picture p =
        blank("flat" + std::to_string(depth) + "_" + std::to_string(w) + "x" + std::to_string(h),
              depth, w, h);
    for (int32_t& v : p.px) v = colour;
    return p;
}

// Smooth shading with texture and a few hard edges, like a photograph.
inline Picture photo(int depth, int w, int h, uint64_t seed) {
    Picture p =
        blank("photo" + std::to_string(depth) + "_" + std::to_string(w) + "x" + std::to_string(h),
              depth, w, h);
    const int max = depth == 15 ? 31 : 255;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int r = int(next_random(seed) % 3);
            const bool inside = (x - w / 2) * (x - w / 2) + (y - h / 3) * (y - h / 3) < w * h / 8;
            int c[3] = {(x * max) / (w + 1) + r, (y * max) / (h + 1), inside ? max - 3 - r : 2 * r};
            for (int& v : c) v = v < 0 ? 0 : v > max ? max : v;
            p.px[size_t(y) * size_t(w) + size_t(x)] = depth == 15
                                                          ? (c[0] << 11 | c[1] << 6 | c[2] << 1)
                                                          : (c[0] << 16 | c[1] << 8 | c[2]);
        }
    return p;
}

// Mostly two colours in diagonal stripes: run starts line up from one line
// to the next, so propagation codes of every kind occur.
inline Picture stripes(int depth, int w, int h) {
    Picture p = blank("stripes" + std::to_string(depth), depth, w, h);
    const int32_t a = depth == 15 ? 0x7C1F : 0x00FF8040, b = depth == 15 ? 0x03E1 : 0x123456;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int k = (x + y / 2) % 7;
            p.px[size_t(y) * size_t(w) + size_t(x)] = k < 3 ? a : k < 6 ? b : int32_t(x * 4 + y);
        }
    return p;
}

// A crop of the photograph samples/COFFEE.BIN (320 x 240 raw CG words); at
// depth 24 the 5-bit samples get 3 low bits of dither.
inline Picture coffee(int depth, int x0, int y0, int w, int h) {
    Picture p =
        blank("coffee" + std::to_string(depth) + "_" + std::to_string(w) + "x" + std::to_string(h),
              depth, w, h);
    const Bytes raw = read_file(std::string(GLIMCON_SOURCE_DIR) + "/samples/COFFEE.BIN");
    EXPECT_EQ(raw.size(), 320u * 240u * 2u);
    if (raw.size() != 320u * 240u * 2u) return p;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t(y0 + y) * 320 + size_t(x0 + x)) * 2;
            const int word = raw[i] << 8 | raw[i + 1];
            // Raw CG: blue 14-10, green 9-5, red 4-0.
            const int b = word >> 10 & 31, g = word >> 5 & 31, r = word & 31;
            const int d = (x * 5 + y * 3) & 7;
            p.px[size_t(y) * size_t(w) + size_t(x)] =
                depth == 15 ? (g << 11 | r << 6 | b << 1)
                            : ((g << 3 | d) << 16 | (r << 3 | d) << 8 | (b << 3 | (7 - d)));
        }
    return p;
}

// Writes p as the one P2SS block of a new file; the pic2_line results are
// appended to results (when given). False when any call failed.
inline bool write_p2ss(const std::string& path, const Picture& p,
                       std::vector<int16_t>* results = nullptr) {
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("p2ss test", int16_t(p.depth), -1, -1, 1, 1, 0);
    Pic2File* f = pic2_create(path.c_str(), "", nullptr, "tester", 1);
    if (!f) return false;
    int32_t* buf = nullptr;
    int16_t line = pic2_begin_write(f, &buf, 0, 0, int16_t(p.width), int16_t(p.height), "P2SS", -1);
    bool ok = line == 0;
    while (ok && line >= 0) {
        if (line < p.height)
            for (int x = 0; x < p.width; ++x) buf[x] = p.at(x, line);
        line = pic2_line(f, &buf);
        if (results) results->push_back(line);
        ok = line != -1;
    }
    return pic2_close(f) == 0 && ok;
}

struct ReadBack {
    int16_t begin = 0;                        // pic2_begin_read
    std::vector<int16_t> results;             // pic2_line, up to and including the first -2 or -1
    std::vector<std::vector<int32_t>> lines;  // delivered lines
    int16_t error = 0;                        // the handle's error at the end
};

// Reads the first block of a file line by line; stops after -2 or -1 or
// after limit calls.
inline ReadBack read_p2ss_once(const std::string& path, int limit) {
    ReadBack r;
    Pic2File* f = pic2_open(path.c_str());
    if (!f) {
        r.begin = -100;
        r.error = pic2_errno;
        return r;
    }
    if (pic2_first_block(f) != 1) {
        r.begin = -101;
        r.error = f->error;
        pic2_close(f);
        return r;
    }
    r.begin = pic2_begin_read(f);
    if (r.begin == 0) {
        for (int i = 0; i < limit; ++i) {
            int32_t* buf = nullptr;
            const int16_t got = pic2_line(f, &buf);
            r.results.push_back(got);
            if (got < 0) break;
            r.lines.emplace_back(buf, buf + f->block->width);
        }
    }
    r.error = f->error;
    pic2_close(f);
    return r;
}

// read_p2ss_once with each build of the line loop, which must agree in
// every line, result and error; the first build's reading is returned.
inline ReadBack read_p2ss(const std::string& path, int limit = 1 << 16) {
    const auto r = read_with_each_line_loop([&] { return read_p2ss_once(path, limit); });
    EXPECT_EQ(r.portable.begin, r.for_this_cpu.begin) << path << ", portable line loop";
    EXPECT_EQ(r.portable.results, r.for_this_cpu.results) << path << ", portable line loop";
    EXPECT_EQ(r.portable.lines, r.for_this_cpu.lines) << path << ", portable line loop";
    EXPECT_EQ(r.portable.error, r.for_this_cpu.error) << path << ", portable line loop";
    return r.for_this_cpu;
}

// The picture's lines as a reader gives them back.
inline std::vector<std::vector<int32_t>> expected_lines(const Picture& p) {
    std::vector<std::vector<int32_t>> out(size_t(p.height));
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            out[size_t(y)].push_back(read_back(Codec::P2SS, p.depth, p.at(x, y)));
    return out;
}

// --- The reference coder ---

inline std::string reference_script() {
    return std::string(GLIMCON_SOURCE_DIR) + "/tests/reference/p2ss_ref.py";
}

inline bool run_reference(const std::string& args) {
    const std::string cmd = "python3 '" + reference_script() + "' " + args;
    return std::system(cmd.c_str()) == 0;
}

// The picture in the reference coder's file form.
inline void write_reference_picture(const std::string& path, const Picture& p) {
    std::vector<uint8_t> b;
    auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
    };
    put(uint32_t(p.width));
    put(uint32_t(p.height));
    put(uint32_t(p.depth));
    for (int32_t v : p.px) put(uint32_t(v));
    write_file(path, b);
}

inline std::vector<std::vector<int32_t>> read_reference_picture(const std::string& path) {
    const std::vector<uint8_t> b = read_file(path);
    std::vector<std::vector<int32_t>> lines;
    if (b.size() < 12) return lines;
    const uint32_t w = be32(b, 0), h = be32(b, 4);
    if (b.size() < 12 + size_t(w) * h * 4) return lines;
    for (uint32_t y = 0; y < h; ++y) {
        lines.emplace_back();
        for (uint32_t x = 0; x < w; ++x)
            lines.back().push_back(int32_t(be32(b, 12 + (size_t(y) * w + x) * 4)));
    }
    return lines;
}

}  // namespace p2ss_test
