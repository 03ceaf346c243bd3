// What pic2tool info shows of a file: the text for people and the JSON.
#pragma once

#include <array>
#include <string>

#include "tools/picture.h"

// A block tag as text, bytes outside printable ASCII as \xNN escapes.
std::string tag_display(const std::array<char, 4>& tag);

// info's listing of a file is printed as its blocks are walked, so that
// it takes no memory per block.

// The text listing: the header, "blocks: N" (Picture::block_count) and the
// column titles; then each block's row.
void print_info_text_head(const std::string& name, const Picture& p);
void print_info_text_block(size_t index, const PictureBlock& b, int depth);

// The JSON object, in pieces: everything up to the blocks' array (only the
// file's name unless header_read), each block's object (0-based index),
// then the end with "error" when error is not empty.
std::string info_json_head(const std::string& name, const Picture& p, bool header_read);
std::string info_json_block(size_t index, const PictureBlock& b);
std::string info_json_tail(bool header_read, const std::string& error);
