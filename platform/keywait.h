// The key wait of the display mode: a key typed at the terminal, a byte on a
// piped standard input, a key pressed in the board's window or the window
// closed. When standard input is at its end and no window is open nothing
// more can arrive, and the wait ends at once.
#pragma once

// The program starts waiting: the board's screen is brought up to date and a
// terminal on standard input stops echoing and stops waiting for whole lines.
void key_wait_begin();

// Waits a little; true once a key is there (or none can come any more).
bool key_waiting();

// Takes the key that key_waiting saw (-1 for a closed window or the end of
// standard input) and gives the terminal back its settings.
int key_read();
