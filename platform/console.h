// Console text: the program keeps its texts as Shift_JIS bytes; on their way
// to a terminal they are converted to the locale's character set when that is
// UTF-8, and go out unchanged otherwise.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes Shift_JIS text (NUL-terminated) to the stream in the console's encoding.
void console_write(FILE* stream, const char* sjis);

// Sets the locale from the environment (LC_ALL, LC_CTYPE, LANG). When the
// locale named there is not installed, text still counts as UTF-8 for the
// console if its name gives a UTF-8 codeset.
void console_use_environment();

// True when the console's character set is UTF-8: the locale in force says
// so, or console_use_environment found a UTF-8 locale named but missing.
bool console_is_utf8();
