// Big-endian 16- and 32-bit fields in byte strings: read at an offset, set
// at an offset, or appended. Work on std::vector<uint8_t> and std::string
// alike; reads and sets past the end throw instead of running over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

template <class Buf>
uint32_t be16(const Buf& b, size_t at) {
    return uint32_t(uint8_t(b.at(at))) << 8 | uint8_t(b.at(at + 1));
}
template <class Buf>
uint32_t be32(const Buf& b, size_t at) {
    return be16(b, at) << 16 | be16(b, at + 2);
}

template <class Buf>
void set_be16(Buf& b, size_t at, uint32_t v) {
    b.at(at) = typename Buf::value_type(v >> 8);
    b.at(at + 1) = typename Buf::value_type(v);
}
template <class Buf>
void set_be32(Buf& b, size_t at, uint32_t v) {
    set_be16(b, at, v >> 16);
    set_be16(b, at + 2, v & 0xFFFF);
}

template <class Buf>
void put_be16(Buf& b, uint32_t v) {
    b.push_back(typename Buf::value_type(v >> 8));
    b.push_back(typename Buf::value_type(v));
}
template <class Buf>
void put_be32(Buf& b, uint32_t v) {
    put_be16(b, v >> 16);
    put_be16(b, v & 0xFFFF);
}
