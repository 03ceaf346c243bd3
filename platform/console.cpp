#include "platform/console.h"

#include <langinfo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/sjis.h"

namespace {

// Set by console_use_environment when the variables name a UTF-8 locale that
// this machine does not have.
bool g_named_utf8 = false;

// "en_US.UTF-8", "ja_JP.utf8", "C.UTF-8@euro": the codeset after the dot.
bool names_utf8(const char* locale) {
    const char* dot = std::strchr(locale, '.');
    if (!dot) return false;
    std::string codeset;
    for (const char* p = dot + 1; *p && *p != '@'; ++p)
        if (*p != '-' && *p != '_') codeset += char(*p | 0x20);
    return codeset == "utf8";
}

}  // namespace

void console_use_environment() {
    g_named_utf8 = false;
    if (std::setlocale(LC_ALL, "")) return;
    // Not installed here: the user still reads UTF-8 when the variable that
    // decides the character set (the first one set of these) says so.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            g_named_utf8 = names_utf8(value);
            return;
        }
    }
}

// Decided at every call rather than once: a library user may set the locale
// at any time, and glimcon_main sets it only when it starts.
bool console_is_utf8() {
    if (g_named_utf8) return true;
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

void console_write(FILE* stream, const char* sjis) {
    const size_t length = std::strlen(sjis);
    if (console_is_utf8()) {
        // A byte that is not Shift_JIS goes out as it is.
        const std::string utf8 = sjis_to_utf8({sjis, length}, SjisBadBytes::keep);
        std::fwrite(utf8.data(), 1, utf8.size(), stream);
        return;
    }
    std::fwrite(sjis, 1, length, stream);
}
