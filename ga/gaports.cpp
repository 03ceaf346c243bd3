/*
 * Builds a table of I/O port numbers from a fixed register list and a changeable base, through
 * which the display switch finds its port.
 */
#include "ga/ga.h"
#include "sim/pcops.h"

namespace {

struct RegAt {
    uint8_t r;
    uint8_t s;
};

// Order matters: ga_ports uses the same indexes, and a missing entry would silently become {0, 0}.
constexpr std::array<RegAt, GA_PORT_COUNT> kRegs = {{
    {0x00, 0}, {0x01, 0}, {0x02, 0}, {0x03, 0}, {0x05, 0}, {0x06, 0}, {0x07, 0}, {0x09, 0},
    {0x0B, 0}, {0x0D, 0}, {0x0E, 0}, {0x0E, 1}, {0x10, 0}, {0x12, 0}, {0x14, 0}, {0x14, 1},
    {0x15, 0}, {0x16, 0}, {0x17, 0}, {0x18, 0}, {0x19, 0}, {0x1A, 0}, {0x1B, 0}, {0x18, 1},
    {0x1C, 0}, {0x1C, 1}, {0x1D, 0}, {0x1E, 0}, {0x1F, 0}, {0x01, 2}, {0x02, 2}, {0x03, 2},
    {0x04, 2}, {0x05, 2}, {0x06, 2}, {0x08, 2}, {0x09, 2}, {0x0A, 2}, {0x0B, 2}, {0x12, 2},
    {0x13, 2}, {0x1C, 2}, {0x1D, 2}, {0x1E, 2}, {0x1F, 2},
}};

constexpr std::array<uint16_t, GA_PORT_COUNT> ports_for(uint8_t base) {
    std::array<uint16_t, GA_PORT_COUNT> p{};
    // With base 0xD8, {0x0E, 1} gives 0x0ED9.
    for (size_t i = 0; i < kRegs.size(); ++i) p[i] = uint16_t(kRegs[i].r * 256 + base + kRegs[i].s);
    return p;
}

}  // namespace

std::array<uint16_t, GA_PORT_COUNT> ga_ports = ports_for(0xD8);

void ga_set_base(uint8_t base) {
    ga_ports = ports_for(base);
}

void ga_display(bool on) {
    // Bit 6 stays set either way; only bit 7 follows on.
    pc_out8(ga_ports[GA_0E_1], on ? 0xC0 : 0x40);
}
