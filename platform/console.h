// Console text: the program keeps its texts as Shift_JIS bytes; on their way
// to a terminal they are converted to the locale's character set when that is
// UTF-8, and go out unchanged otherwise.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes Shift_JIS text (NUL-terminated) to the stream in the console's encoding.
void console_write(FILE* stream, const char* sjis);
