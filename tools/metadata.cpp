/*
 * Carries the author, title, saver, comment and time between a PIC2 header and PNG text chunks.
 * Going out, Shift_JIS becomes UTF-8 and empty fields yield no chunk. Coming back, to_field and
 * parse_png_time convert each chunk, and what they cannot convert becomes a note to the user, not
 * a failure. Both directions share the keyword constants, so exported chunks are found again on
 * import.
 */
#include "tools/metadata.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sjis.h"

namespace {

constexpr const char* kAuthor = "Author";
constexpr const char* kTitle = "Title";
constexpr const char* kSoftware = "Software";
constexpr const char* kComment = "Comment";
constexpr const char* kCreationTime = "Creation Time";

// The comment as stored has CR LF line ends; PNG text has LF.
std::string lf_lines(const std::string& sjis) {
    std::string out;
    for (size_t i = 0; i < sjis.size(); ++i)
        if (!(sjis[i] == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n')) out += sjis[i];
    return out;
}

// Width counts Shift_JIS bytes, not characters: ten double-byte characters take 20 bytes and
// overflow an author field of 18. A width of 0 means no limit, as the comment uses it.
std::optional<std::string> to_field(const ImageText& t, size_t width,
                                    std::vector<std::string>& notes) {
    std::string sjis;
    if (!utf8_to_sjis(t.text, sjis)) {
        notes.push_back(t.keyword + ": the text cannot be written in Shift_JIS; left out");
        return std::nullopt;
    }
    if (width == 0) return sjis;
    std::string fitted = sjis_fit(sjis, width);
    if (fitted.size() != sjis.size())
        notes.push_back(t.keyword + ": cut to " + std::to_string(width) + " bytes");
    return fitted;
}

// Counts from 0 as tm_mon does, so "Sep" gives 8. Case matters, and an unknown name gives -1.
int month_of(const char* name) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(name, kMonths[i]) == 0) return i;
    return -1;
}

}  // namespace

std::string png_time_text(uint32_t t) {
    const time_t tt = time_t(t);
    struct tm tm {};
    char buf[32] = "";
    if (gmtime_r(&tt, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::optional<uint32_t> parse_png_time(const std::string& text) {
    struct tm tm {};
    int used = 0;
    char sep = 0, zone[8] = "";
    // %n is not counted in the result, so 7 means all numbers and the separator were read. %c
    // takes any character, hence the separate test of sep.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon,
                    &tm.tm_mday, &sep, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) == 7 &&
        (sep == 'T' || sep == ' ')) {
        // Whatever follows the seconds must be nothing or a mark of UTC. A time ending in +09:00
        // is refused, since ignoring the offset would shift it by nine hours.
        const std::string rest = text.substr(size_t(used));
        if (!(rest.empty() || rest == "Z" || rest == " UTC" || rest == "+00:00"))
            return std::nullopt;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
    } else {
        // The failed first try may have left numbers in tm; a match here overwrites each field
        // used below. The weekday must be present but is not compared with the date.
        char day[4] = "", month[4] = "";
        if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %7s%n", day,
                        &tm.tm_mday, month, &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, zone,
                        &used) != 8 ||
            size_t(used) != text.size())
            return std::nullopt;
        if (std::strcmp(zone, "GMT") != 0 && std::strcmp(zone, "UTC") != 0 &&
            std::strcmp(zone, "+0000") != 0)
            return std::nullopt;
        tm.tm_mon = month_of(month);
        if (tm.tm_mon < 0) return std::nullopt;
        tm.tm_year -= 1900;
    }
    // Without these bounds timegm would carry a month 13 into the next year instead of failing.
    // Second 60 admits a leap second.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    const int64_t t = int64_t(timegm(&tm));
    // The header's time is an unsigned 32-bit number, so it runs from 1970 to
    // 2106-02-07T06:28:15Z.
    if (t < 0 || t > int64_t(UINT32_MAX)) return std::nullopt;
    return uint32_t(t);
}

std::vector<ImageText> metadata_to_png(const Picture& pic) {
    std::vector<ImageText> out;
    const auto add = [&](const char* keyword, const std::string& sjis) {
        if (!sjis.empty()) out.push_back({keyword, sjis_to_utf8(sjis, SjisBadBytes::replace)});
    };
    const Pic2Header& h = pic.header;
    add(kAuthor, header_text(h.author, 18));
    add(kTitle, header_text(h.text_line, 30));
    add(kSoftware, header_text(h.saver, 30));
    if (pic.has_comment) add(kComment, lf_lines(pic.comment));
    // A time of 0 counts as not set and gives no chunk.
    if (h.time != 0) out.push_back({kCreationTime, png_time_text(h.time)});
    return out;
}

HeaderMetadata metadata_from_png(const std::vector<ImageText>& text,
                                 std::vector<std::string>& notes) {
    HeaderMetadata m;
    // The first chunk of a keyword counts.
    for (const ImageText& t : text) {
        // A repeated keyword whose field is already filled matches no branch and is dropped
        // without a note. If to_field refused the first text, the field is still empty and a later
        // chunk is tried.
        if (t.keyword == kAuthor && !m.author) {
            m.author = to_field(t, 18, notes);
        } else if (t.keyword == kTitle && !m.text_line) {
            m.text_line = to_field(t, 30, notes);
        } else if (t.keyword == kSoftware && !m.saver) {
            m.saver = to_field(t, 30, notes);
        } else if (t.keyword == kComment && !m.comment) {
            m.comment = to_field(t, 0, notes);
        } else if (t.keyword == kCreationTime && !m.time) {
            m.time = parse_png_time(t.text);
            if (!m.time)
                notes.push_back(std::string(kCreationTime) + ": '" + t.text +
                                "' is not a time this tool reads; left out");
        }
    }
    return m;
}
