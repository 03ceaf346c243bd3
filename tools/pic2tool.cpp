// pic2tool: PIC2 files in and out on a modern machine, through the PIC2
// library's public operations.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/files.h"
#include "tools/image_io.h"
#include "tools/picture.h"
#include "tools/pixels.h"
#include "tools/sjis.h"

#ifndef PIC2TOOL_VERSION
#define PIC2TOOL_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kProgram = "pic2tool";
constexpr const char* kSaver = "pic2tool " PIC2TOOL_VERSION;

const char kUsage[] =
    "Usage: pic2tool COMMAND [OPTION]... FILE...\n"
    "Read, write and check PIC2 image files.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...        show the header, palette, comment and blocks\n"
    "  decode FILE -o OUT           compose all blocks into a PNG or PPM picture\n"
    "      --format png|ppm           output format (default: from OUT's extension)\n"
    "      --full-range               expand 5-bit samples to 0..255 (31 gives 255)\n"
    "                                 instead of shifting them (31 gives 248)\n"
    "  encode IN -o OUT             make a PIC2 file of one block from a PNG or PPM\n"
    "      --codec TAG                P2SS (default), P2SF, P2BM or P2BI\n"
    "      --depth 15|24              pixel depth (default 24)\n"
    "      --author TEXT              author (18 bytes in Shift_JIS; default $PIC2_USER)\n"
    "      --text-line TEXT           free text line (30 bytes)\n"
    "      --comment TEXT             comment\n"
    "  recode FILE -o OUT --codec TAG\n"
    "                               re-encode every block losslessly with another codec\n"
    "  append FILE IN --at X,Y      add IN as a block at X,Y through the library's append\n"
    "      --codec TAG                codec of the new block (default P2SS)\n"
    "      --author TEXT, --saver TEXT, --user-word N\n"
    "                                 replace these header fields (default: kept)\n"
    "  verify FILE...               decode every block; one line per file\n"
    "\n"
    "  -h, --help                   show this help and exit\n"
    "      --version                show the version and exit\n"
    "\n"
    "'-' stands for standard input or output. Outputs are written under a\n"
    "temporary name and appear only when complete. Text fields are stored in\n"
    "Shift_JIS and shown in UTF-8; info --json gives one object for one file\n"
    "and an array for several.\n"
    "\n"
    "Exit status: 0 on success, 1 when any file failed, 2 on a usage error.\n";

// --- Messages ---

int g_status = 0;

void fail(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), what.c_str());
    g_status = 1;
}

void note(const std::string& file, const std::string& what) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, file.c_str(), what.c_str());
}

struct UsageError {
    std::string what;
};

[[noreturn]] void usage_error(const std::string& what) {
    throw UsageError{what};
}

// --- Command lines ---

struct OptionSpec {
    const char* name;  // long name without "--"
    char short_name;   // 0: none
    bool takes_value;
};

struct Args {
    std::vector<std::string> files;
    std::map<std::string, std::string> values;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::optional<std::string> get(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

// GNU style: options anywhere, "--name=value", "--name value", "-o value",
// "-ovalue", "--" ends the options, "-" alone is a file.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
    Args args;
    bool options_done = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (options_done || a == "-" || a.empty() || a[0] != '-') {
            args.files.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const OptionSpec* opt = nullptr;
        std::optional<std::string> inline_value;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            const size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inline_value = name.substr(eq + 1);
                name.resize(eq);
            }
            for (const OptionSpec& s : specs)
                if (name == s.name) opt = &s;
            if (!opt) usage_error("unrecognized option '--" + name + "'");
        } else {
            for (const OptionSpec& s : specs)
                if (s.short_name == a[1]) opt = &s;
            if (!opt) usage_error(std::string("invalid option -- '") + a[1] + "'");
            if (a.size() > 2) {
                if (!opt->takes_value) usage_error("invalid option '" + a + "'");
                inline_value = a.substr(2);
            }
        }
        if (!opt->takes_value) {
            if (inline_value)
                usage_error(std::string("option '--") + opt->name + "' doesn't allow an argument");
            args.values[opt->name] = "";
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argv.size())
                usage_error(std::string("option '--") + opt->name + "' requires an argument");
            inline_value = argv[++i];
        }
        args.values[opt->name] = *inline_value;
    }
    return args;
}

