// Hand-made PIC2 files for reader tests: the layout written out field by
// field, so that tests can damage any byte of it.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pic2_bytes {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
inline void set16(Bytes& b, size_t at, uint32_t v) {
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}
inline void set32(Bytes& b, size_t at, uint32_t v) {
    set16(b, at, v >> 16);
    set16(b, at + 2, v & 0xFFFF);
}
inline uint32_t get16(const Bytes& b, size_t at) {
    return uint32_t(b.at(at) << 8 | b.at(at + 1));
}
inline uint32_t get32(const Bytes& b, size_t at) {
    return get16(b, at) << 16 | get16(b, at + 2);
}

// The 124-byte header; data_offset follows from the palette and comment.
inline Bytes header(int16_t depth, int16_t width, int16_t height, uint32_t data_offset,
                    bool palette = false) {
    Bytes b;
    const std::string text = std::string("P2DT") + "hand made         " + "FIXTURE " + "\r\n" +
                             std::string(30, 'T') + "\r\n" + std::string(30, 'S') + "\r\n";
    b.assign(text.begin(), text.end());
    b.push_back(0x1A);
    b.push_back(0);
    put16(b, palette ? 1 : 0);
    put16(b, 0x4242);
    put32(b, 0x12345678);
    put32(b, data_offset);
    put16(b, uint16_t(depth));
    put16(b, 1);
    put16(b, 2);
    put16(b, uint16_t(width));
    put16(b, uint16_t(height));
    put32(b, 0);
    return b;
}

// A block header and its data; size is 26 + data unless given.
inline Bytes block(const char* tag, int16_t width, int16_t height, int16_t x, int16_t y,
                   const Bytes& data, int64_t size = -1) {
    Bytes b(tag, tag + 4);
    put32(b, size < 0 ? uint32_t(26 + data.size()) : uint32_t(size));
    put16(b, 0);
    put16(b, uint16_t(width));
    put16(b, uint16_t(height));
    put16(b, uint16_t(x));
    put16(b, uint16_t(y));
    put32(b, 0);
    put32(b, 0);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes terminator() {
    return Bytes(8, 0);
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void store(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace pic2_bytes
