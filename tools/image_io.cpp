/*
 * Reads PNG and netpbm pictures as rows handed to callbacks, and writes an Image as PNG or PPM.
 * image_read_rows tells the format from the first bytes, rewinds, and gives the open file to
 * read_png or netpbm_read. read_png checks the size, calls rows.begin, passes RGBA rows to
 * rows.row or rows.pass_row, and fills rows.text after the last of them; a callback that returns
 * false stops the reading. image_write hands the picture to write_png or write_ppm, which need one
 * row of extra memory at most. A failure returns false with `error` set, while `notes` collects
 * what does not stop the reading.
 */
#include "tools/image_io.h"

#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/safefile.h"
#include "tools/netpbm.h"

namespace {

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngFree>;

std::string size_text(uint64_t w, uint64_t h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

}  // namespace

namespace {

// tEXt and zTXt hold Latin-1.
std::string latin1_to_utf8(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += char(b);
        } else {
            // Two bytes for 0x80 to 0xFF: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
            out += char(0xC0 | b >> 6);
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// The UTF-8 text in Latin-1, when every character is printable Latin-1 or a
// line feed (what tEXt may hold); false otherwise.
bool utf8_to_latin1(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        unsigned c = b;
        if (b >= 0x80) {
            // Only U+0080..U+00FF, as C2 or C3 and one continuation byte.
            if ((b != 0xC2 && b != 0xC3) || i + 1 >= text.size()) return false;
            const auto b2 = static_cast<unsigned char>(text[++i]);
            if ((b2 & 0xC0) != 0x80) return false;
            // The way back: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
            c = (b & 0x1Fu) << 6 | (b2 & 0x3Fu);
        }
        // Control characters, a tab among them, send the whole text to iTXt; C2 80 to C2 9F pass
        // the byte checks above and stop here.
        if ((c < 0x20 && c != '\n') || (c >= 0x7F && c < 0xA0)) return false;
        out += char(c);
    }
    return true;
}

// Runs after the last row, since PNG allows text chunks behind the image data. Trouble here
// becomes a note and not an error, as the pixels are already delivered.
void read_text(spng_ctx* ctx, std::vector<ImageText>& out, std::vector<std::string>& notes) {
    uint32_t n = 0;
    const int r = spng_get_text(ctx, nullptr, &n);
    if (r == SPNG_ECHUNKAVAIL || (r == 0 && n == 0)) return;
    std::vector<spng_text> chunks(n);
    if (r != 0 || spng_get_text(ctx, chunks.data(), &n) != 0) {
        notes.push_back("its text chunks could not be read");
        return;
    }
    for (const spng_text& t : chunks) {
        const char* text = t.text ? t.text : "";
        const size_t length = t.text ? std::strlen(text) : 0;
        out.push_back({t.keyword, t.type == SPNG_ITXT ? std::string(text, length)
                                                      : latin1_to_utf8(text, length)});
    }
}

bool read_png(FILE* f, const ImageLimits& limits, const ImageRows& rows, std::string& error,
              std::vector<std::string>& notes) {
    SpngPtr ctx(spng_ctx_new(0));
    if (!ctx) {
        error = "not enough memory";
        return false;
    }
    // Cap what text and other side chunks may cost.
    spng_set_chunk_limits(ctx.get(), size_t(1) << 24, size_t(1) << 26);
    // libspng refuses larger sides itself; the area is checked below.
    spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
    spng_set_png_file(ctx.get(), f);
    spng_ihdr ihdr{};
    int r = spng_get_ihdr(ctx.get(), &ihdr);
    if (r == SPNG_EUSER_WIDTH || r == SPNG_EUSER_HEIGHT) {
        // Refused for its size: say which, from the header's own numbers.
        uint8_t b[8] = {};
        // Width and height follow the 8-byte signature and the 4-byte length and type of the first
        // chunk, so they start at 16, high byte first: 00 01 00 00 is 65536. Should this read fail
        // or the size pass, the general message below is given. The moved file position does not
        // matter, since both ways return.
        if (std::fseek(f, 16, SEEK_SET) == 0 && std::fread(b, 1, 8, f) == 8 &&
            !image_size_ok(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3],
                           uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7], limits, error))
            return false;
    }
    if (r != 0) {
        error = std::string("damaged PNG: ") + spng_strerror(r);
        return false;
    }
    if (!image_size_ok(ihdr.width, ihdr.height, limits, error)) return false;
    if (ihdr.bit_depth == 16) notes.push_back("16-bit samples reduced to 8 bits");
    size_t len = 0;
    r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len);
    // Four bytes a pixel, as the row arithmetic below assumes; size_t comes first so that the
    // product is not taken in 32 bits.
    if (r != 0 || len != size_t(ihdr.width) * ihdr.height * 4) {
        error = std::string("unsupported PNG: ") + (r ? spng_strerror(r) : "unexpected image size");
        return false;
    }
    if (!rows.begin(ihdr.width, ihdr.height, error)) return false;
    const size_t row_bytes = size_t(ihdr.width) * 4;
    const auto damaged = [&](int code) {
        error = std::string("damaged PNG: ") + spng_strerror(code);
        return false;
    };
    if (ihdr.interlace_method != 0 && rows.pass_row) {
        // Adam7: where each pass's pixels start in a row, and their spacing.
        static constexpr uint32_t kStart[7] = {0, 4, 0, 2, 0, 1, 0};
        // In the second pass (index 1) the start is 4 and the step 8, so its pixels are in columns
        // 4, 12, 20 and so on. pass_row should use only those columns, as one buffer serves all
        // rows.
        static constexpr uint32_t kStep[7] = {8, 8, 4, 4, 2, 2, 1};
        r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                              SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
        if (r != 0) return damaged(r);
        std::vector<uint8_t> row(row_bytes);
        for (;;) {
            spng_row_info info{};
            r = spng_get_row_info(ctx.get(), &info);
            if (r == SPNG_EOI) break;
            if (r != 0) return damaged(r);
            r = spng_decode_row(ctx.get(), row.data(), row_bytes);
            // SPNG_EOI here comes with the last row, which is still handed on before the loop
            // ends.
            if (r != 0 && r != SPNG_EOI) return damaged(r);
            // Guards the two table lookups and keeps row numbers inside the height that begin()
            // was told.
            if (info.pass < 0 || info.pass > 6 || info.row_num >= ihdr.height)
                return damaged(SPNG_EINTERNAL);
            if (!rows.pass_row(info.row_num, kStart[info.pass], kStep[info.pass], row.data(),
                               error))
                return false;
            if (r == SPNG_EOI) break;
        }
        if (rows.text) read_text(ctx.get(), *rows.text, notes);
        return true;
    }
    // Without pass_row, the whole picture is decoded first so that row() gets its rows from top to
    // bottom, at four bytes a pixel: 1000 x 1000 takes 4,000,000.
    if (ihdr.interlace_method != 0) {
        // The passes of an interlaced picture fill rows out of order.
        std::vector<uint8_t> whole(len);
        r = spng_decode_image(ctx.get(), whole.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        if (r != 0) return damaged(r);
        for (uint32_t y = 0; y < ihdr.height; ++y)
            if (!rows.row(y, whole.data() + y * row_bytes, error)) return false;
        if (rows.text) read_text(ctx.get(), *rows.text, notes);
        return true;
    }
    // Row by row: no copy of the whole picture in 8-bit RGBA.
    r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (r != 0) return damaged(r);
    std::vector<uint8_t> row(row_bytes);
    for (uint32_t y = 0; y < ihdr.height; ++y) {
        r = spng_decode_row(ctx.get(), row.data(), row_bytes);
        // The decoder may report SPNG_EOI with the final row; any earlier, rows are missing.
        if (r != 0 && !(r == SPNG_EOI && y + 1 == ihdr.height)) return damaged(r);
        if (!rows.row(y, row.data(), error)) return false;
    }
    if (rows.text) read_text(ctx.get(), *rows.text, notes);
    return true;
}

