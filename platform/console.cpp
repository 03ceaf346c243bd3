#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Decided at every call rather than once: a library user may set the locale
// at any time, and glimcon_main sets it only when it starts.
bool console_is_utf8() {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// The texts are Shift_JIS as the Windows code page has it: ASCII stays ASCII
// (plain SHIFT_JIS would turn a backslash into a yen sign).
bool to_utf8(const char* sjis, size_t length, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.assign(length * 3 + 4, '\0');
    char* in = const_cast<char*>(sjis);
    size_t in_left = length;
    char* dst = out.data();
    size_t out_left = out.size();
    bool ok = true;
    while (in_left > 0) {
        if (iconv(cd, &in, &in_left, &dst, &out_left) != size_t(-1)) continue;
        if (errno != EILSEQ && errno != EINVAL) {
            ok = false;
            break;
        }
        // A byte that is not Shift_JIS goes out as it is.
        if (out_left == 0) {
            ok = false;
            break;
        }
        *dst++ = *in++;
        --out_left;
        --in_left;
    }
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return ok;
}

}  // namespace

void console_write(FILE* stream, const char* sjis) {
    const size_t length = std::strlen(sjis);
    if (console_is_utf8()) {
        std::string utf8;
        if (to_utf8(sjis, length, utf8)) {
            std::fwrite(utf8.data(), 1, utf8.size(), stream);
            return;
        }
    }
    std::fwrite(sjis, 1, length, stream);
}
