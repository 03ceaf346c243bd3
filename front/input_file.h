// The converter's input: a raw CG file, read whole before any export starts,
// so that a read error or a file that changes under the run gives no output
// at all instead of a picture with missing lines.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Opens a regular file for reading without waiting (a FIFO would block the
// run) and measures it. A descriptor, or -1 for anything that cannot be
// opened or is not a regular file.
int open_input(const char* path, struct stat& info);

// Reads exactly `size` bytes from fd, through the platform's file
// operations, into bytes. False, with `failure` saying what went wrong (the
// system's error text, or that the file ended early or grew), when the file
// could not be read whole or did not hold exactly that many bytes any more.
bool read_input(int fd, size_t size, std::vector<uint8_t>& bytes, std::string& failure);