bool write_png(FILE* out, const Image& img, std::string& error) {
    SpngPtr ctx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!ctx) {
        error = "not enough memory";
        return false;
    }
    const bool rgb = img.opaque();
    spng_ihdr ihdr{};
    ihdr.width = img.width;
    ihdr.height = img.height;
    ihdr.bit_depth = 8;
    ihdr.color_type = rgb ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    // Row by row, so that no second copy of the picture is made.
    const size_t row_bytes = size_t(img.width) * (rgb ? 3 : 4);
    std::vector<uint8_t> row(rgb ? row_bytes : 0);
    // r keeps the first failure: each later step runs only while it is 0, and the message is made
    // once at the end.
    int r = spng_set_png_file(ctx.get(), out);
    if (r == 0) r = spng_set_ihdr(ctx.get(), &ihdr);
    // A text that Latin-1 holds goes out as tEXt, which every PNG reader
    // shows; only the others need iTXt (UTF-8). Neither is compressed.
    std::vector<std::string> strings;
    std::vector<int> types;
    for (const ImageText& t : img.text) {
        std::string latin1;
        const bool fits = utf8_to_latin1(t.text, latin1);
        strings.push_back(fits ? latin1 : t.text);
        types.push_back(fits ? SPNG_TEXT : SPNG_ITXT);
    }
    std::vector<spng_text> chunks(img.text.size());
    char empty[1] = "";
    // The chunks point into `strings`, which is therefore complete before this loop and must not
    // change while the encoder uses them.
    for (size_t i = 0; i < chunks.size(); ++i) {
        spng_text& c = chunks[i];
        std::snprintf(c.keyword, sizeof c.keyword, "%s", img.text[i].keyword.c_str());
        c.type = types[i];
        c.length = strings[i].size();
        c.text = strings[i].data();
        c.language_tag = empty;
        c.translated_keyword = empty;
    }
    if (r == 0 && !chunks.empty())
        r = spng_set_text(ctx.get(), chunks.data(), uint32_t(chunks.size()));
    // Only starts the encoding; the rows follow one by one, and with SPNG_ENCODE_FINALIZE the last
    // one also ends the file.
    if (r == 0)
        r = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG,
                              SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    for (uint32_t y = 0; r == 0 && y < img.height; ++y) {
        const uint8_t* src = img.rgba.data() + size_t(y) * img.width * 4;
        if (rgb) {
            for (size_t i = 0, j = 0; j < row_bytes; i += 4, j += 3) {
                row[j] = src[i];
                row[j + 1] = src[i + 1];
                row[j + 2] = src[i + 2];
            }
            src = row.data();
        }
        r = spng_encode_row(ctx.get(), src, row_bytes);
        // SPNG_EOI is success on the last row only; earlier it stays in r and ends the loop as an
        // error.
        if (r == SPNG_EOI && y + 1 == img.height) r = 0;
    }
    if (r != 0) {
        // errno says something only about a failed stream, so other codes use the library's own
        // text.
        error = std::string("cannot write PNG: ") +
                (r == SPNG_IO_ERROR && errno ? std::strerror(errno) : spng_strerror(r));
        return false;
    }
    return true;
}

