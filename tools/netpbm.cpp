/*
 * Reads a netpbm picture from an open stream and hands it on as rows of 8-bit RGBA. netpbm_read
 * has the header parsed into a Layout, checks maxval, size and, for a regular file, the bytes
 * left, and only then calls rows.begin. SampleReader then takes one line of samples at a time, and
 * a lookup table scales them to 8 bits. Header and pixel code share the stream's position, so the
 * header code must stop exactly at the first pixel byte. A failure can come after some rows have
 * already been handed on.
 */
#include "tools/netpbm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The kind of picture a file holds, whatever its magic number.
struct Layout {
    char magic = 0;      // '1' to '7'
    uint64_t width = 0;  // in pixels
    uint64_t height = 0;
    uint64_t maxval = 0;
    int channels = 0;       // 1 grey, 2 grey and alpha, 3 RGB, 4 RGB and alpha
    bool bits = false;      // PBM: one bit per pixel, 1 is black
    bool plain = false;     // samples as decimal text
    const char* kind = "";  // for messages
};

// Skips whitespace and '#' comments up to the next byte of something else.
int skip_blank(FILE* f) {
    int c = std::fgetc(f);
    for (;;) {
        // The line end that closes a comment stays in c and is skipped as whitespace on the next
        // turn. EOF fits neither branch and is returned.
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(f);
        } else if (is_space(c)) {
            c = std::fgetc(f);
        } else {
            return c;
        }
    }
}

// A header number. Exactly one whitespace byte ends it; after the last
// header number of a binary file that byte is the last one of the header,
// so it is taken and not put back.
bool header_number(FILE* f, uint64_t& value) {
    int c = skip_blank(f);
    if (c < '0' || c > '9') return false;
    value = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        // Ten digits, at most 9999999999, cannot overflow 64 bits; whether the number makes sense
        // is tested later.
        if (++digits > 10) return false;
        value = value * 10 + uint64_t(c - '0');
        c = std::fgetc(f);
    }
    // "12x" is refused, and so is a '#' directly after the digits. End of file is accepted here,
    // because the missing pixels are noticed later.
    return c == EOF || is_space(c);
}

// The PAM header after "P7": keyword lines up to ENDHDR.
bool pam_header(FILE* f, Layout& l, std::string& error) {
    uint64_t depth = 0;
    bool have_width = false, have_height = false, have_depth = false, have_maxval = false;
    std::string tupltype;
    for (;;) {
        std::string line;
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
            // No keyword line is long; a comment is skipped whatever its length.
            if (line.size() < 1024) line += char(c);
        }
        // Even ENDHDR needs its newline: a last line cut off by the end of the file is never
        // looked at. The pixels start right after that newline.
        if (c == EOF) {
            error = "damaged PAM header: no ENDHDR";
            return false;
        }
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t key_end = line.find_first_of(" \t\r", start);
        // With nothing after the keyword key_end is npos, and substr then takes the rest of the
        // line.
        const std::string key = line.substr(start, key_end - start);
        std::string value;
        if (key_end != std::string::npos) {
            // Blanks on both sides are cut off, so "WIDTH  640 \r" gives 640. A keyword followed
            // only by blanks keeps an empty value, which the numeric keywords refuse below.
            const size_t v = line.find_first_not_of(" \t\r", key_end);
            const size_t e = line.find_last_not_of(" \t\r");
            if (v != std::string::npos) value = line.substr(v, e + 1 - v);
        }
        if (key == "ENDHDR") break;
        if (key == "TUPLTYPE") {
            // Several TUPLTYPE lines add up to one name joined by spaces, so RGB given twice
            // becomes "RGB RGB", which matches no known type.
            if (!tupltype.empty()) tupltype += ' ';
            tupltype += value;
            continue;
        }
        // One number check below serves all four keywords through these pointers. A repeated
        // keyword overwrites the earlier value.
        uint64_t* target = nullptr;
        bool* seen = nullptr;
        if (key == "WIDTH") {
            target = &l.width;
            seen = &have_width;
        } else if (key == "HEIGHT") {
            target = &l.height;
            seen = &have_height;
        } else if (key == "DEPTH") {
            target = &depth;
            seen = &have_depth;
        } else if (key == "MAXVAL") {
            target = &l.maxval;
            seen = &have_maxval;
        } else {
            error = "damaged PAM header: unknown line '" + key + "'";
            return false;
        }
        // Digits only and at most ten of them, so std::stoull can neither throw nor overflow.
        if (value.empty() || value.size() > 10 ||
            value.find_first_not_of("0123456789") != std::string::npos) {
            error = "damaged PAM header: " + key + " '" + value + "'";
            return false;
        }
        *target = std::stoull(value);
        *seen = true;
    }
    if (!have_width || !have_height || !have_depth || !have_maxval) {
        error = "damaged PAM header: WIDTH, HEIGHT, DEPTH and MAXVAL are all needed";
        return false;
    }
    struct TupleType {
        const char* name;
        int channels;
    };
    static constexpr TupleType kTypes[] = {
        {"BLACKANDWHITE", 1},       {"GRAYSCALE", 1},       {"RGB", 3},
        {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2}, {"RGB_ALPHA", 4},
    };
    if (tupltype.empty()) {
        // Without a tuple type the depth tells what the samples are.
        if (depth < 1 || depth > 4) {
            error = "PAM of depth " + std::to_string(depth) + " without a tuple type is no picture";
            return false;
        }
        l.channels = int(depth);
    } else {
        for (const TupleType& t : kTypes)
            if (tupltype == t.name) l.channels = t.channels;
        // channels starts at 0 in a new Layout, so 0 here means that no name matched.
        if (l.channels == 0) {
            error = "PAM tuple type '" + tupltype + "' is not supported";
            return false;
        }
        // Lines are read by channels, not depth. RGB with depth 4 would be taken three samples at
        // a time and slip by one sample with each pixel.
        if (depth != uint64_t(l.channels)) {
            error = "PAM tuple type " + tupltype + " with depth " + std::to_string(depth);
            return false;
        }
    }
    // bits stays false even for BLACKANDWHITE: a PAM takes at least a byte per sample, and 1 is
    // white there, the reverse of PBM.
    l.kind = "PAM";
    return true;
}

