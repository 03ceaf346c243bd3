// What the glimcon tests share about running the program: an environment
// free of the settings it reads, and the progress it writes.
#pragma once

#include <string>

#include "tests/support/process.h"

// Clears every variable glimcon reads (locale, PIC2_USER, SOURCE_DATE_EPOCH,
// GLIMCON_PORT_TRACE, GLIMCON_BOARD, GLIMCON_FSYNC, DISPLAY and
// WAYLAND_DISPLAY); a test adds what it sets after these.
EnvList glimcon_env();

// The PIC2 export's progress on standard error for a picture of that height:
// a line every eight, then the line that wipes them.
std::string pic2_progress(int height);
