/*
 * Converts text between Shift_JIS and UTF-8 through iconv, and measures characters of both
 * encodings by their byte ranges alone. Each direction keeps its descriptors in function-local
 * statics, opened by the first call that needs them and then reused, so a conversion resets the
 * descriptor before it starts. Decoding carries on past bad bytes, while encoding gives up at the
 * first character it cannot convert. The replacing variant therefore cuts the text with
 * utf8_char_length and encodes one character at a time.
 */
#include "platform/sjis.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Keeps one conversion descriptor open for the whole run.
struct SjisConverter {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    SjisConverter(const char* to, const char* from, const char* fallback_from) {
        // CP932 knows the NEC and IBM extensions that Shift_JIS files carry.
        cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) cd = iconv_open(to, fallback_from);
    }
    ~SjisConverter() {
        if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
    SjisConverter(const SjisConverter&) = delete;
    SjisConverter& operator=(const SjisConverter&) = delete;
};

// A byte that is not Shift_JIS, as the policy has it.
void bad_byte(std::string& out, char c, SjisBadBytes bad) {
    if (bad == SjisBadBytes::keep)
        out += c;
    else
        out += kReplacement;
}

}  // namespace

std::string sjis_to_utf8(std::string_view sjis, SjisBadBytes bad) {
    static SjisConverter conv("UTF-8", "CP932", "SHIFT_JIS");
    std::string out;
    if (conv.cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char c : sjis) {
            if (static_cast<unsigned char>(c) < 0x80)
                out += c;
            else
                bad_byte(out, c, bad);
        }
        return out;
    }
    iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);

    out.reserve(sjis.size() * 3 / 2 + 8);
    char* in = const_cast<char*>(sjis.data());
    size_t in_left = sjis.size();
    char chunk[256];
    while (in_left > 0) {
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        const size_t r = iconv(conv.cd, &in, &in_left, &dst, &dst_left);
        out.append(chunk, size_t(dst - chunk));
        if (r != static_cast<size_t>(-1)) continue;
        // The chunk is full: its bytes are already in out and iconv has advanced in, so the next
        // round goes on with an empty chunk.
        if (errno == E2BIG) continue;
        if (in_left == 0) break;
        // EILSEQ or EINVAL (a lead byte at the end): one byte as the policy
        // says, then on.
        bad_byte(out, *in, bad);
        // Only one byte is skipped, so the byte after a bad lead byte gets its own try: 0x81 0x20
        // gives one bad byte and then a space.
        ++in;
        --in_left;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

bool utf8_to_sjis(std::string_view utf8, std::string& sjis) {
    sjis.clear();
    bool ascii = true;
    for (const char c : utf8) ascii &= static_cast<unsigned char>(c) < 0x80;
    // ASCII, and empty text with it, needs no converter and succeeds even where iconv has none.
    if (ascii) {
        sjis.assign(utf8);
        return true;
    }
    static SjisConverter conv("CP932", "UTF-8", "UTF-8");
    static SjisConverter fallback("SHIFT_JIS", "UTF-8", "UTF-8");
    iconv_t cd = conv.cd != reinterpret_cast<iconv_t>(-1) ? conv.cd : fallback.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char chunk[256];
    while (in_left > 0) {
        char* dst = chunk;
        size_t dst_left = sizeof chunk;
        const size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        sjis.append(chunk, size_t(dst - chunk));
        // A character cut off at the end of the text fails here too; sjis then keeps what was
        // converted before it.
        if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    char* dst = chunk;
    size_t dst_left = sizeof chunk;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    sjis.append(chunk, size_t(dst - chunk));
    return true;
}

size_t utf8_char_length(std::string_view s) {
    // Reads past the end give 0, which no tail range accepts, so a truncated character yields 0
    // without separate length checks.
    const auto at = [&](size_t i) -> unsigned {
        return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
    };
    const unsigned b = at(0);
    const auto tail = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return at(i) >= lo && at(i) <= hi;
    };
    if (b < 0x80) return s.empty() ? 0 : 1;
    if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would be a surrogate (ED A0 80 is U+D800).
        const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return tail(1, lo, hi) && tail(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // Likewise 0xF0 needs at least 0x90, and 0xF4 at most 0x8F, since F4 90 80 80 would be
        // U+110000.
        const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return tail(1, lo, hi) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

bool utf8_to_sjis_replacing(std::string_view utf8, std::string& sjis) {
    sjis.clear();
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const size_t n = utf8_char_length(utf8.substr(i));
        if (n == 0) return false;
        std::string one;
        out += utf8_to_sjis(utf8.substr(i, n), one) ? one : std::string("?");
        i += n;
    }
    // Assigned only at the end, so that a failure midway leaves sjis empty.
    sjis = std::move(out);
    return true;
}

std::string sjis_fit(std::string_view sjis, size_t width) {
    size_t i = 0;
    while (i < sjis.size()) {
        const auto b = static_cast<unsigned char>(sjis[i]);
        // Trail bytes can fall in the lead ranges too, so characters are told apart only by
        // walking from the start. With width 3, 82 A0 82 A2 stops at i = 2.
        const size_t len = ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)) ? 2 : 1;
        if (i + len > width) break;
        i += len;
    }
    // A lone lead byte at the end counts as two, which can put i one past the text.
    return std::string(sjis.substr(0, std::min(i, sjis.size())));
}
