// Text in other character sets through iconv, for checking what the
// programs write in Shift_JIS.
#pragma once

#include <string>

// text from the set `from` to the set `to` (iconv names); a failed
// conversion fails the test that asked for it.
std::string convert_charset(const std::string& text, const char* to, const char* from);

// UTF-8 to Shift_JIS as code page 932 has it, the form of PIC2 header texts.
inline std::string to_sjis(const std::string& utf8) {
    return convert_charset(utf8, "CP932", "UTF-8");
}
