// The -d export: the picture on the GA board, then a wait for a key.
#pragma once

#include <cstdint>

// Shows the picture (width x height big-endian pixel words) on the board and
// waits for a key.
// Returns 0, or -1 after printing the missing-board message lines.
int show_on_board(const uint8_t* pixels, int16_t width, int16_t height);
