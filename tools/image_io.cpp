#include "tools/image_io.h"

#include <spng.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct SpngFree {
    void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngFree>;

std::string size_text(uint64_t w, uint64_t h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

bool check_size(uint64_t w, uint64_t h, const ImageLimits& limits, std::string& error) {
    if (w == 0 || h == 0) {
        error = "the picture is empty (" + size_text(w, h) + ")";
        return false;
    }
    if (w > limits.max_width) {
        error = "the picture is " + std::to_string(w) +
                " pixels wide; a PIC2 block holds at most " + std::to_string(limits.max_width);
        return false;
    }
    if (h > limits.max_height) {
        error = "the picture is " + std::to_string(h) + " lines high; a PIC2 block holds at most " +
                std::to_string(limits.max_height);
        return false;
    }
    if (w * h > limits.max_pixels) {
        error = "the picture (" + size_text(w, h) + ") holds " + std::to_string(w * h) +
                " pixels, more than the limit of " + std::to_string(limits.max_pixels) +
                " (--max-pixels N sets another)";
        return false;
    }
    return true;
}

bool read_png(FILE* f, const ImageLimits& limits, const ImageRows& rows, std::string& error,
              std::vector<std::string>& notes) {
    SpngPtr ctx(spng_ctx_new(0));
    if (!ctx) {
        error = "not enough memory";
        return false;
    }
    // Text and other side chunks are of no use here; cap what they may cost.
    spng_set_chunk_limits(ctx.get(), size_t(1) << 24, size_t(1) << 26);
    // libspng refuses larger sides itself; the area is checked below.
    spng_set_image_limits(ctx.get(), limits.max_width, limits.max_height);
    spng_set_png_file(ctx.get(), f);
    spng_ihdr ihdr{};
    int r = spng_get_ihdr(ctx.get(), &ihdr);
    if (r == SPNG_EUSER_WIDTH || r == SPNG_EUSER_HEIGHT) {
        // Refused for its size: say which, from the header's own numbers.
        uint8_t b[8] = {};
        if (std::fseek(f, 16, SEEK_SET) == 0 && std::fread(b, 1, 8, f) == 8 &&
            !check_size(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3],
                        uint32_t(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7], limits, error))
            return false;
    }
    if (r != 0) {
        error = std::string("damaged PNG: ") + spng_strerror(r);
        return false;
    }
    if (!check_size(ihdr.width, ihdr.height, limits, error)) return false;
    if (ihdr.bit_depth == 16) notes.push_back("16-bit samples reduced to 8 bits");
    size_t len = 0;
    r = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &len);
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
    if (ihdr.interlace_method != 0) {
        // The passes of an interlaced picture fill rows out of order.
        std::vector<uint8_t> whole(len);
        r = spng_decode_image(ctx.get(), whole.data(), len, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
        if (r != 0) return damaged(r);
        for (uint32_t y = 0; y < ihdr.height; ++y)
            if (!rows.row(y, whole.data() + y * row_bytes, error)) return false;
        return true;
    }
    // Row by row: no copy of the whole picture in 8-bit RGBA.
    r = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8,
                          SPNG_DECODE_TRNS | SPNG_DECODE_PROGRESSIVE);
    if (r != 0) return damaged(r);
    std::vector<uint8_t> row(row_bytes);
    for (uint32_t y = 0; y < ihdr.height; ++y) {
        r = spng_decode_row(ctx.get(), row.data(), row_bytes);
        if (r != 0 && !(r == SPNG_EOI && y + 1 == ihdr.height)) return damaged(r);
        if (!rows.row(y, row.data(), error)) return false;
    }
    return true;
}

// PPM header tokens: whitespace and '#' comments between them.
bool ppm_number(FILE* f, uint64_t& value) {
    int c = std::fgetc(f);
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = std::fgetc(f);
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            c = std::fgetc(f);
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return false;
    value = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        if (++digits > 10) return false;
        value = value * 10 + uint64_t(c - '0');
        c = std::fgetc(f);
    }
    // Exactly one whitespace byte ends a number; after maxval it is the
    // last header byte, so it must not be put back.
    if (c == EOF) return true;
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
    return true;
}

bool read_ppm(FILE* f, const ImageLimits& limits, const ImageRows& rows, std::string& error) {
    uint64_t w = 0, h = 0, maxval = 0;
    if (std::fgetc(f) != 'P' || std::fgetc(f) != '6' || !ppm_number(f, w) || !ppm_number(f, h) ||
        !ppm_number(f, maxval)) {
        error = "damaged PPM header";
        return false;
    }
    if (maxval != 255) {
        error = "PPM maxval " + std::to_string(maxval) + " is not supported (only 255)";
        return false;
    }
    if (!check_size(w, h, limits, error)) return false;
    const uint64_t need = w * h * 3;
    struct stat st {};
    const long at = std::ftell(f);
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && at >= 0 &&
        uint64_t(st.st_size) - uint64_t(at) < need) {
        error = "truncated PPM: " + size_text(w, h) + " needs " + std::to_string(need) +
                " bytes of pixels, the file has " + std::to_string(uint64_t(st.st_size) - at);
        return false;
    }
    if (!rows.begin(uint32_t(w), uint32_t(h), error)) return false;
    std::vector<uint8_t> rgb(size_t(w) * 3), rgba(size_t(w) * 4);
    for (uint32_t y = 0; y < h; ++y) {
        const size_t got = std::fread(rgb.data(), 1, rgb.size(), f);
        if (got != rgb.size()) {
            error = "truncated PPM: " + size_text(w, h) + " needs " + std::to_string(need) +
                    " bytes of pixels, the file has " + std::to_string(y * rgb.size() + got);
            return false;
        }
        for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
            rgba[j] = rgb[i];
            rgba[j + 1] = rgb[i + 1];
            rgba[j + 2] = rgb[i + 2];
            rgba[j + 3] = 255;
        }
        if (!rows.row(y, rgba.data(), error)) return false;
    }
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
    int r = spng_set_png_file(ctx.get(), out);
    if (r == 0) r = spng_set_ihdr(ctx.get(), &ihdr);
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
        if (r == SPNG_EOI && y + 1 == img.height) r = 0;
    }
    if (r != 0) {
        error = std::string("cannot write PNG: ") +
                (r == SPNG_IO_ERROR && errno ? std::strerror(errno) : spng_strerror(r));
        return false;
    }
    return true;
}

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

bool image_read_rows(const std::string& path, const ImageLimits& limits, const ImageRows& rows,
                     std::string& error, std::vector<std::string>& notes) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        error = std::strerror(errno);
        return false;
    }
    uint8_t magic[8] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, f.get());
    static constexpr uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool png = got == 8 && std::memcmp(magic, kPngMagic, 8) == 0;
    const bool ppm = got >= 2 && magic[0] == 'P' && magic[1] == '6';
    if (!png && !ppm) {
        if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '7')
            error = std::string("only binary RGB PPM (P6) is supported, not P") + char(magic[1]);
        else if (got == 0)
            error = "empty file";
        else
            error = "not a PNG or PPM file";
        return false;
    }
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return png ? read_png(f.get(), limits, rows, error, notes)
               : read_ppm(f.get(), limits, rows, error);
}

bool image_write(FILE* out, ImageFormat format, const Image& img, std::string& error) {
    if (format == ImageFormat::png && (img.width == 0 || img.height == 0)) {
        error = "the picture is empty (" + size_text(img.width, img.height) +
                "), which PNG cannot hold";
        return false;
    }
    return format == ImageFormat::png ? write_png(out, img, error) : write_ppm(out, img, error);
}
