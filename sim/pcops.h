// The PC operations the GA board driver is written against: I/O port bytes
// and words, the interrupt vector table, bytes at a far address, a software
// interrupt chosen at run time, and word writes into a board's memory window.
// On this platform they are served by the simulated PC of sim/simboard.h.
//
// With GLIMCON_PORT_TRACE naming a file, every operation below except the
// vector and memory reads is appended to it as one line:
//   out8 0ed9 40        in16 1dd8 0010
//   int 7d ax=0700 -> ax=0702 dx=0000
//   poke16 e000:0400 ffff
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>

#include "sim/pctypes.h"

uint8_t pc_in8(uint16_t port);
uint16_t pc_in16(uint16_t port);
void pc_out8(uint16_t port, uint8_t value);
void pc_out16(uint16_t port, uint16_t value);

// The far pointer stored in interrupt vector n.
FarPtr pc_int_vector(uint8_t n);

// Copies out.size() bytes from the far address (wrapping at 1 MB).
void pc_read_far(FarPtr at, std::span<uint8_t> out);

// Software interrupt n with AH and AL set; DX goes in as 0.
IntResult pc_int(uint8_t n, uint8_t ah, uint8_t al);

// Writes a word at segment:offset (low byte first, as the x86 does).
void pc_poke16(uint16_t segment, uint16_t offset, uint16_t value);

// Sends the trace to the stream instead (nullptr stops tracing); returns the
// previous stream. The caller keeps ownership of what it passes in.
FILE* pc_trace_set(FILE* stream);

// Closes the GLIMCON_PORT_TRACE file (a later operation opens it again).
// False when it could not be opened or written since the last call (each
// was reported on standard error).
bool pc_trace_finish();
