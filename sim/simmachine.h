// The simulated PC's state: its memory, its GA boards and their registers,
// as sim/simboard.h runs them and sim/screen.h shows them, and what the first
// board's screen shows. Plain data and two functions over it, so that the
// board and its screens stand on it without depending on each other.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/pctypes.h"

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

// Width and height of a BIOS mode.
void sim_mode_size(uint8_t mode, int& width, int& height);

// The first board's visible screen as 8-bit red, green, blue rows: the BIOS
// mode's resolution from the top-left of video memory, black while the display
// is off. Empty when the machine has no board.
void sim_visible_rgb(const SimMachine& machine, int& width, int& height, std::vector<uint8_t>& rgb);
