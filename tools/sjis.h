// Shift_JIS text from PIC2 headers and comments, made readable on a UTF-8
// terminal and in JSON.
#pragma once

#include <string>
#include <string_view>

// Converts Shift_JIS (Windows code page 932, a superset) to UTF-8. Bytes that
// do not form a character become U+FFFD, so the result is always valid UTF-8.
std::string sjis_to_utf8(std::string_view sjis);

// Converts UTF-8 text to Shift_JIS (CP932) for storing in a PIC2 header.
// False when the text is not valid UTF-8 or holds a character Shift_JIS has
// no code for.
bool utf8_to_sjis(std::string_view utf8, std::string& sjis);

// The longest prefix of Shift_JIS text that fits in `width` bytes without
// splitting a two-byte character.
std::string sjis_fit(std::string_view sjis, size_t width);
