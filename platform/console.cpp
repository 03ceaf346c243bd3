#include "platform/console.h"

// Placeholder until the locale-aware conversion lands: bytes go out unchanged.
void console_write(FILE* stream, const char* sjis) { std::fputs(sjis, stream); }
