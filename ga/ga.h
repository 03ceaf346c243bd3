// The GA board driver (GA-1024A(L), GA-1280A(L)) and the display mode.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>

// Entries of ga_ports: register r at sub-port 0 (GA_rr), 1 (GA_rr_1) or 2 (GA_rr_2).
enum GaReg : uint8_t {
    GA_00,
    GA_01,
    GA_02,
    GA_03,
    GA_05,
    GA_06,
    GA_07,
    GA_09,
    GA_0B,
    GA_0D,
    GA_0E,
    GA_0E_1,
    GA_10,
    GA_12,
    GA_14,
    GA_14_1,
    GA_15,
    GA_16,
    GA_17,
    GA_18,
    GA_19,
    GA_1A,
    GA_1B,
    GA_18_1,
    GA_1C,
    GA_1C_1,
    GA_1D,
    GA_1E,
    GA_1F,
    GA_01_2,
    GA_02_2,
    GA_03_2,
    GA_04_2,
    GA_05_2,
    GA_06_2,
    GA_08_2,
    GA_09_2,
    GA_0A_2,
    GA_0B_2,
    GA_12_2,
    GA_13_2,
    GA_1C_2,
    GA_1D_2,
    GA_1E_2,
    GA_1F_2,
    GA_PORT_COUNT
};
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

// Shows the picture read from input on the board and waits for a key.
// Returns 0, or -1 after printing the missing-board message lines.
int show_on_board(FILE* input, int16_t width, int16_t height);
