// The PIC2 header's texts and time as PNG text chunks, and back. In PNG they
// are UTF-8 under the keywords PNG gives them: Author, Title (the text line),
// Software (the saver), Comment and Creation Time; in PIC2 they are
// Shift_JIS, cut to their fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/image_io.h"
#include "tools/picture.h"

// The header's fields that hold something, as text chunks.
std::vector<ImageText> metadata_to_png(const Picture& pic);

// What a PNG's text chunks give for a new header: Shift_JIS texts cut to
// their fields (a comment has no limit) and the time. Texts that Shift_JIS
// cannot hold and times that cannot be read are left out, with a note.
struct HeaderMetadata {
    std::optional<std::string> author;
    std::optional<std::string> text_line;
    std::optional<std::string> saver;
    std::optional<std::string> comment;
    std::optional<uint32_t> time;
};
HeaderMetadata metadata_from_png(const std::vector<ImageText>& text,
                                 std::vector<std::string>& notes);

// The time as PNG's Creation Time is written: "2020-09-13T12:26:40Z".
std::string png_time_text(uint32_t t);
// Reads that form, with a space for the T, and RFC 1123's
// "Sun, 13 Sep 2020 12:26:40 GMT" (or +0000).
std::optional<uint32_t> parse_png_time(const std::string& text);