bool read_header(FILE* f, Layout& l, std::string& error) {
    if (std::fgetc(f) != 'P') {
        error = "not a netpbm file";
        return false;
    }
    const int m = std::fgetc(f);
    if (m < '1' || m > '7') {
        error = "not a netpbm file";
        return false;
    }
    l.magic = char(m);
    if (m == '7') {
        if (std::fgetc(f) != '\n') {
            error = "damaged PAM header";
            return false;
        }
        return pam_header(f, l, error);
    }
    static constexpr const char* kKinds[] = {"PBM", "PGM", "PPM"};
    // Digits 1 to 3 are the text forms and 4 to 6 the binary ones in the same order: '5' gives 4 %
    // 3 = 1, a PGM.
    const int family = (m - '1') % 3;  // 0 PBM, 1 PGM, 2 PPM
    l.kind = kKinds[family];
    l.plain = m <= '3';
    l.bits = family == 0;
    l.channels = family == 2 ? 3 : 1;
    bool ok = header_number(f, l.width) && header_number(f, l.height);
    // A PBM header has no maxval; trying to read one would eat into the pixels.
    if (l.bits)
        l.maxval = 1;
    else
        ok = ok && header_number(f, l.maxval);
    if (!ok) {
        error = std::string("damaged ") + l.kind + " header";
        return false;
    }
    return true;
}

// Samples of one picture line, as text or as bytes.
class SampleReader {
  public:
    // Keeps a reference to the layout, which must outlive the reader, and does not close the
    // stream.
    SampleReader(FILE* f, const Layout& l) : f_(f), l_(l) {}

    // One line of width * channels samples, each up to maxval (PBM: 0 or 1).
    bool line(std::vector<uint32_t>& out, std::string& error) {
        const size_t n = size_t(l_.width) * size_t(l_.channels);
        out.resize(n);
        // Plain PBM sets both plain and bits, so this test must come first, or its digits would be
        // unpacked as packed bits.
        if (l_.plain) return plain_line(out, error);
        if (l_.bits) return bit_line(out, error);
        const size_t bytes = l_.maxval > 255 ? 2 : 1;
        raw_.resize(n * bytes);
        if (std::fread(raw_.data(), 1, raw_.size(), f_) != raw_.size()) {
            error = truncated();
            return false;
        }
        // Two-byte samples have the high byte first: 0x01 0x02 is 258.
        for (size_t i = 0; i < n; ++i)
            out[i] = bytes == 2 ? uint32_t(raw_[2 * i]) << 8 | raw_[2 * i + 1] : raw_[i];
        return check_range(out, error);
    }