std::string codec_arg(const Args& args, const char* fallback) {
    std::string tag = args.get("codec").value_or(fallback);
    for (char& c : tag) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (!tag_is_known(tag))
        usage_error("unknown codec '" + args.get("codec").value_or("") +
                    "' (P2SS, P2SF, P2BM or P2BI)");
    return tag;
}

bool parse_int(const std::string& s, long min, long max, long& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    out = v;
    return true;
}

// A header text from the command line: UTF-8 in, Shift_JIS cut to the field.
std::string header_arg(const Args& args, const char* name, size_t width) {
    const std::string text = *args.get(name);
    std::string sjis;
    if (!utf8_to_sjis(text, sjis))
        usage_error(std::string("--") + name + ": the text cannot be written in Shift_JIS");
    if (width == 0) return sjis;
    std::string fitted = sjis_fit(sjis, width);
    if (fitted.size() != sjis.size())
        note(std::string("--") + name, "cut to " + std::to_string(width) + " bytes");
    return fitted;
}

// --- Text for people and for JSON ---

// Control characters would move the cursor; they are shown as escapes.
std::string printable(const std::string& utf8, bool keep_newlines) {
    std::string out;
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && !(keep_newlines && (c == '\n' || c == '\t'))) || b == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", b);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

std::string tag_display(const std::array<char, 4>& tag) {
    std::string out;
    for (const char c : tag) {
        const auto b = static_cast<unsigned char>(c);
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

std::string json_string(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto b = static_cast<unsigned char>(c);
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
        if (sjis[i] == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n') continue;
        lf += sjis[i];
    }
    return sjis_to_utf8(lf);
}

std::string colour_text(int depth, uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, depth == 15 ? "0x%04X" : "0x%06X", v);
    return buf;
}

std::string field(const char* f, size_t width) {
    return sjis_to_utf8(header_text(f, width));
}

void print_info_text(const std::string& name, const Picture& p, bool header_read) {
    std::printf("%s:\n", name.c_str());
    if (!header_read) return;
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
    if (h.flags & 1)
        std::printf("  palette:      %d entries, bits %d\n", p.palette_count, p.palette_bits);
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
            if (end > start || end < text.size())
                std::printf("    %s\n", text.substr(start, end - start).c_str());
            start = end + 1;
        }
    }
    std::printf("  blocks:       %zu\n", p.blocks.size());
    if (p.blocks.empty()) return;
    std::printf("    %-3s %-6s %-13s %-13s %10s  %s\n", "#", "tag", "position", "pixels", "bytes",
                "transparent");
    for (size_t i = 0; i < p.blocks.size(); ++i) {
        const PictureBlock& b = p.blocks[i];
        if (!b.known) {
            std::printf("    %-3zu %-6s %-13s %-13s %10u  %s\n", i + 1, tag_display(b.tag).c_str(),
                        "-", "-", b.size, "(unknown tag)");
            continue;
        }
        const std::string pos = std::to_string(b.x) + ", " + std::to_string(b.y);
        const std::string px = std::to_string(b.width) + " x " + std::to_string(b.height);
        const std::string tr = b.has_transparent() ? colour_text(h.depth, b.transparent) : "none";
        std::printf("    %-3zu %-6s %-13s %-13s %10u  %s\n", i + 1, tag_display(b.tag).c_str(),
                    pos.c_str(), px.c_str(), b.size, tr.c_str());
    }
}

