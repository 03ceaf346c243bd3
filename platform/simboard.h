// The simulated PC behind platform/pcops.h: 1 MB of memory holding the
// interrupt vector table, the resident GA BIOS driver, and up to eight GA
// boards at the bases 0xD0, 0xD4, ..., 0xEC.
//
// Board registers (r/s = register r at sub-port s, port r * 256 + base + s).
// A word access to a byte register is a byte access to r/s and r/s+1.
//   01/0 w  cursor pattern length - 1          03/0 w  pixel mask of the drawing engine
//   05/0 w  plane enable (kept)                09/0 w  colour register
//   0D/1    engine reset (kept)                0E/0    engine enable (kept)
//   0E/1    display control: bit 7 set = picture shown, else black
//   14/0    raster operation: 0x0C copies the colour register, 6 sets all bits;
//           any other code leaves the pixels unchanged
//   15/0 w  control word, selector in bits 12-15 (the last word per selector is kept)
//   16/0    video memory window: segment byte (segment = (value & 0xFE) << 8)
//   16/1    bit 4 = window on, bits 0-3 = 64 KB bank of video memory
//   17/0-1  cursor memory window, same layout (small board's cursor pattern)
//   18/1    colour DAC register group: 0 palette, 1 cursor colours,
//           2 cursor RAM through 19/0, 3 cursor position (18/0 X low, 1A/0 X high,
//           1B/0 Y low, 19/0 Y high)
//   18/0    DAC address (groups 0-2)           1A/0    DAC data, red, green, blue per entry
//   1B/0    palette read mask (group 0)        1C/2 w  read-back FIFO
//   1D/0    status: bit 4 ready, bits 0-1 = 3 on a large board; writes are kept
//   1D/1    identification: successive reads give ".O DATA DEVICE I" repeating
//   1E/0    index, 1F/0 (byte or word) and 1F/1 (byte) data of the indexed set
//           (0x20 cursor x, 0x22 cursor y, 0x24/0x25 cursor offsets, 0x39 bit 0 cursor on)
//   r/2 w   drawing command: 04 width - 1, 05 height - 1, 08 read x, 09 read y,
//           0A x, 0B y, 1E flags; writing 1F/2 runs it: 0x6FE8 fills the rectangle
//           under the pixel mask, 0x20E8 loads the read-back FIFO from (read x, read y)
//           (one pixel per word in direct colour, two 8-bit pixels per word, first in
//           the low byte, in palette colour; the FIFO holds 64 words)
// Video memory holds one 16-bit value per pixel: 1024 x 768 on the small board,
// 1280 x 1024 on the large one. In direct colour a value shows as 5-6-5 red,
// green, blue; in palette colour its low byte, under the read mask, picks a
// palette entry.
//
// BIOS driver functions (AH): 0x06 set mode AL, 0x07 AL = mode, 0x0A AL = 1
// direct colour / 0 palette colour (all boards), 0x0B AX, DX = width, height.
// Mode resolutions: 1, 3, 7, 8, 9 1024 x 768; 4, 6, 0x0A 800 x 600;
// 0x0C, 0x0D 1280 x 960; 0x11 1280 x 1024; every other mode 640 x 480.
// Function 0x06 ignores modes above 0x17.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/pcops.h"

struct SimBoardConfig {
    uint8_t base = 0xD8;
    bool large = false;
    uint8_t id_phase = 0;  // where in ".O DATA DEVICE I" the first read starts
    bool busy = false;     // the ready bit never comes
};

// An interrupt handler carrying an 8-byte text 3 bytes in, which is not the
// BIOS driver (it returns at once).
struct SimDecoy {
    uint8_t vector;
    std::array<char, 8> text;
};

enum class SimScreen { off, png, window };

struct SimConfig {
    std::vector<SimBoardConfig> boards{SimBoardConfig{}};
    bool bios = true;
    uint8_t bios_vector = 0x7D;
    uint8_t bios_mode = 2;
    std::vector<SimDecoy> decoys;
    SimScreen screen = SimScreen::off;  // how the first board's picture is shown
    std::string png_path;
};

struct SimBoard {
    uint8_t base = 0;
    bool large = false;
    bool busy = false;
    uint8_t id_pos = 0;
    int vram_width = 0, vram_height = 0;
    std::vector<uint16_t> vram;
    bool direct_colour = false;

    uint16_t pattern_len = 0, mask = 0xFFFF, planes = 0xFFFF, colour = 0;
    uint8_t engine_reset = 0, engine_enable = 0, display = 0, rop = 0;
    uint8_t status_latch = 0;
    std::array<uint16_t, 16> control{};
    std::array<uint8_t, 2> video_window{}, cursor_window{};
    std::array<uint16_t, 32> command{};
    std::vector<uint16_t> readback;
    size_t readback_pos = 0;
    uint32_t commands_run = 0;

    uint8_t dac_group = 0, dac_address = 0, dac_component = 0, read_mask = 0xFF;
    std::array<std::array<uint8_t, 3>, 256> palette{};
    std::array<std::array<uint8_t, 3>, 4> cursor_colours{};
    std::array<uint8_t, 256> cursor_ram{};
    uint16_t dac_cursor_x = 0, dac_cursor_y = 0;

    uint8_t index = 0;
    std::array<uint8_t, 256> indexed{};
    std::array<uint8_t, 0x1000> cursor_memory{};

    std::array<std::array<uint8_t, 3>, 32> other{};  // registers with no further meaning
};

struct SimMachine {
    SimConfig config;
    std::vector<uint8_t> memory;
    std::vector<SimBoard> boards;
    std::array<SimBoard*, 8> by_base{};
    uint8_t bios_mode = 0;
    FarPtr bios_entry{};
};

// Replaces the machine with a new one built from the configuration.
void sim_install(const SimConfig& config);
// Removes the machine: ports float (reads 0xFF), vectors lead nowhere.
void sim_remove();
// The machine in force, first built from GLIMCON_BOARD when none was installed:
// "window", "png:PATH", "none", with ",large" at the end for the large board;
// unset: "window" when a display can be opened, else "none". Null for "none".
SimMachine* sim_machine();
// True once a machine was installed, removed, or built from GLIMCON_BOARD.
bool sim_machine_settled();
// True when there is no machine because GLIMCON_BOARD was unset and no
// display could be opened for a window.
bool sim_missing_for_want_of_display();
// Drops the machine; the next operation builds one from GLIMCON_BOARD again.
void sim_rebuild_from_environment();

// Parses a GLIMCON_BOARD value; false when it is not one of the forms above.
bool sim_parse_board(const char* text, SimConfig& config, bool& no_machine);

// Width and height of a BIOS mode.
void sim_mode_size(uint8_t mode, int& width, int& height);

// The first board's visible screen as 8-bit red, green, blue rows: the BIOS
// mode's resolution from the top-left of video memory, black while the display
// is off. Empty when the machine has no board.
void sim_visible_rgb(const SimMachine& machine, int& width, int& height, std::vector<uint8_t>& rgb);

// Board-side halves of the port and memory operations (no trace).
uint8_t sim_in8(SimMachine& m, uint16_t port);
uint16_t sim_in16(SimMachine& m, uint16_t port);
void sim_out8(SimMachine& m, uint16_t port, uint8_t value);
void sim_out16(SimMachine& m, uint16_t port, uint16_t value);
IntResult sim_int(SimMachine& m, uint8_t n, uint8_t ah, uint8_t al);
void sim_poke16(SimMachine& m, uint16_t segment, uint16_t offset, uint16_t value);
