// The words the PC operations pass: a far address and the registers a
// software interrupt gives back. Shared by the driver's operations
// (sim/pcops.h) and the simulated machine behind them.
#pragma once

#include <cstdint>

struct FarPtr {
    uint16_t segment;
    uint16_t offset;
};

struct IntResult {
    uint16_t ax;
    uint16_t dx;
};
