// What pic2tool info shows of a file: the text for people and the JSON.
#pragma once

#include <array>
#include <string>

#include "tools/picture.h"

// A block tag as text, bytes outside printable ASCII as \xNN escapes.
std::string tag_display(const std::array<char, 4>& tag);

// The text listing of a file; nothing after its name unless header_read.
void print_info_text(const std::string& name, const Picture& p, bool header_read);

// The JSON object of a file; error, when not empty, is added as "error".
std::string info_json(const std::string& name, const Picture& p, bool header_read,
                      const std::string& error);