std::string info_json(const std::string& name, const Picture& p, bool header_read,
                      const std::string& error) {
    std::string j = "{\"file\": " + json_string(name);
    const auto num = [&](const char* key, long long v) {
        j += std::string(", \"") + key + "\": " + std::to_string(v);
    };
    const auto str = [&](const char* key, const std::string& v) {
        j += std::string(", \"") + key + "\": " + json_string(v);
    };
    if (header_read) {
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
        num("palette_size", (h.flags & 1) ? p.palette_count : 0);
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
        if (p.has_comment)
            str("comment", comment_text(p.comment));
        else
            j += ", \"comment\": null";
        j += ", \"blocks\": [";
        for (size_t i = 0; i < p.blocks.size(); ++i) {
            const PictureBlock& b = p.blocks[i];
            j += i ? ", {" : "{";
            j += "\"index\": " + std::to_string(i + 1);
            j += ", \"tag\": " + json_string(tag_display(b.tag));
            j += std::string(", \"known\": ") + (b.known ? "true" : "false");
            j += ", \"offset\": " + std::to_string(b.offset);
            j += ", \"bytes\": " + std::to_string(b.size);
            if (b.known) {
                j += ", \"x\": " + std::to_string(b.x) + ", \"y\": " + std::to_string(b.y);
                j += ", \"width\": " + std::to_string(b.width) +
                     ", \"height\": " + std::to_string(b.height);
                j += ", \"transparent\": " +
                     (b.has_transparent() ? std::to_string(b.transparent) : std::string("null"));
            }
            j += "}";
        }
        j += "]";
    }
    if (!error.empty()) str("error", error);
    return j + "}";
}

// --- Commands ---

int cmd_info(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"json", 0, false}});
    if (args.files.empty()) usage_error("info: no file given");
    const bool json = args.has("json");
    std::vector<std::string> objects;
    for (size_t i = 0; i < args.files.size(); ++i) {
        const std::string& name = args.files[i];
        InputFile in;
        std::string error;
        Picture pic;
        LoadError err;
        bool header_read = false;
        if (!in.open(name, error)) {
            fail(name, error);
        } else if (!picture_load(in.path(), false, pic, err)) {
            header_read = err.block > 0;
            error = err.what;
            fail(name, err.what);
        } else {
            header_read = true;
        }
        if (json) {
            objects.push_back(info_json(name, pic, header_read, error));
        } else if (header_read) {
            if (i > 0) std::printf("\n");
            print_info_text(name, pic, true);
        }
    }
    if (json) {
        if (objects.size() == 1) {
            std::printf("%s\n", objects[0].c_str());
        } else {
            std::printf("[\n");
            for (size_t i = 0; i < objects.size(); ++i)
                std::printf("  %s%s\n", objects[i].c_str(), i + 1 < objects.size() ? "," : "");
            std::printf("]\n");
        }
    }
    return g_status;
}

// Composes the blocks onto the canvas: later blocks over earlier ones, a
// block's transparent colour and uncovered places left transparent.
bool compose(const std::string& name, const Picture& pic, bool full_range, Image& img) {
    const int depth = pic.header.depth;
    int64_t w = pic.header.width, h = pic.header.height;
    if (w <= 0 || h <= 0) {
        // No size in the header (never closed, or written without one): the
        // blocks' extent.
        int64_t ew = 0, eh = 0;
        for (const PictureBlock& b : pic.blocks) {
            if (!b.known) continue;
            ew = std::max<int64_t>(ew, std::max<int64_t>(b.x, 0) + b.width);
            eh = std::max<int64_t>(eh, std::max<int64_t>(b.y, 0) + b.height);
        }
        if (w <= 0) w = ew;
        if (h <= 0) h = eh;
    }
    if (uint64_t(w) * uint64_t(h) > kMaxPixels) {
        fail(name, "the picture (" + std::to_string(w) + " x " + std::to_string(h) +
                       ") is larger than this tool handles");
        return false;
    }
    img.width = uint32_t(w);
    img.height = uint32_t(h);
    img.rgba.assign(size_t(w * h * 4), 0);
    const uint32_t mask = colour_mask(depth);
    for (size_t i = 0; i < pic.blocks.size(); ++i) {
        const PictureBlock& b = pic.blocks[i];
        if (!b.known) {
            note(name, "block " + std::to_string(i + 1) + ": unknown tag '" + tag_display(b.tag) +
                           "' skipped");
            continue;
        }
        const bool keyed = b.has_transparent();
        const uint32_t key = b.transparent & mask;
        for (int32_t by = 0; by < b.height; ++by) {
            const int64_t cy = int64_t(b.y) + by;
            if (cy < 0 || cy >= h) continue;
            const uint32_t* src = b.pixels.data() + size_t(by) * size_t(b.width);
            for (int32_t bx = 0; bx < b.width; ++bx) {
                const int64_t cx = int64_t(b.x) + bx;
                if (cx < 0 || cx >= w) continue;
                if (keyed && (src[bx] & mask) == key) continue;
                const auto rgb = pixel_to_rgb(depth, src[bx], full_range);
                uint8_t* d = img.rgba.data() + size_t(cy * w + cx) * 4;
                d[0] = rgb[0];
                d[1] = rgb[1];
                d[2] = rgb[2];
                d[3] = 255;
            }
        }
    }
    return true;
}