// Alpha is dropped, not blended, so a transparent pixel shows its stored colour. Some of the data
// may still be in the buffer of `out` on return, so the caller has to check the flush or close as
// well.
bool write_ppm(FILE* out, const Image& img, std::string& error) {
    // The same header as the converter's PPM export writes.
    if (std::fprintf(out, "P6\n%u %u\n255\n", img.width, img.height) < 0) {
        error = std::string("cannot write: ") + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> row(size_t(img.width) * 3);
    for (uint32_t y = 0; y < img.height; ++y) {
        const uint8_t* src = img.rgba.data() + size_t(y) * img.width * 4;
        for (uint32_t x = 0; x < img.width; ++x) {
            row[x * 3] = src[x * 4];
            row[x * 3 + 1] = src[x * 4 + 1];
            row[x * 3 + 2] = src[x * 4 + 2];
        }
        if (std::fwrite(row.data(), 1, row.size(), out) != row.size()) {
            error = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// `size` is how many bytes of `head` are valid; 132 is the prefix of 128 and the four letters.
bool image_is_pic2(const uint8_t* head, size_t size) {
    // The header's "P2DT" at the start, or behind a 128-byte prefix.
    return (size >= 4 && std::memcmp(head, "P2DT", 4) == 0) ||
           (size >= 132 && std::memcmp(head + 128, "P2DT", 4) == 0);
}

bool image_file_is_pic2(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    uint8_t head[132] = {};
    return f && image_is_pic2(head, std::fread(head, 1, sizeof head, f.get()));
}

bool image_read_rows(const std::string& path, const ImageLimits& limits, const ImageRows& rows,
                     std::string& error, std::vector<std::string>& notes) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    uint8_t head[132] = {};
    // A file shorter than 132 bytes is no error; `got` limits what the checks below look at.
    const size_t got = std::fread(head, 1, sizeof head, f.get());
    if (std::ferror(f.get())) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool png = got >= 8 && std::memcmp(head, kPngMagic, 8) == 0;
    // "P2DT" would pass for a plain PGM's "P2".
    if (!png && image_is_pic2(head, got)) {
        error = "a PIC2 file, not a PNG or netpbm picture";
        return false;
    }
    const bool netpbm = netpbm_magic(head, got);
    if (!png && !netpbm) {
        error = got == 0 ? "empty file" : "not a PNG or netpbm file";
        return false;
    }
    // The readers start from the signature, which the look at the head has already consumed.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return png ? read_png(f.get(), limits, rows, error, notes)
               : netpbm_read(f.get(), limits, rows, error, notes);
}

bool image_write(FILE* out, ImageFormat format, const Image& img, std::string& error) {
    // PNG forbids a zero width or height; PPM output goes on and writes just the header.
    if (format == ImageFormat::png && (img.width == 0 || img.height == 0)) {
        error = "the picture is empty (" + size_text(img.width, img.height) +
                "), which PNG cannot hold";
        return false;
    }
    return format == ImageFormat::png ? write_png(out, img, error) : write_ppm(out, img, error);
}