  private:
    std::string truncated() const {
        return std::string("truncated ") + l_.kind + ": " + std::to_string(l_.width) + " x " +
               std::to_string(l_.height) + " needs more pixels than the file holds";
    }

    // netpbm_read uses each sample as an index into a table of maxval + 1 entries, so a larger one
    // must not get through. Bit lines need no check, their samples being 0 or 1.
    bool check_range(const std::vector<uint32_t>& v, std::string& error) const {
        for (const uint32_t s : v) {
            if (s > l_.maxval) {
                error = std::string("damaged ") + l_.kind + ": a sample of " + std::to_string(s) +
                        " is above the maxval " + std::to_string(l_.maxval);
                return false;
            }
        }
        return true;
    }

    bool bit_line(std::vector<uint32_t>& out, std::string& error) {
        // Each line fills whole bytes: a width of 10 takes 2 bytes, and the last 6 bits are
        // ignored.
        raw_.resize((size_t(l_.width) + 7) / 8);
        if (std::fread(raw_.data(), 1, raw_.size(), f_) != raw_.size()) {
            error = truncated();
            return false;
        }
        // The leftmost pixel is the highest bit: x = 0 shifts byte 0 by 7, x = 9 shifts byte 1 by
        // 6.
        for (size_t x = 0; x < out.size(); ++x) out[x] = (raw_[x / 8] >> (7 - x % 8)) & 1;
        return true;
    }

    bool plain_line(std::vector<uint32_t>& out, std::string& error) {
        for (uint32_t& s : out) {
            // Samples are taken one after another, so line breaks in the file need not agree with
            // the picture's lines.
            int c = skip_blank(f_);
            if (c == EOF) {
                error = truncated();
                return false;
            }
            if (c < '0' || c > '9') {
                error = std::string("damaged ") + l_.kind + ": '" + char(c) + "' among the samples";
                return false;
            }
            if (l_.bits) {
                // Plain PBM digits need no space between them.
                s = uint32_t(c - '0');
                if (s > 1) {
                    error = "damaged PBM: '" + std::string(1, char(c)) + "' among the pixels";
                    return false;
                }
                continue;
            }
            uint64_t v = 0;
            int digits = 0;
            while (c >= '0' && c <= '9') {
                // Five digits are enough for 65535, and six still fit easily in 32 bits. A seventh
                // stops the loop and is refused below.
                if (++digits > 6) break;
                v = v * 10 + uint64_t(c - '0');
                c = std::fgetc(f_);
            }
            if (digits > 6 || (c != EOF && !is_space(c) && c != '#')) {
                error = std::string("damaged ") + l_.kind + ": a sample is not a number";
                return false;
            }
            // The '#' goes back so that the next skip_blank sees the whole comment; swallowed, the
            // comment's words would be taken for samples.
            if (c == '#') std::ungetc(c, f_);
            s = uint32_t(v);
        }
        return check_range(out, error);
    }

    FILE* f_;
    const Layout& l_;
    std::vector<uint8_t> raw_;
};

// The fewest bytes the pixels can take, for a size check before allocating.
uint64_t least_raster_bytes(const Layout& l) {
    const uint64_t samples = l.width * l.height * uint64_t(l.channels);
    // Text samples take at least one digit each with a blank between them: 3 samples such as "1 2
    // 3" need 3 * 2 - 1 = 5 bytes. Plain PBM can do without the blanks. Empty pictures are refused
    // before this, so the subtraction cannot wrap.
    if (l.plain) return l.bits ? samples : samples * 2 - 1;  // digits and spaces
    // Lines are rounded up one by one: 10 x 3 pixels need 2 * 3 = 6 bytes, not the 4 that 30 bits
    // would fill.
    if (l.bits) return (l.width + 7) / 8 * l.height;
    return samples * (l.maxval > 255 ? 2 : 1);
}

