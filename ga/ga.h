// The GA board driver (GA-1024A(L), GA-1280A(L)).
#pragma once

#include <array>
#include <cstdint>
#include <span>

// Entries of ga_ports: register r at sub-port 0 (GA_rr), 1 (GA_rr_1) or 2 (GA_rr_2).
// Register r at sub-port s is the I/O port r * 256 + base + s; registers are
// bytes unless marked "word". A word access to a byte register reaches that
// register and the next sub-port. Entries without a note are in the table
// (ga_set_base keeps them addressed) but no driver operation uses them.
enum GaReg : uint8_t {
    GA_00,
    GA_01,  // word: cursor pattern length - 1 (small board's cursor load)
    GA_02,
    GA_03,  // word: pixel mask of the drawing engine
    GA_05,  // word: plane enable, 0xFFFF at set-up
    GA_06,
    GA_07,
    GA_09,  // word: colour of the next drawing command
    GA_0B,
    GA_0D,    // 0D/1, the next port: engine reset, 2 when the ready bit never comes
    GA_0E,    // engine enable, 1 at set-up
    GA_0E_1,  // display control: 0xC0 picture shown, 0x40 black (bit 7 decides)
    GA_10,
    GA_12,
    GA_14,  // raster operation of the next command: 0x0C the colour register, 6 all bits set
    GA_14_1,
    GA_15,    // word: control word, a selector in bits 12-15
    GA_16,    // video memory window: segment byte (segment = (value & 0xFE) << 8);
              // 16/1, the next port: bit 4 window on, bits 0-3 the 64 KB bank
    GA_17,    // cursor memory window, laid out as 16/0 (small board's cursor pattern)
    GA_18,    // colour DAC address (palette write index); cursor X low in group 3
    GA_19,    // cursor RAM data (group 2); cursor Y high (group 3)
    GA_1A,    // colour DAC data: red, green, blue per entry; cursor X high (group 3)
    GA_1B,    // palette read mask (group 0); cursor Y low (group 3)
    GA_18_1,  // colour DAC group: 0 palette, 1 cursor colours, 2 cursor RAM, 3 cursor position
    GA_1C,
    GA_1C_1,
    GA_1D,  // status: bit 4 ready for a command, bits 0-1 both set on a large board,
            // bit 7 read by the cursor load
    GA_1E,  // index of the indexed set: 0x20 cursor x, 0x22 cursor y,
            // 0x24 / 0x25 cursor offsets, 0x39 bit 0 cursor on
    GA_1F,  // data of the indexed set (byte or word); 1F/1 is its byte at sub-port 1
    GA_01_2,
    GA_02_2,
    GA_03_2,
    GA_04_2,  // word, drawing command: width - 1
    GA_05_2,  // word, drawing command: height - 1
    GA_06_2,
    GA_08_2,  // word, drawing command: read-back x
    GA_09_2,  // word, drawing command: read-back y
    GA_0A_2,  // word, drawing command: x
    GA_0B_2,  // word, drawing command: y
    GA_12_2,
    GA_13_2,
    GA_1C_2,  // word: read-back data, one pixel per word in direct colour,
              // two 8-bit pixels (first in the low byte) in palette colour
    GA_1D_2,
    GA_1E_2,  // word, drawing command: flag word
    GA_1F_2,  // word: writing it runs the command: 0x6FE8 fills the rectangle
              // under the pixel mask, 0x20E8 loads the read-back data
    GA_PORT_COUNT
};
// The board search reads 1D/1 (port 0x1D01 + base) of every base directly:
// successive reads give the identification text ".O DATA DEVICE I" repeating.
static_assert(GA_PORT_COUNT == 45);

// The port of every register the driver uses, for the current board base.
// At start it addresses a board at base 0xD8.
extern std::array<uint16_t, GA_PORT_COUNT> ga_ports;

// Points ga_ports at the board with base b (0xD0, 0xD4, ..., 0xEC).
void ga_set_base(uint8_t base);

// Switches the board's display output on or off (port 0E/1 of the current base).
void ga_display(bool on);

struct GaState {
    uint8_t bios_int = 0x7D;
    std::array<uint8_t, 8> boards{};
    int board_count = 0;
    int format = 0;  // pixel format F: 0-3 palette (8, 4, 2, 1 bits), 4 direct colour
    uint16_t mask = 0xFFFF;
    uint16_t last_column = 1023;
    uint16_t last_line = 767;
    uint16_t window_segment = 0;
};
extern GaState ga_state;

struct GaBiosResult {
    uint16_t ax;
    uint16_t dx;
};

// Sets driver mode 0-23 (above 23 counts as 0, which keeps the BIOS driver's
// mode); 0, or -1 when the BIOS driver or a board is missing or the board
// cannot show the mode.
int ga_init(uint16_t mode);

GaBiosResult ga_bios(uint8_t function, uint8_t argument);
void ga_wait_ready();

// Cursor pattern: 32 rows of 4 bytes, most significant bit leftmost.
void ga_load_cursor(std::span<const uint8_t, 128> mask, std::span<const uint8_t, 128> shape);
extern const std::array<uint8_t, 128> ga_cursor_mask;
extern const std::array<uint8_t, 128> ga_cursor_shape;

void ga_put_pixel(uint16_t x, uint16_t y, uint16_t value);
void ga_clear();
uint16_t ga_get_pixel(uint16_t x, uint16_t y);
void ga_cursor_move(int16_t x, int16_t y);
void ga_cursor_on();
void ga_cursor_off();