std::optional<ImageFormat> format_of(const std::string& s) {
    std::string e = s;
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (e == "png") return ImageFormat::png;
    if (e == "ppm") return ImageFormat::ppm;
    return std::nullopt;
}

// Writes a picture through a temporary file.
bool write_image(const std::string& out_name, ImageFormat format, const Image& img) {
    OutputFile out;
    std::string error;
    if (!out.open(out_name, base_of(out_name), error)) {
        fail(out_name, error);
        return false;
    }
    FILE* f = std::fopen(out.path().c_str(), "wb");
    if (!f) {
        fail(out_name, std::string("cannot create: ") + std::strerror(errno));
        return false;
    }
    bool ok = image_write(f, format, img, error);
    if (std::fflush(f) != 0 && ok) {
        error = std::string("cannot write: ") + std::strerror(errno);
        ok = false;
    }
    if (std::fclose(f) != 0 && ok) {
        error = std::string("cannot write: ") + std::strerror(errno);
        ok = false;
    }
    if (ok) ok = out.commit(error);
    if (!ok) fail(out_name, error);
    return ok;
}

// Opens a named input ("-" for standard input) and decodes all its blocks;
// false after the failure has been reported.
bool load_input(const std::string& name, InputFile& in, Picture& pic) {
    std::string error;
    if (!in.open(name, error)) {
        fail(name, error);
        return false;
    }
    LoadError err;
    if (!picture_load(in.path(), true, pic, err)) {
        fail(name, err.what);
        return false;
    }
    return true;
}

int cmd_decode(const std::vector<std::string>& argv) {
    const Args args =
        parse_args(argv, {{"output", 'o', true}, {"format", 0, true}, {"full-range", 0, false}});
    if (args.files.size() != 1) usage_error("decode: give exactly one PIC2 file");
    const auto out_name = args.get("output");
    if (!out_name) usage_error("decode: no output given (-o OUT.png or OUT.ppm)");
    std::optional<ImageFormat> format;
    if (const auto f = args.get("format")) {
        format = format_of(*f);
        if (!format) usage_error("unknown format '" + *f + "' (png or ppm)");
    } else {
        const size_t dot = out_name->find_last_of('.');
        const size_t slash = out_name->find_last_of('/');
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            format = format_of(out_name->substr(dot + 1));
        if (!format)
            usage_error("decode: cannot tell the format of '" + *out_name +
                        "'; name it .png or .ppm or give --format");
    }
    const std::string& name = args.files[0];
    InputFile in;
    Picture pic;
    if (!load_input(name, in, pic)) return g_status;
    if (pic.header.depth != 15 && pic.header.depth != 24) {
        fail(name, "pixels of depth " + std::to_string(pic.header.depth) + " cannot be decoded");
        return g_status;
    }
    Image img;
    if (!compose(name, pic, args.has("full-range"), img)) return g_status;
    write_image(*out_name, *format, img);
    return g_status;
}