uint8_t to8(uint32_t s, uint64_t maxval) {
    // Adding half of maxval rounds to the nearest value: 2 of 4 gives (510 + 2) / 4 = 128. maxval
    // must not be 0.
    return uint8_t((uint64_t(s) * 255 + maxval / 2) / maxval);
}

}  // namespace

bool netpbm_magic(const unsigned char* bytes, size_t size) {
    return size >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

bool netpbm_read(FILE* f, const ImageLimits& limits, const ImageRows& rows, std::string& error,
                 std::vector<std::string>& notes) {
    Layout l;
    if (!read_header(f, l, error)) return false;
    // A maxval of 0 would divide by zero in to8, and one above 65535 would not fit two bytes. The
    // bound also keeps the scaling table to 65536 entries.
    if (l.maxval < 1 || l.maxval > 65535) {
        error = std::string(l.kind) + " maxval " + std::to_string(l.maxval) +
                " is out of range (1 to 65535)";
        return false;
    }
    // From here on width and height fit in 32 bits, so the casts below lose nothing.
    if (!image_size_ok(l.width, l.height, limits, error)) return false;
    // A regular file too short for its pixels is refused before any pixel
    // memory is taken; other inputs grow the picture as lines arrive.
    const uint64_t need = least_raster_bytes(l);
    struct stat st {};
    const long at = std::ftell(f);
    // A pipe has no size to compare and ftell fails on it, so there a short input shows only when
    // a line cannot be filled.
    const bool sized = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && at >= 0;
    // at is the offset of the first pixel byte, so the difference is what is left for pixels.
    // Extra bytes after them are accepted.
    if (sized && uint64_t(st.st_size) - uint64_t(at) < need) {
        error = std::string("truncated ") + l.kind + ": " + std::to_string(l.width) + " x " +
                std::to_string(l.height) + " needs at least " + std::to_string(need) +
                " bytes of pixels, the file has " + std::to_string(uint64_t(st.st_size) - at);
        return false;
    }
    if (l.maxval > 255)
        notes.push_back("samples of maxval " + std::to_string(l.maxval) + " reduced to 8 bits");

    const size_t row_bytes = size_t(l.width) * 4;
    if (!rows.begin(uint32_t(l.width), uint32_t(l.height), error)) return false;
    // This one buffer is refilled for each row, so a callback that wants to keep a row must copy
    // it.
    std::vector<uint8_t> rgba(row_bytes);
    // The 8-bit value of every sample value.
    std::vector<uint8_t> scale(size_t(l.maxval) + 1);
    // With maxval 3 the table holds 0, 85, 170 and 255. For PBM it is turned round: 0 becomes 255
    // (white) and 1 becomes 0.
    for (uint32_t s = 0; s <= l.maxval; ++s)
        scale[s] = l.bits ? uint8_t(s ? 0 : 255) : to8(s, l.maxval);
    SampleReader reader(f, l);
    std::vector<uint32_t> samples;
    for (uint64_t y = 0; y < l.height; ++y) {
        if (!reader.line(samples, error)) return false;
        uint8_t* d = rgba.data();
        const uint32_t* s = samples.data();
        for (uint64_t x = 0; x < l.width; ++x, d += 4, s += l.channels) {
            switch (l.channels) {
                // Grey goes into all three colours, and pictures without alpha get 255, fully
                // opaque. Where there is alpha it is scaled by the same table as the colours.
                case 1:
                    d[0] = d[1] = d[2] = scale[s[0]];
                    d[3] = 255;
                    break;
                case 2:
                    d[0] = d[1] = d[2] = scale[s[0]];
                    d[3] = scale[s[1]];
                    break;
                case 3:
                    d[0] = scale[s[0]];
                    d[1] = scale[s[1]];
                    d[2] = scale[s[2]];
                    d[3] = 255;
                    break;
                default:
                    d[0] = scale[s[0]];
                    d[1] = scale[s[1]];
                    d[2] = scale[s[2]];
                    d[3] = scale[s[3]];
                    break;
            }
        }
        if (!rows.row(uint32_t(y), rgba.data(), error)) return false;
    }
    return true;
}
