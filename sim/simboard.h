// The simulated PC behind sim/pcops.h: 1 MB of memory holding the
// interrupt vector table, the resident GA BIOS driver, and up to eight GA
// boards at the bases 0xD0, 0xD4, ..., 0xEC.
//
// The registers are the driver's (ga/ga.h writes their meanings beside the
// port names); r/s is register r at sub-port s. What the simulation makes of
// them beyond that:
//   05/0, 0D/1, 0E/0 and the writes to 1D/0 are kept and do nothing more;
//   15/0 keeps the last word written per selector (bits 12-15);
//   14/0 codes other than 0x0C and 6 leave the pixels unchanged;
//   18/0 addresses groups 0-2 of the colour DAC; 19/0 reaches the cursor RAM
//   (group 2); 17/0-1 is the small board's cursor memory window;
//   the read-back FIFO at 1C/2 holds 64 words, a larger read-back is cut there.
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

#include "sim/pcops.h"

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
// Drops the machine; the next operation builds one from GLIMCON_BOARD again.
void sim_rebuild_from_environment();
// Builds the machine from GLIMCON_BOARD: "window", "png:PATH", "none", with
// ",large" at the end for the large board; unset: "window" when a display can
// be opened, else "none". Null for "none".
SimMachine* sim_machine_from_environment();

// The machine in force, in plain variables: every port operation asks for
// it, and a call for each would cost more than the operation itself.
struct SimInForce {
    SimMachine* machine = nullptr;  // owned by simboard.cpp
    bool settled = false;           // installed, removed or built from GLIMCON_BOARD
};
extern SimInForce sim_in_force;

// The machine in force, first built from GLIMCON_BOARD when none was installed.
inline SimMachine* sim_machine() {
    return sim_in_force.settled ? sim_in_force.machine : sim_machine_from_environment();
}
// True once a machine was installed, removed, or built from GLIMCON_BOARD.
inline bool sim_machine_settled() {
    return sim_in_force.settled;
}
// True when there is no machine because GLIMCON_BOARD was unset and no
// display could be opened for a window.
bool sim_missing_for_want_of_display();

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
