// The key wait of the display mode: a key typed at the terminal, a byte on a
// piped standard input, a key pressed in the board's window or the window
// closed. When standard input is at its end and no window is open nothing
// more can arrive, and the wait ends at once.
#pragma once

// A screen that takes keys of its own (a window) hands them to the key wait
// through these; the key wait knows nothing else of it.
struct KeyWaitScreen {
    void (*snapshot)();     // the program starts waiting: show the picture now
    bool (*poll_key)();     // true when a key was pressed in it or it was closed
    bool (*window_open)();  // true while keys can still come from it
};

// The screen in force (nullptr: none); the pointer must stay valid while set.
void key_wait_set_screen(const KeyWaitScreen* screen);

// The program starts waiting: the board's screen is brought up to date and a
// terminal on standard input stops echoing and stops waiting for whole lines.
void key_wait_begin();

// Waits a little; true once a key is there (or none can come any more).
bool key_waiting();

// Takes the key that key_waiting saw (-1 for a closed window or the end of
// standard input) and gives the terminal back its settings.
int key_read();
