#include "ga/ga.h"

#include "platform/console.h"

// Placeholders until the board driver lands.
void ga_display(bool) {}

int show_on_board(FILE*, int16_t, int16_t) { return -1; }
