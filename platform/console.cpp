#include "platform/console.h"

#include <langinfo.h>

#include <cstring>
#include <string>

#include "platform/sjis.h"

namespace {

// Decided at every call rather than once: a library user may set the locale
// at any time, and glimcon_main sets it only when it starts.
bool console_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

}  // namespace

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
