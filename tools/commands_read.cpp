// The commands that read PIC2 files: info, decode and verify.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/args.h"
#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/info.h"
#include "tools/pixels.h"
#include "tools/report.h"

namespace {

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

}  // namespace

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
    return run_status();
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
    if (!load_input(name, in, pic)) return run_status();
    if (pic.header.depth != 15 && pic.header.depth != 24) {
        fail(name, "pixels of depth " + std::to_string(pic.header.depth) + " cannot be decoded");
        return run_status();
    }
    Image img;
    if (!compose(name, pic, args.has("full-range"), img)) return run_status();
    write_image(*out_name, *format, img);
    return run_status();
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
            mark_failed();
            continue;
        }
        if (!picture_load(in.path(), true, pic, err)) {
            std::printf("%s: %s\n", name.c_str(), err.what.c_str());
            mark_failed();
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
            mark_failed();
        }
    }
    return run_status();
}
