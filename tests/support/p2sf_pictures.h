// Helpers shared by the P2SF tests: pictures, writing and reading P2SF
// blocks through the library, and PIC2 files assembled by hand around a
// block's data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pic2lib/pic2_codec.h"
#include "tests/support/bytes.h"
#include "tests/support/line_loops.h"
#include "tests/support/pictures.h"
#include "tests/support/test_files.h"

namespace p2sf_test {

struct WriteResult {
    int16_t begin = 0;
    std::vector<int16_t> lines;  // each pic2_line result
    int close = 0;
};

// Writes the picture as one P2SF block at (0, 0). The library asks for lines
// by number; they are always given as asked.
inline WriteResult write_p2sf(const std::string& path, const Picture& pic, void* work = nullptr,
                              int32_t work_size = 0) {
    WriteResult r;
    pic2_set_palette(0, 0, nullptr);
    pic2_set_saver("p2sf test", int16_t(pic.depth), -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create(path.c_str(), "", nullptr, "tester", 1);
    if (!h) {
        r.begin = -100;
        return r;
    }
    if (work) pic2_set_work_buffer(h, work, work_size);
    int32_t* buf = nullptr;
    r.begin = pic2_begin_write(h, &buf, 0, 0, int16_t(pic.width), int16_t(pic.height), "P2SF", -1);
    int16_t line = r.begin;
    while (line >= 0 && r.lines.size() < 100000) {
        if (line < pic.height)
            for (int x = 0; x < pic.width; ++x) buf[x] = pic.at(x, line);
        line = pic2_line(h, &buf);
        r.lines.push_back(line);
    }
    r.close = pic2_close(h);
    return r;
}

// A PIC2 file with one P2SF block holding the given data; the terminator
// follows unless left out, so that the file can end inside the stream.
inline Bytes make_file(int depth, int width, int height, const Bytes& data,
                       bool terminator = true) {
    Bytes f(124, ' ');
    std::memcpy(f.data(), "P2DT", 4);
    f[30] = f[62] = f[94] = '\r';
    f[31] = f[63] = f[95] = '\n';
    f[96] = 0x1A;
    f[97] = 0;
    set_be16(f, 98, 0);
    set_be16(f, 100, 1);
    set_be32(f, 102, 0);
    set_be32(f, 106, 124);
    set_be16(f, 110, uint32_t(depth));
    set_be16(f, 112, 1);
    set_be16(f, 114, 1);
    set_be16(f, 116, uint32_t(width));
    set_be16(f, 118, uint32_t(height));
    set_be32(f, 120, 0);
    Bytes blk(26, 0);
    std::memcpy(blk.data(), "P2SF", 4);
    set_be32(blk, 4, uint32_t(26 + data.size()));
    set_be16(blk, 10, uint32_t(width));
    set_be16(blk, 12, uint32_t(height));
    f.insert(f.end(), blk.begin(), blk.end());
    f.insert(f.end(), data.begin(), data.end());
    if (terminator) f.insert(f.end(), 8, 0);
    return f;
}

struct ReadResult {
    int open = 0;                             // 0, or -1 when the file or its first block failed
    int begin = 0;                            // pic2_begin_read
    std::vector<int16_t> results;             // each pic2_line result
    std::vector<std::vector<int32_t>> lines;  // the lines delivered
    int16_t error = 0;                        // the handle's error at the end
    int16_t errno_after = 0;                  // pic2_errno at the end
    std::vector<int32_t> pixels() const {
        std::vector<int32_t> all;
        for (const auto& l : lines) all.insert(all.end(), l.begin(), l.end());
        return all;
    }
};

// Reads the first block line by line until -2 or -1 (and at most a bound of
// calls, so that a reader that never ends shows as a failure, not a hang).
inline ReadResult read_p2sf_once(const std::string& path, void* work, int32_t work_size) {
    ReadResult r;
    Pic2File* h = pic2_open(path.c_str());
    if (!h) {
        r.open = -1;
        return r;
    }
    if (work) pic2_set_work_buffer(h, work, work_size);
    if (pic2_first_block(h) != 1) {
        r.open = -1;
        pic2_close(h);
        return r;
    }
    r.begin = pic2_begin_read(h);
    const int width = h->block->width;
    const int height = h->block->height;
    if (r.begin == 0) {
        for (int calls = 0; calls <= height + 1; ++calls) {
            int32_t* buf = nullptr;
            const int16_t got = pic2_line(h, &buf);
            r.results.push_back(got);
            if (got < 0) break;
            r.lines.emplace_back(buf, buf + width);
        }
    }
    r.error = h->error;
    r.errno_after = pic2_errno;
    pic2_close(h);
    return r;
}

// read_p2sf_once with each build of the line loop, which must agree in
// every line, result and error; the first build's reading is returned.
inline ReadResult read_p2sf(const std::string& path, void* work = nullptr, int32_t work_size = 0) {
    const auto r = read_with_each_line_loop([&] { return read_p2sf_once(path, work, work_size); });
    EXPECT_EQ(r.portable.open, r.for_this_cpu.open) << path << ", portable line loop";
    EXPECT_EQ(r.portable.begin, r.for_this_cpu.begin) << path << ", portable line loop";
    EXPECT_EQ(r.portable.results, r.for_this_cpu.results) << path << ", portable line loop";
    EXPECT_EQ(r.portable.lines, r.for_this_cpu.lines) << path << ", portable line loop";
    EXPECT_EQ(r.portable.error, r.for_this_cpu.error) << path << ", portable line loop";
    EXPECT_EQ(r.portable.errno_after, r.for_this_cpu.errno_after) << path << ", portable line loop";
    return r.for_this_cpu;
}

// The line numbers a reader of a complete block returns, then -2.
inline std::vector<int16_t> all_lines(int height) {
    std::vector<int16_t> v;
    for (int y = 0; y < height; ++y) v.push_back(int16_t(y));
    v.push_back(-2);
    return v;
}

// Bytes from a string of '0' and '1' (other characters are ignored), the
// last byte padded with zero bits.
inline Bytes bits_to_bytes(const std::string& bits) {
    Bytes out;
    int n = 0;
    uint8_t cur = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        cur = uint8_t(cur << 1 | (c == '1'));
        if (++n == 8) {
            out.push_back(cur);
            n = 0;
            cur = 0;
        }
    }
    if (n) out.push_back(uint8_t(cur << (8 - n)));
    return out;
}

// A closed stream as the writer ends it: padded to a byte, then one zero
// byte, or two when the codes end on a byte boundary.
inline Bytes closed_stream(const std::string& bits) {
    Bytes out = bits_to_bytes(bits);
    size_t n = 0;
    for (char c : bits) n += (c == '0' || c == '1');
    out.push_back(0);
    if (n % 8 == 0) out.push_back(0);
    return out;
}

inline std::string hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        if (!s.empty()) s += ' ';
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// Small deterministic generator for test pictures.
struct Lcg {
    uint64_t s;
    explicit Lcg(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

}  // namespace p2sf_test
