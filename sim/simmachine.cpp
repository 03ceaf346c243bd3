/*
 * Renders the first board's video memory as 24-bit colour at the size of the BIOS mode in force.
 * The mode number gives the size of the picture, and the board's display bit, colour mode, read
 * mask and palette decide what each 16-bit pixel becomes.
 */
#include "sim/simmachine.h"

#include <algorithm>

void sim_mode_size(uint8_t mode, int& width, int& height) {
    switch (mode) {
        case 0x01:
        case 0x03:
        case 0x07:
        case 0x08:
        case 0x09:
            width = 1024, height = 768;
            break;
        case 0x04:
        case 0x06:
        case 0x0A:
            width = 800, height = 600;
            break;
        case 0x0C:
        case 0x0D:
            width = 1280, height = 960;
            break;
        case 0x11:
            width = 1280, height = 1024;
            break;
        default:
            width = 640, height = 480;
            break;
    }
}

void sim_visible_rgb(const SimMachine& m, int& width, int& height, std::vector<uint8_t>& rgb) {
    width = height = 0;
    rgb.clear();
    if (m.boards.empty()) return;
    const SimBoard& b = m.boards[0];
    sim_mode_size(m.bios_mode, width, height);
    rgb.assign(size_t(width) * height * 3, 0);
    if (!(b.display & 0x80)) return;
    // The mode can be larger than video memory, for instance 1280 x 1024 on a board 1024 wide.
    // Only the shared part is copied, and the rest keeps the black set above.
    int w = std::min(width, b.vram_width), h = std::min(height, b.vram_height);
    for (int y = 0; y < h; ++y) {
        const uint16_t* src = &b.vram[size_t(y) * b.vram_width];
        uint8_t* dst = &rgb[size_t(y) * width * 3];
        for (int x = 0; x < w; ++x, dst += 3) {
            uint16_t v = src[x];
            if (b.direct_colour) {
                unsigned r = v >> 11, g = (v >> 5) & 0x3F, bl = v & 0x1F;
                // Repeating the top bits below makes full intensity reach 255: 31 gives 248 | 7.
                dst[0] = uint8_t(r << 3 | r >> 2);
                dst[1] = uint8_t(g << 2 | g >> 4);
                dst[2] = uint8_t(bl << 3 | bl >> 2);
            } else {
                const auto& p = b.palette[(v & 0xFF) & b.read_mask];
                dst[0] = p[0];
                dst[1] = p[1];
                dst[2] = p[2];
            }
        }
    }
}
