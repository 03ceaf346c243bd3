// The GA board driver's entry points used by the converter.
#pragma once

#include <cstdint>
#include <cstdio>

// Switches the board's display output on or off (port 0E/1 of the current base).
void ga_display(bool on);

// Shows the picture read from input on the board and waits for a key.
// Returns 0, or -1 after printing the missing-board message lines.
int show_on_board(FILE* input, int16_t width, int16_t height);