// Turns RGBA into block pixels. Pixels of alpha 0 take a colour value that
// no other pixel has, which becomes the block's transparent colour.
std::vector<uint32_t> image_pixels(const std::string& name, const Image& img, int depth,
                                   int32_t& transparent) {
    const size_t n = size_t(img.width) * img.height;
    std::vector<uint32_t> px(n);
    size_t clear = 0, partial = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* s = img.rgba.data() + i * 4;
        px[i] = rgb_to_pixel(depth, s[0], s[1], s[2]);
        if (s[3] == 0)
            ++clear;
        else if (s[3] != 255)
            ++partial;
    }
    transparent = -1;
    if (partial > 0)
        note(name, std::to_string(partial) + " partly transparent pixels stored opaque");
    if (clear == 0) return px;
    const uint32_t values = depth == 15 ? 1u << 15 : 1u << 24;
    std::vector<uint64_t> used((values + 63) / 64, 0);
    for (size_t i = 0; i < n; ++i) {
        if (img.rgba[i * 4 + 3] == 0) continue;
        const uint32_t code = depth == 15 ? px[i] >> 1 : px[i];
        used[code / 64] |= uint64_t(1) << (code % 64);
    }
    for (uint32_t code = 0; code < values; ++code) {
        if (used[code / 64] & (uint64_t(1) << (code % 64))) continue;
        const uint32_t key = depth == 15 ? code << 1 : code;
        for (size_t i = 0; i < n; ++i)
            if (img.rgba[i * 4 + 3] == 0) px[i] = key;
        transparent = int32_t(key);
        return px;
    }
    note(name,
         "every colour value is in use, so there is none left for transparency: alpha "
         "was dropped");
    return px;
}

// Reads back a file just written and compares it with what was meant.
bool check_written(const std::string& path, const std::vector<BlockOut>& blocks, int depth,
                   size_t first_block, std::string& error) {
    Picture back;
    LoadError err;
    if (!picture_load(path, true, back, err)) {
        error = "the file written does not read back: " + err.what;
        return false;
    }
    if (back.header.depth != depth || back.blocks.size() != first_block + blocks.size()) {
        error = "the file written does not read back as written";
        return false;
    }
    const uint32_t mask = colour_mask(depth);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const PictureBlock& b = back.blocks[first_block + i];
        const BlockOut& o = blocks[i];
        bool same = b.known && b.width == o.width && b.height == o.height && b.x == o.x &&
                    b.y == o.y && b.pixels.size() == o.pixels->size();
        for (size_t k = 0; same && k < b.pixels.size(); ++k)
            same = (b.pixels[k] & mask) == ((*o.pixels)[k] & mask);
        if (!same) {
            error =
                "block " + std::to_string(first_block + i + 1) + " does not read back as written";
            return false;
        }
    }
    return true;
}

// Writes a new PIC2 file through a temporary one and moves it into place.
bool write_pic2(const std::string& out_name, const std::string& base_name, const FileOut& file,
                const std::vector<BlockOut>& blocks) {
    OutputFile out;
    std::string error;
    if (!out.open(out_name, base_name, error) || !picture_write(out.path(), file, blocks, error) ||
        !check_written(out.path(), blocks, file.depth, 0, error) || !out.commit(error)) {
        fail(out_name, error);
        return false;
    }
    return true;
}

// $PIC2_USER as the converter takes it, but a name in UTF-8 (as a modern
// shell has it) is stored in Shift_JIS like the rest of the header.
std::string default_author() {
    const char* user = std::getenv("PIC2_USER");
    if (!user) return std::string();
    std::string sjis;
    return sjis_fit(utf8_to_sjis(user, sjis) ? sjis : std::string(user), 18);
}

ImageLimits block_limits() {
    return {uint32_t(kMaxBlockSide), uint32_t(kMaxBlockSide), kMaxPixels};
}

void print_notes(const std::string& name, const std::vector<std::string>& notes) {
    for (const std::string& n : notes) note(name, n);
}

