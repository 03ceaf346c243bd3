#include "tools/args.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/sjis.h"
#include "tools/picture.h"
#include "tools/report.h"

[[noreturn]] void usage_error(const std::string& what) {
    throw UsageError{what};
}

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

uint64_t max_pixels_arg(const Args& args) {
    const auto v = args.get("max-pixels");
    if (!v) return kDefaultMaxPixels;
    // Up to 32767 x 32767 blocks by the thousand; more could not be counted.
    constexpr long kMost = long(1) << 40;
    long n = 0;
    if (!parse_int(*v, 1, kMost, n))
        usage_error("--max-pixels must be a number from 1 to " + std::to_string(kMost));
    return uint64_t(n);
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
