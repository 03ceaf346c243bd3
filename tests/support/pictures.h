// The test picture the codec tests hand to the writer, and the first block
// of a file the library wrote.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

struct Picture {
    std::string name;  // shown when a case fails
    int depth = 15;
    int width = 0;
    int height = 0;
    std::vector<int32_t> px;  // scan order, as given to the writer, any upper bits included

    int32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

struct BlockData {
    uint32_t size = 0;  // the block header's size
    Bytes data;         // the bytes after the block header
};

// The first block, found through the header's data offset; empty when the
// file is too short for what its offsets say.
inline BlockData first_block_data(const Bytes& file) {
    BlockData d;
    if (file.size() < 124) return d;
    const uint32_t off = be32(file, 106);
    if (file.size() < size_t(off) + 26) return d;
    d.size = be32(file, off + 4);
    if (d.size < 26 || file.size() < size_t(off) + d.size) return d;
    d.data.assign(file.begin() + off + 26, file.begin() + off + d.size);
    return d;
}

inline void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.name;
}
