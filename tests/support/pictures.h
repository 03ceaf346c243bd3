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

// The compressed codecs, whose readers give a 15-bit value back in
// different forms.
enum class Codec { P2SS, P2SF };

// What a reader gives back for a value the writer was given: only the bits
// the depth carries; at depth 15 P2SS sign-extends the 16-bit word and P2SF
// leaves bits 31 to 16 clear.
inline int32_t read_back(Codec codec, int depth, int32_t v) {
    if (depth == 24) return v & 0xFFFFFF;
    const uint32_t word = uint32_t(v) & 0xFFFE;
    return codec == Codec::P2SS ? int32_t(int16_t(uint16_t(word))) : int32_t(word);
}

// The picture's pixels as a reader gives them back, in scan order.
inline std::vector<int32_t> read_back(Codec codec, const Picture& p) {
    std::vector<int32_t> out(p.px.size());
    for (size_t i = 0; i < p.px.size(); ++i) out[i] = read_back(codec, p.depth, p.px[i]);
    return out;
}

inline void PrintTo(const Picture& p, std::ostream* os) {
    *os << p.name;
}