int cmd_encode(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"output", 'o', true},
                                        {"codec", 0, true},
                                        {"depth", 0, true},
                                        {"author", 0, true},
                                        {"comment", 0, true},
                                        {"text-line", 0, true}});
    if (args.files.size() != 1) usage_error("encode: give exactly one PNG or PPM file");
    const auto out_name = args.get("output");
    if (!out_name) usage_error("encode: no output given (-o OUT.p2)");
    const std::string tag = codec_arg(args, "P2SS");
    long depth = 24;
    if (const auto d = args.get("depth");
        d && (!parse_int(*d, 15, 24, depth) || (depth != 15 && depth != 24)))
        usage_error("--depth must be 15 or 24");
    FileOut file;
    file.saver = kSaver;
    file.depth = int16_t(depth);
    file.author = args.has("author") ? header_arg(args, "author", 18) : default_author();
    if (args.has("text-line")) file.text_line = header_arg(args, "text-line", 30);
    if (args.has("comment")) {
        file.has_comment = true;
        file.comment = header_arg(args, "comment", 0);
    }

    const std::string& name = args.files[0];
    InputFile in;
    std::string error;
    std::vector<std::string> notes;
    Image img;
    if (!in.open(name, error) || !image_read(in.path(), block_limits(), img, error, notes)) {
        fail(name, error);
        return g_status;
    }
    print_notes(name, notes);
    BlockOut block;
    std::memcpy(block.tag.data(), tag.data(), 4);
    block.width = int16_t(img.width);
    block.height = int16_t(img.height);
    const std::vector<uint32_t> px = image_pixels(name, img, file.depth, block.transparent);
    block.pixels = &px;
    const std::string base =
        *out_name == "-" ? (name == "-" ? "stdin" : base_of(name)) : base_of(*out_name);
    write_pic2(*out_name, base, file, {block});
    return g_status;
}

// The name the library will store for a path whose last component is `name`,
// when it can be given back unchanged.
bool name_is_storable(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\:.") == std::string::npos;
}

int cmd_recode(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"output", 'o', true}, {"codec", 0, true}});
    if (args.files.size() != 1) usage_error("recode: give exactly one PIC2 file");
    const auto out_name = args.get("output");
    if (!out_name) usage_error("recode: no output given (-o OUT.p2)");
    if (!args.has("codec")) usage_error("recode: no codec given (--codec TAG)");
    const std::string tag = codec_arg(args, "");

    const std::string& name = args.files[0];
    InputFile in;
    Picture pic;
    if (!load_input(name, in, pic)) return g_status;
    const Pic2Header& h = pic.header;
    const bool compressed = tag == "P2SS" || tag == "P2SF";
    std::vector<BlockOut> blocks;
    for (size_t i = 0; i < pic.blocks.size(); ++i) {
        const PictureBlock& b = pic.blocks[i];
        const std::string which = "block " + std::to_string(i + 1);
        if (!b.known) {
            fail(name,
                 which + ": unknown tag '" + tag_display(b.tag) + "', which cannot be re-encoded");
            return g_status;
        }
        if (compressed && h.depth == 15) {
            for (const uint32_t v : b.pixels) {
                if (v & 1) {
                    fail(name, which + ": pixel words use bit 0, which " + tag +
                                   " does not store; the recode would not be lossless");
                    return g_status;
                }
            }
        }
        if (b.has_transparent() && b.transparent == 0xFFFFFFFFu) {
            fail(name, which + ": its transparent colour 0xFFFFFFFF cannot be written again");
            return g_status;
        }
        BlockOut o;
        std::memcpy(o.tag.data(), tag.data(), 4);
        o.x = b.x;
        o.y = b.y;
        o.width = b.width;
        o.height = b.height;
        o.transparent = b.has_transparent() ? int32_t(b.transparent) : -1;
        o.pixels = &b.pixels;
        blocks.push_back(o);
    }
    FileOut file;
    file.saver = header_text(h.saver, 30);
    file.depth = h.depth;
    file.width = h.width;
    file.height = h.height;
    file.aux1 = h.aux1;
    file.aux2 = h.aux2;
    file.text_line = header_text(h.text_line, 30);
    file.has_comment = pic.has_comment;
    file.comment = pic.comment;
    file.author = header_text(h.author, 18);
    file.user_word = int16_t(h.user_word);
    if (h.flags & 1) {
        file.palette_count = pic.palette_count;
        file.palette_bits = pic.palette_bits;
        file.palette = pic.palette;
    }
    // The header's file name comes from the path the library creates, so
    // the temporary file is given the old name.
    std::string base = header_text(h.file_name, 8);
    if (!name_is_storable(base)) {
        base = *out_name == "-" ? base_of(name) : base_of(*out_name);
        note(name, "its file name field cannot be kept; the new file names itself");
    }
    write_pic2(*out_name, base, file, blocks);
    return g_status;
}

