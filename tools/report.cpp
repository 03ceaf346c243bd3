/*
 * Writes pic2tool's messages to standard error and keeps the exit status in one global. Both fail
 * and note pass the file name through shown, but not the message text, so a caller quoting foreign
 * text in it must escape that itself.
 */
#include "tools/report.h"

#include <cstdint>
#include <cstdio>

#include "platform/sjis.h"

namespace {

int g_status = 0;

void escape(std::string& out, unsigned char b) {
    // Four characters and the NUL are needed.
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\x%02X", b);
    out += esc;
}

}  // namespace

void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, shown(file).c_str(), what.c_str());
    g_status = 1;
}

void note(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, shown(file).c_str(), what.c_str());
}

void mark_failed() {
    g_status = 1;
}

int run_status() {
    return g_status;
}

void reset_run_status() {
    g_status = 0;
}

std::string shown(const std::string& text, bool keep_newlines) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        const size_t n = utf8_char_length(std::string_view(text).substr(i));
        if (n == 0) {
            // Only one byte is skipped, so a valid character right after a bad byte is still
            // recognised.
            escape(out, b);
            ++i;
        } else if (n == 1 && (b < 0x20 || b == 0x7F) &&
                   !(keep_newlines && (b == '\n' || b == '\t'))) {
            escape(out, b);
            ++i;
        } else if (n == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080 to U+009F: C1 controls, CSI among them.
            escape(out, b);
            // Both bytes are escaped: U+009B, stored as C2 9B, comes out as \xC2\x9B.
            escape(out, static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}
