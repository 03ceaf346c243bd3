/*
 * Turns a picture's header and blocks into a listing, printed as text or returned as pieces of
 * JSON. Either form starts with a head and goes on with one piece per block; the JSON also needs
 * the tail, which closes what the head left open, so the order of calls matters and head and tail
 * must get the same header_read. Header texts are converted from Shift_JIS to UTF-8 first, then
 * made fit for display by printable or for JSON by json_string. Nothing is kept between calls.
 */
#include "tools/info.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/sjis.h"
#include "tools/report.h"

std::string tag_display(const std::array<char, 4>& tag) {
    std::string out;
    for (const char c : tag) {
        // Where char is signed, byte 0x83 would be negative and print as FFFFFF83; the cast keeps
        // it at two hex digits.
        const auto b = static_cast<unsigned char>(c);
        // Space is escaped too, so blanks at the end of a tag stay visible: 'A', 'B', space and
        // zero give AB\x20\x00.
        if (b >= 0x21 && b < 0x7F) {
            out += c;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        }
    }
    return out;
}

namespace {

std::string printable(const std::string& utf8, bool keep_newlines) {
    return shown(utf8, keep_newlines);
}

// A JSON string of any bytes: control characters escaped, and bytes that
// form no UTF-8 character (a file name may hold any) as U+FFFD, so that the
// document stays valid.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto b = static_cast<unsigned char>(c);
        const size_t n = utf8_char_length(std::string_view(text).substr(i));
        // Only this one byte is replaced and the scan resumes at the next, so each stray byte
        // gives its own replacement character.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Longer characters are copied unescaped, which JSON allows in a string. Only single bytes
        // reach the switch below.
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", b);
                    out += esc;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// Takes the time as unsigned seconds since 1970: 1600000000 gives 2020-09-13T12:26:40Z with iso,
// 2020-09-13 12:26:40 UTC without. If gmtime_r cannot convert it, the bare number is returned.
std::string utc_time(uint32_t t, bool iso) {
    const time_t tt = time_t(t);
    struct tm tm {};
    if (!gmtime_r(&tt, &tm)) return std::to_string(t);
    char buf[40];
    std::strftime(buf, sizeof buf, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

// The comment as text: CR LF line ends become LF.
std::string comment_text(const std::string& sjis) {
    std::string lf;
    for (size_t i = 0; i < sjis.size(); ++i) {
        // A CR with no LF after it is kept. Working on the Shift_JIS bytes is sound because the
        // second byte of a double-byte character is 0x40 or above, so it cannot be mistaken for CR
        // or LF.
        if (sjis[i] == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n') continue;
        lf += sjis[i];
    }
    return sjis_to_utf8(lf, SjisBadBytes::replace);
}

std::string colour_text(int depth, uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, depth == 15 ? "0x%04X" : "0x%06X", v);
    return buf;
}

// The width must match the header's array, because the pointer carries no size of its own.
std::string field(const char* f, size_t width) {
    return sjis_to_utf8(header_text(f, width), SjisBadBytes::replace);
}

}  // namespace

void print_info_text_head(const std::string& name, const Picture& p) {
    std::printf("%s:\n", shown(name).c_str());
    const Pic2Header& h = p.header;
    std::printf("  author:       %s\n", printable(field(h.author, 18), false).c_str());
    std::printf("  file name:    %s\n", printable(field(h.file_name, 8), false).c_str());
    std::printf("  text line:    %s\n", printable(field(h.text_line, 30), false).c_str());
    std::printf("  saver:        %s\n", printable(field(h.saver, 30), false).c_str());
    std::printf("  time:         %s\n", utc_time(h.time, false).c_str());
    std::printf("  depth:        %d\n", h.depth);
    std::printf("  size:         %d x %d\n", h.width, h.height);
    std::printf("  flags:        0x%04X%s\n", h.flags, (h.flags & 1) ? " (palette)" : "");
    std::printf("  user word:    %u (0x%04X)\n", h.user_word, h.user_word);
    std::printf("  aux:          %d, %d\n", h.aux1, h.aux2);
    std::printf("  data offset:  %u\n", h.data_offset);
    std::printf("  prefix:       %s\n", p.prefixed ? "128 bytes" : "none");
    // Bit 0 of the flags decides whether there is a palette. When more entries are stated than
    // were read, both numbers are shown, as in "300 entries (the first 256 read)". The temporary
    // string behind c_str() lives until printf returns.
    if (h.flags & 1)
        std::printf("  palette:      %d entries%s, bits %d\n", p.palette_stated,
                    p.palette_stated > p.palette_count
                        ? (" (the first " + std::to_string(p.palette_count) + " read)").c_str()
                        : "",
                    p.palette_bits);
    else
        std::printf("  palette:      none\n");
    if (!p.has_comment) {
        std::printf("  comment:      none\n");
    } else {
        std::printf("  comment:\n");
        std::string text = printable(comment_text(p.comment), true);
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            // Blank lines inside the comment are printed, but not the empty piece after a final
            // line end: "a\n\nb\n" gives a, a blank line and b, and the last pass, with start at
            // the end of the text, prints nothing.
            if (end > start || end < text.size())
                std::printf("    %s\n", text.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    std::printf("  blocks:       %zu\n", p.block_count);
    if (p.block_count == 0) return;
    std::printf("    %-3s %-6s %-13s %-13s %10s  %s\n", "#", "tag", "position", "pixels", "bytes",
                "transparent");
}

void print_info_text_block(size_t i, const PictureBlock& b, int depth) {
    // For an unknown tag only the tag and the byte count are shown, with dashes for position and
    // pixels. Rows are numbered from 1 while i counts from 0.
    if (!b.known) {
        std::printf("    %-3zu %-6s %-13s %-13s %10u  %s\n", i + 1, tag_display(b.tag).c_str(), "-",
                    "-", b.size, "(unknown tag)");
        return;
    }
    const std::string pos = std::to_string(b.x) + ", " + std::to_string(b.y);
    const std::string px = std::to_string(b.width) + " x " + std::to_string(b.height);
    const std::string tr = b.has_transparent() ? colour_text(depth, b.transparent) : "none";
    std::printf("    %-3zu %-6s %-13s %-13s %10u  %s\n", i + 1, tag_display(b.tag).c_str(),
                pos.c_str(), px.c_str(), b.size, tr.c_str());
}

std::string info_json_head(const std::string& name, const Picture& p, bool header_read) {
    std::string j = "{\"file\": " + json_string(name);
    // The object stops after the file name here, with no blocks array opened, so no block pieces
    // may follow.
    if (!header_read) return j;
    // Each member brings its own leading comma, which works because "file" is already in place.
    // long long holds an unsigned 32-bit value such as 4294967295 without turning it negative.
    const auto num = [&](const char* key, long long v) {
        j += std::string(", \"") + key + "\": " + std::to_string(v);
    };
    const auto str = [&](const char* key, const std::string& v) {
        j += std::string(", \"") + key + "\": " + json_string(v);
    };
    const Pic2Header& h = p.header;
    j += std::string(", \"prefixed\": ") + (p.prefixed ? "true" : "false");
    str("author", field(h.author, 18));
    str("file_name", field(h.file_name, 8));
    str("text_line", field(h.text_line, 30));
    str("saver", field(h.saver, 30));
    num("time", h.time);
    str("time_utc", utc_time(h.time, true));
    num("depth", h.depth);
    num("width", h.width);
    num("height", h.height);
    num("flags", h.flags);
    num("user_word", h.user_word);
    num("aux1", h.aux1);
    num("aux2", h.aux2);
    num("data_offset", h.data_offset);
    // This is the stated number; the entries array below lists what p.palette holds, so the two
    // can differ.
    num("palette_size", (h.flags & 1) ? p.palette_stated : 0);
    if (h.flags & 1) {
        j += ", \"palette\": {\"bits\": " + std::to_string(p.palette_bits) + ", \"entries\": [";
        for (size_t i = 0; i < p.palette.size(); ++i) {
            const auto& e = p.palette[i];
            j += (i ? ", [" : "[") + std::to_string(e[0]) + ", " + std::to_string(e[1]) + ", " +
                 std::to_string(e[2]) + "]";
        }
        j += "]}";
    } else {
        j += ", \"palette\": null";
    }
    // null tells a missing comment from an empty one, which gives "".
    if (p.has_comment)
        str("comment", comment_text(p.comment));
    else
        j += ", \"comment\": null";
    return j + ", \"blocks\": [";
}

std::string info_json_block(size_t i, const PictureBlock& b) {
    // The comma depends on i alone, so the first block written must have index 0. With i = 1 the
    // piece starts with ", {" and states index 2.
    std::string j = i ? ", {" : "{";
    j += "\"index\": " + std::to_string(i + 1);
    j += ", \"tag\": " + json_string(tag_display(b.tag));
    j += std::string(", \"known\": ") + (b.known ? "true" : "false");
    j += ", \"offset\": " + std::to_string(b.offset);
    j += ", \"bytes\": " + std::to_string(b.size);
    // Unknown blocks lack these keys altogether, while a known block without a transparent colour
    // has null. The colour is a decimal number here, not hex as in the text listing.
    if (b.known) {
        j += ", \"x\": " + std::to_string(b.x) + ", \"y\": " + std::to_string(b.y);
        j +=
            ", \"width\": " + std::to_string(b.width) + ", \"height\": " + std::to_string(b.height);
        j += ", \"transparent\": " +
             (b.has_transparent() ? std::to_string(b.transparent) : std::string("null"));
    }
    return j + "}";
}

// With a header and no error this gives "]}". The error comes after the array is closed, so the
// document stays valid when reading fails after some blocks were already written.
std::string info_json_tail(bool header_read, const std::string& error) {
    std::string j = header_read ? "]" : "";
    if (!error.empty()) j += ", \"error\": " + json_string(error);
    return j + "}";
}