bool parse_position(const std::string& s, int16_t& x, int16_t& y) {
    const size_t comma = s.find(',');
    long vx = 0, vy = 0;
    if (comma == std::string::npos || !parse_int(s.substr(0, comma), -32768, 32767, vx) ||
        !parse_int(s.substr(comma + 1), -32768, 32767, vy))
        return false;
    x = int16_t(vx);
    y = int16_t(vy);
    return true;
}

bool copy_file(const std::string& from, const std::string& to, std::string& error) {
    FILE* in = std::fopen(from.c_str(), "rb");
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    FILE* out = std::fopen(to.c_str(), "wb");
    if (!out) {
        error = std::strerror(errno);
        std::fclose(in);
        return false;
    }
    char buf[1 << 16];
    bool ok = true;
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        if (std::fwrite(buf, 1, n, out) != n) ok = false;
    if (std::ferror(in)) ok = false;
    if (std::fclose(out) != 0) ok = false;
    std::fclose(in);
    if (!ok) error = std::strerror(errno);
    return ok;
}

int cmd_append(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"at", 0, true},
                                        {"codec", 0, true},
                                        {"author", 0, true},
                                        {"saver", 0, true},
                                        {"user-word", 0, true}});
    if (args.files.size() != 2) usage_error("append: give a PIC2 file and a PNG or PPM file");
    const auto at = args.get("at");
    if (!at) usage_error("append: no position given (--at X,Y)");
    int16_t x = 0, y = 0;
    if (!parse_position(*at, x, y))
        usage_error("--at must be X,Y with X and Y from -32768 to 32767");
    const std::string tag = codec_arg(args, "P2SS");
    long user_word = -1;
    if (const auto u = args.get("user-word"); u && !parse_int(*u, 0, 65535, user_word))
        usage_error("--user-word must be a number from 0 to 65535");
    std::string author, saver;
    if (args.has("author")) author = header_arg(args, "author", 18);
    if (args.has("saver")) saver = header_arg(args, "saver", 30);

    const std::string& name = args.files[0];
    const std::string& image_name = args.files[1];
    if (name == "-") usage_error("append: the PIC2 file is changed in place and cannot be '-'");
    // pic2_append leaves the file unchanged only when it fails before it
    // returns a handle (another depth, a failing block walk, no write
    // access). After that the new block overwrites the terminator in place,
    // and a failing line or close leaves a changed file behind. So
    // everything that can be checked is checked first, and the append works
    // on a copy that replaces the file only when all went well.
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        fail(name, std::strerror(errno));
        return g_status;
    }
    if (!S_ISREG(st.st_mode)) {
        fail(name, "not a regular file");
        return g_status;
    }
    Picture pic;
    LoadError err;
    if (!picture_load(name, false, pic, err)) {
        fail(name, err.what);
        return g_status;
    }
    const int depth = pic.header.depth;
    if (depth != 15 && depth != 24) {
        fail(name, "a block of depth " + std::to_string(depth) + " cannot be made");
        return g_status;
    }
    InputFile in;
    std::string error;
    std::vector<std::string> notes;
    Image img;
    if (!in.open(image_name, error) || !image_read(in.path(), block_limits(), img, error, notes)) {
        fail(image_name, error);
        return g_status;
    }
    print_notes(image_name, notes);
    // The library keeps the image extent in 16 bits.
    if (int32_t(x) + int32_t(img.width) > kMaxBlockSide ||
        int32_t(y) + int32_t(img.height) > kMaxBlockSide) {
        fail(image_name, "at " + *at + " the block would reach beyond 32767");
        return g_status;
    }
    BlockOut block;
    std::memcpy(block.tag.data(), tag.data(), 4);
    block.x = x;
    block.y = y;
    block.width = int16_t(img.width);
    block.height = int16_t(img.height);
    const std::vector<uint32_t> px = image_pixels(image_name, img, depth, block.transparent);
    block.pixels = &px;

    FileOut file;
    file.saver = args.has("saver") ? saver : header_text(pic.header.saver, 30);
    file.depth = int16_t(depth);
    file.aux1 = pic.header.aux1;
    file.aux2 = pic.header.aux2;
    file.author = args.has("author") ? author : header_text(pic.header.author, 18);
    file.user_word = int16_t(user_word >= 0 ? uint16_t(user_word) : pic.header.user_word);

    OutputFile out;
    out.keep_mode_of(name);
    if (!out.open(name, base_of(name), error) || !copy_file(name, out.path(), error) ||
        !picture_append(out.path(), file, block, error) ||
        !check_written(out.path(), {block}, depth, pic.blocks.size(), error) ||
        !out.commit(error)) {
        fail(name, error + "; the file is unchanged");
    }
    return g_status;
}

