// pic2tool's command lines: GNU-style options and the values they take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A usage error ends the run with status 2 and a hint to --help.
struct UsageError {
    std::string what;
};

[[noreturn]] void usage_error(const std::string& what);

struct OptionEntry {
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

// GNU style through getopt_long: options anywhere (POSIXLY_CORRECT or not),
// "--name=value", "--name value", an unambiguous abbreviation of a name,
// "-o value", "-ovalue", short options bundled, "--" ends the options, "-"
// alone is a file. A usage error is thrown with glibc's own words.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionEntry>& entries);

// --codec, upper-cased and checked against the library's codecs.
std::string codec_arg(const Args& args, const char* fallback);

// --max-pixels: the most pixels a picture may have (default
// kDefaultMaxPixels); parse_args knows the option as kMaxPixelsOption.
inline constexpr OptionEntry kMaxPixelsOption = {"max-pixels", 0, true};
uint64_t max_pixels_arg(const Args& args);

// A decimal number from min to max, the whole text.
bool parse_int(const std::string& s, long min, long max, long& out);

// "X,Y" with both in the 16-bit range.
bool parse_position(const std::string& s, int16_t& x, int16_t& y);

// A header text from the command line: UTF-8 in, Shift_JIS cut to the field
// (width 0: not cut).
std::string header_arg(const Args& args, const char* name, size_t width);
