// pic2tool's commands. Each takes the arguments after its name and returns
// the exit status; a usage error is thrown as UsageError.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/files.h"
#include "tools/picture.h"

int cmd_info(const std::vector<std::string>& argv);
int cmd_decode(const std::vector<std::string>& argv);
int cmd_verify(const std::vector<std::string>& argv);
int cmd_encode(const std::vector<std::string>& argv);
int cmd_recode(const std::vector<std::string>& argv);
int cmd_append(const std::vector<std::string>& argv);

// Reads the PIC2 file open at fd (read and write) for an append: its
// header, and its blocks walked and counted (none kept). False with
// `error` when it cannot be read to its end.
bool walk_for_append(int fd, WalkedFile& walked, Picture& pic, std::string& error);

// The writing half of append: adds `block` to the PIC2 file `name`, open
// in `change` and read through its descriptor into `walked` and `pic`
// (walk_for_append), with the header fields of `file`, and reads the new
// block back. The file is changed where it stands, or through a copy when
// much follows its terminator. False with `error` ending in "; the file is
// unchanged" when anything failed and the file was put back.
bool append_block(const std::string& name, FileChange& change, WalkedFile& walked,
                  const Picture& pic, const FileOut& file, const BlockOut& block,
                  std::string& error);

// Opens a named input ("-" for standard input) and decodes all its blocks,
// keeping their pixels; false after the failure has been reported.
bool load_input(const std::string& name, InputFile& in, Picture& pic, uint64_t max_pixels);

// The most bytes an input that is no regular file may bring: generous for a
// picture of max_pixels (8 bytes a pixel is a PNG of 16-bit RGBA stored
// without compression), and room for comments and palettes.
inline uint64_t input_bytes_for(uint64_t max_pixels) {
    return max_pixels * 8 + (uint64_t(1) << 24);
}