int cmd_verify(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {});
    if (args.files.empty()) usage_error("verify: no file given");
    for (const std::string& name : args.files) {
        InputFile in;
        std::string error;
        Picture pic;
        LoadError err;
        if (!in.open(name, error)) {
            std::printf("%s: %s\n", name.c_str(), error.c_str());
            g_status = 1;
            continue;
        }
        if (!picture_load(in.path(), true, pic, err)) {
            std::printf("%s: %s\n", name.c_str(), err.what.c_str());
            g_status = 1;
            continue;
        }
        std::string wrong;
        for (size_t i = 0; i < pic.blocks.size() && wrong.empty(); ++i)
            if (!pic.blocks[i].known)
                wrong = "block " + std::to_string(i + 1) + ": unknown tag '" +
                        tag_display(pic.blocks[i].tag) + "', which cannot be decoded";
        if (wrong.empty()) {
            std::printf("%s: ok\n", name.c_str());
        } else {
            std::printf("%s: %s\n", name.c_str(), wrong.c_str());
            g_status = 1;
        }
    }
    return g_status;
}

}  // namespace

int main(int argc, char** argv) {
    install_cleanup_handlers();
    std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
    const std::string command = argc >= 2 ? argv[1] : "";
    try {
        if (command == "--help" || command == "-h" || command == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (command == "--version") {
            std::printf("pic2tool (glimcon) %s\n", PIC2TOOL_VERSION);
            return 0;
        }
        // "COMMAND --help" shows the help too.
        for (const std::string& a : rest) {
            if (a == "--") break;
            if (a == "--help" || a == "-h") {
                std::fputs(kUsage, stdout);
                return 0;
            }
        }
        if (command.empty()) usage_error("no command given");
        int status;
        if (command == "info")
            status = cmd_info(rest);
        else if (command == "decode")
            status = cmd_decode(rest);
        else if (command == "encode")
            status = cmd_encode(rest);
        else if (command == "recode")
            status = cmd_recode(rest);
        else if (command == "append")
            status = cmd_append(rest);
        else if (command == "verify")
            status = cmd_verify(rest);
        else
            usage_error("unknown command '" + command + "'");
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "%s: standard output: %s\n", kProgram, std::strerror(errno));
            return 1;
        }
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgram,
                     e.what.c_str(), kProgram);
        return 2;
    }
}
