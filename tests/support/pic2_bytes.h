// Hand-made PIC2 files for reader tests: the layout written out field by
// field, so that tests can damage any byte of it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/bytes.h"
#include "tests/support/test_files.h"

namespace pic2_bytes {

// The 124-byte header; data_offset follows from the palette and comment.
inline Bytes header(int16_t depth, int16_t width, int16_t height, uint32_t data_offset,
                    bool palette = false) {
    Bytes b;
    const std::string text = std::string("P2DT") + "hand made         " + "FIXTURE " + "\r\n" +
                             std::string(30, 'T') + "\r\n" + std::string(30, 'S') + "\r\n";
    b.assign(text.begin(), text.end());
    b.push_back(0x1A);
    b.push_back(0);
    put_be16(b, palette ? 1 : 0);
    put_be16(b, 0x4242);
    put_be32(b, 0x12345678);
    put_be32(b, data_offset);
    put_be16(b, uint16_t(depth));
    put_be16(b, 1);
    put_be16(b, 2);
    put_be16(b, uint16_t(width));
    put_be16(b, uint16_t(height));
    put_be32(b, 0);
    return b;
}

// A block header and its data; size is 26 + data unless given.
inline Bytes block(const char* tag, int16_t width, int16_t height, int16_t x, int16_t y,
                   const Bytes& data, int64_t size = -1) {
    Bytes b(tag, tag + 4);
    put_be32(b, size < 0 ? uint32_t(26 + data.size()) : uint32_t(size));
    put_be16(b, 0);
    put_be16(b, uint16_t(width));
    put_be16(b, uint16_t(height));
    put_be16(b, uint16_t(x));
    put_be16(b, uint16_t(y));
    put_be32(b, 0);
    put_be32(b, 0);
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

}  // namespace pic2_bytes
