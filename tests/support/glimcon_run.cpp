/*
 * Builds the environment entries that unset what could sway a run, and the progress text expected
 * for a picture height.
 */
#include "tests/support/glimcon_run.h"

#include <algorithm>
#include <cstdio>

EnvList glimcon_env() {
    return {{"LC_*", kUnset},
            {"LANG*", kUnset},
            {"PIC2_USER", kUnset},
            {"SOURCE_DATE_EPOCH", kUnset},
            {"GLIMCON_PORT_TRACE", kUnset},
            {"GLIMCON_BOARD", kUnset},
            {"GLIMCON_FSYNC", kUnset},
            {"DISPLAY", kUnset},
            {"WAYLAND_DISPLAY", kUnset}};
}

std::string pic2_progress(int height) {
    std::string s;
    for (int y = 0; y < std::max(height, 1); y += 8) {
        char line[32];
        std::snprintf(line, sizeof line, "line = %3d\r", y);
        s += line;
    }
    return s + "            \r";
}
