// Shift_JIS text, as the program and PIC2 headers keep it, to and from the
// UTF-8 of a modern terminal, JSON or command line. Shift_JIS here is the
// Windows code page 932, a superset, in which ASCII stays ASCII (plain
// Shift_JIS would turn a backslash into a yen sign).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What becomes of a byte that does not form a Shift_JIS character.
enum class SjisBadBytes {
    keep,     // it goes out as it is: console text shows the bytes it has
    replace,  // it becomes U+FFFD, so the result is always valid UTF-8
};

// Converts Shift_JIS to UTF-8. Where the host has no converter, ASCII
// passes and every other byte is treated as a bad one.
std::string sjis_to_utf8(std::string_view sjis, SjisBadBytes bad);

// Converts UTF-8 text to Shift_JIS for storing in a PIC2 header. False when
// the text is not valid UTF-8 or holds a character Shift_JIS has no code for.
bool utf8_to_sjis(std::string_view utf8, std::string& sjis);

// The same for text that has to be stored whatever it holds: a character
// Shift_JIS has no code for becomes '?'. False (and sjis empty) only when the
// text is not valid UTF-8.
bool utf8_to_sjis_replacing(std::string_view utf8, std::string& sjis);

// The longest prefix of Shift_JIS text that fits in `width` bytes without
// splitting a two-byte character.
std::string sjis_fit(std::string_view sjis, size_t width);

// The length of the well-formed UTF-8 character at the start of s (shortest
// form, no surrogates, at most U+10FFFF), or 0 when the bytes there form none.
size_t utf8_char_length(std::string_view s);
