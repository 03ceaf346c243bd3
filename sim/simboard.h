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

#include <cstdint>

#include "sim/simmachine.h"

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

// Board-side halves of the port and memory operations (no trace).
uint8_t sim_in8(SimMachine& m, uint16_t port);
uint16_t sim_in16(SimMachine& m, uint16_t port);
void sim_out8(SimMachine& m, uint16_t port, uint8_t value);
void sim_out16(SimMachine& m, uint16_t port, uint16_t value);
IntResult sim_int(SimMachine& m, uint8_t n, uint8_t ah, uint8_t al);
void sim_poke16(SimMachine& m, uint16_t segment, uint16_t offset, uint16_t value);
