/*
 * Draws and reads single pixels, clears the screen and moves the cursor on the board ga_ports
 * points at. A drawing call waits for the engine, loads the command's registers and writes GA_1F_2
 * last, since that starts it. Pixel format, mask and screen size come from ga_state, so ga_init
 * comes first.
 */
#include "ga/ga.h"
#include "sim/pcops.h"

namespace {

bool is_large_board() {
    return (pc_in8(ga_ports[GA_1D]) & 3) == 3;
}

// The indexed register set: index to 1E/0, data to 1F/0 (byte or word) or
// 1F/1 (byte; one port above 1F/0).
void indexed_byte(uint8_t index, uint8_t value, bool sub1) {
    pc_out8(ga_ports[GA_1E], index);
    pc_out8(sub1 ? uint16_t(ga_ports[GA_1F] + 1) : ga_ports[GA_1F], value);
}

void indexed_word(uint8_t index, uint16_t value) {
    pc_out8(ga_ports[GA_1E], index);
    pc_out16(ga_ports[GA_1F], value);
}

void large_cursor_position(uint16_t x, uint16_t y) {
    pc_out8(ga_ports[GA_18_1], 3);
    pc_out8(ga_ports[GA_18], uint8_t(x));
    pc_out8(ga_ports[GA_1A], uint8_t(x >> 8));
    pc_out8(ga_ports[GA_1B], uint8_t(y));
    pc_out8(ga_ports[GA_19], uint8_t(y >> 8));
    // Back to group 0, or palette writes would land in the position bytes.
    pc_out8(ga_ports[GA_18_1], 0);
}

}  // namespace

void ga_put_pixel(uint16_t x, uint16_t y, uint16_t value) {
    pc_out16(ga_ports[GA_03], ga_state.mask);
    // Direct colour's all-set value lacks bit 5, so 0xFFFF counts as ordinary there.
    const uint16_t all_set = ga_state.format == 4 ? 0xFFDF : 0xFFFF;
    const bool set = value == all_set;
    ga_wait_ready();
    pc_out16(ga_ports[GA_09], value);
    pc_out8(ga_ports[GA_14], set ? 6 : 0x0C);
    pc_out16(ga_ports[GA_0A_2], x);
    pc_out16(ga_ports[GA_0B_2], y);
    pc_out16(ga_ports[GA_04_2], 0);
    pc_out16(ga_ports[GA_05_2], 0);
    pc_out16(ga_ports[GA_1E_2], set ? 0 : 0x1000);
    pc_out16(ga_ports[GA_1F_2], 0x6FE8);
}

// Fills at least 1024 x 768 even in a smaller mode: 640 x 480 still sends 1023 and 767, while 1280
// x 960 sends 1279 and 959. The mask is opened for the fill and then restored.
void ga_clear() {
    ga_wait_ready();
    pc_out16(ga_ports[GA_15], 0x4000);
    uint16_t w1 = 1023, h1 = 767;
    if (ga_state.last_column > 1023) {
        w1 = ga_state.last_column;
        h1 = ga_state.last_line;
    }
    ga_wait_ready();
    pc_out16(ga_ports[GA_03], 0xFFFF);
    pc_out8(ga_ports[GA_14], 0x0C);
    pc_out16(ga_ports[GA_09], 0);
    pc_out16(ga_ports[GA_0A_2], 0);
    pc_out16(ga_ports[GA_0B_2], 0);
    pc_out16(ga_ports[GA_04_2], w1);
    pc_out16(ga_ports[GA_05_2], h1);
    pc_out16(ga_ports[GA_1E_2], 0x1000);
    pc_out16(ga_ports[GA_1F_2], 0x6FE8);
    ga_wait_ready();
    pc_out16(ga_ports[GA_15], 0x4001);
    if (ga_state.format != 4) pc_out16(ga_ports[GA_03], ga_state.mask);
}

// Requests 7 pixels (width - 1 = 6) and keeps the first. The other words are read and dropped: 3
// in palette colour, 7 in direct colour.
uint16_t ga_get_pixel(uint16_t x, uint16_t y) {
    ga_wait_ready();
    pc_out8(ga_ports[GA_14], 0x0C);
    pc_out16(ga_ports[GA_08_2], x);
    pc_out16(ga_ports[GA_09_2], y);
    pc_out16(ga_ports[GA_04_2], 6);
    pc_out16(ga_ports[GA_05_2], 0);
    pc_out16(ga_ports[GA_1E_2], 0x1000);
    pc_out16(ga_ports[GA_1F_2], 0x20E8);
    const uint16_t v = pc_in16(ga_ports[GA_1C_2]);
    for (int i = 0; i < 3; ++i) pc_in16(ga_ports[GA_1C_2]);
    if (ga_state.format != 4) return uint16_t((v & 0x00FF) & ga_state.mask);
    for (int i = 0; i < 4; ++i) pc_in16(ga_ports[GA_1C_2]);
    return v;
}

// A large board adds 32, so x = -5 is sent as 27. A small board holds the position at 0 and puts
// the overhang of 5 in offset register 0x24.
void ga_cursor_move(int16_t x, int16_t y) {
    if (is_large_board()) {
        large_cursor_position(uint16_t(x + 32), uint16_t(y + 32));
        return;
    }
    indexed_byte(0x24, uint8_t(x < 0 ? -x : 0), false);
    indexed_byte(0x25, uint8_t(y < 0 ? -y : 0), true);
    indexed_word(0x20, uint16_t(x > 0 ? x : 0));
    indexed_word(0x22, uint16_t(y > 0 ? y : 0));
    indexed_word(0x26, ga_state.format == 4 ? 0xFFFF : 0x00FF);
    indexed_word(0x2E, 0);
    ga_cursor_on();
}

void ga_cursor_on() {
    indexed_byte(0x39, 1, true);
}

// The large board's old position is not kept; the next ga_cursor_move brings the cursor back.
void ga_cursor_off() {
    if (is_large_board()) {
        // Moves the cursor off the screen: position 0x520, 0x420.
        large_cursor_position(0x520, 0x420);
        return;
    }
    indexed_byte(0x39, 0, true);
}
