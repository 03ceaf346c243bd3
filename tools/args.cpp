#include "tools/args.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/sjis.h"
#include "tools/picture.h"
#include "tools/report.h"

[[noreturn]] void usage_error(const std::string& what) {
    throw UsageError{what};
}

namespace {

// The value getopt_long returns for entry i: its short letter, or a number
// above every letter for a long-only option.
int option_value(const std::vector<OptionEntry>& entries, size_t i) {
    return entries[i].short_name ? static_cast<unsigned char>(entries[i].short_name) : 256 + int(i);
}

const OptionEntry* option_of(const std::vector<OptionEntry>& entries, int value) {
    for (size_t i = 0; i < entries.size(); ++i)
        if (option_value(entries, i) == value) return &entries[i];
    return nullptr;
}

// What getopt_long refused, in the words glibc itself would print: optopt
// is the option concerned, 0 for a long name it does not know (`word`).
[[noreturn]] void refused(const std::vector<OptionEntry>& entries, int optopt, const char* word) {
    if (optopt != 0) {
        if (const OptionEntry* s = option_of(entries, optopt))
            usage_error(std::string("option '--") + s->name + "' doesn't allow an argument");
        usage_error(std::string("invalid option -- '") + char(optopt) + "'");
    }
    std::string name = word;
    name = name.substr(
        2, name.find('=') == std::string::npos ? std::string::npos : name.find('=') - 2);
    size_t matches = 0;
    for (const OptionEntry& s : entries)
        if (std::string(s.name).rfind(name, 0) == 0) ++matches;
    if (matches > 1) usage_error("option '--" + name + "' is ambiguous");
    usage_error("unrecognized option '--" + name + "'");
}

}  // namespace

Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionEntry>& entries) {
    // getopt_long wants a C argument vector it may reorder: copies of the
    // arguments behind a program name.
    std::vector<std::string> words = {kProgram};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    for (std::string& w : words) cargv.push_back(w.data());
    cargv.push_back(nullptr);
    // "-": files come back in their places as value 1, whatever
    // POSIXLY_CORRECT says; ":": a missing value is told apart.
    std::string shorts = "-:";
    std::vector<option> longs;
    for (size_t i = 0; i < entries.size(); ++i) {
        const OptionEntry& s = entries[i];
        if (s.short_name) {
            shorts += s.short_name;
            if (s.takes_value) shorts += ':';
        }
        longs.push_back({s.name, s.takes_value ? required_argument : no_argument, nullptr,
                         option_value(entries, i)});
    }
    longs.push_back({nullptr, 0, nullptr, 0});

    Args args;
    opterr = 0;
    optind = 0;  // a fresh start (glibc)
    const int argc = int(cargv.size()) - 1;
    for (;;) {
        const int c = getopt_long(argc, cargv.data(), shorts.c_str(), longs.data(), nullptr);
        if (c == -1) break;
        if (c == 1) {
            args.files.push_back(optarg);
            continue;
        }
        if (c == ':') {
            const OptionEntry* s = option_of(entries, optopt);
            usage_error(std::string("option '--") + (s ? s->name : "?") + "' requires an argument");
        }
        if (c == '?') refused(entries, optopt, cargv[size_t(std::max(optind - 1, 1))]);
        const OptionEntry* s = option_of(entries, c);
        if (!s) usage_error(std::string("invalid option -- '") + char(c) + "'");
        args.values[s->name] = s->takes_value && optarg ? optarg : "";
    }
    // What follows "--".
    for (int i = optind; i < argc; ++i) args.files.push_back(cargv[size_t(i)]);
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
