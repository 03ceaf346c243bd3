// Where the simulated board's picture is shown: a PNG file written at each
// key wait and at exit, or a real SDL window opened when the display goes on.
#pragma once

#include "sim/simmachine.h"

// A new machine is in force (nullptr: none); any open window is closed.
void screen_attach(SimMachine* machine);

// The first board's display was switched; a window screen opens on "on".
void screen_display_switched(bool on);

// Called often while drawing; refreshes an open window a few dozen times a second.
void screen_tick();

// The program waits for a key: the window shows the picture now, the PNG is written.
void screen_snapshot();

bool screen_window_open();

// Handles pending window events; true when a key was pressed in the window or
// the window was closed.
bool screen_poll_key();

// The end of the run: the last PNG is written and the window closed. False
// when, since the last call, a PNG could not be written or a window could
// not be opened (each was reported on standard error).
bool screen_finish();

// True when a window could be opened: DISPLAY is set and SDL's video starts.
bool screen_can_open_window();
