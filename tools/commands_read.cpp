// The commands that read PIC2 files: info, decode and verify.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/args.h"
#include "tools/batch.h"
#include "tools/cg_input.h"
#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/info.h"
#include "tools/metadata.h"
#include "tools/report.h"

namespace {

// Takes the canvas the library composes the blocks onto, once its size is
// known: refuses a depth without pixels and a canvas over the limit, and
// tells of the blocks that will be skipped (`unknown` of them in the file at
// `path`, found again by a walk that keeps none).
uint8_t* take_canvas(const std::string& name, const std::string& path, size_t unknown,
                     const Picture& p, int32_t width, int32_t height, uint64_t max_pixels,
                     Image& img, std::string& error) {
    const int depth = p.header.depth;
    if (depth != 15 && depth != 24) {
        error = "pixels of depth " + std::to_string(depth) + " cannot be decoded";
        return nullptr;
    }
    // Multiplied in 64 bits, since the product may not fit in 32: 70000 x 70000 is 4900000000.
    const uint64_t area = uint64_t(width) * uint64_t(height);
    if (area > max_pixels) {
        error = "the picture is " + std::to_string(width) + " x " + std::to_string(height) + ", " +
                pixel_limit_text(area, max_pixels);
        return nullptr;
    }
    // The decoding pass keeps no blocks, just a count of the unknown ones, so their numbers and
    // tags have to be read from the file again. The second walk is skipped when there is nothing
    // to tell. Its result is ignored because it serves the notes alone.
    if (unknown > 0) {
        LoadOptions walk;
        walk.keep_blocks = false;
        walk.on_block = [&](size_t i, const PictureBlock& b, std::string&) {
            if (!b.known)
                note(name, "block " + std::to_string(i + 1) + ": unknown tag '" +
                               tag_display(b.tag) + "' skipped");
            return true;
        };
        Picture again;
        LoadError err;
        picture_load(path, walk, again, err);
    }
    img.width = uint32_t(width);
    img.height = uint32_t(height);
    img.rgba.reserve(size_t(area) * 4 + 1);  // never a null pointer, even for no pixels
    // Fits in the capacity reserved above, so nothing is reallocated. Each pixel starts as four
    // zero bytes, transparent black. The pointer returned below belongs to img and holds until its
    // rgba is resized.
    img.rgba.assign(size_t(area) * 4, 0);
    return img.rgba.data();
}

std::optional<ImageFormat> format_of(const std::string& s) {
    std::string e = s;
    // The cast matters for bytes above 127: where char is signed they would be negative, which
    // tolower does not accept.
    for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (e == "png") return ImageFormat::png;
    if (e == "ppm") return ImageFormat::ppm;
    return std::nullopt;
}

// Writes a picture through a temporary file.
// With `times`, the file gets them before it is moved into place.
bool write_image(const std::string& out_name, ImageFormat format, const Image& img,
                 const std::optional<struct stat>& times) {
    // The picture goes to the path that `out` supplies and takes its final name at commit, which
    // is reached when every earlier step succeeded. The first failure's text is the one reported.
    OutputFile out;
    std::string error;
    if (!out.open(out_name, error)) {
        fail(out_name, error);
        return false;
    }
    FILE* f = std::fopen(out.path().c_str(), "wb");
    if (!f) {
        fail(out_name, std::string("cannot create: ") + std::strerror(errno));
        return false;
    }
    bool ok = image_write(f, format, img, error);
    // Flushed even after a failed image_write, but `&& ok` keeps a second failure from replacing
    // the first message.
    if (std::fflush(f) != 0 && ok) {
        error = std::string("cannot write: ") + std::strerror(errno);
        ok = false;
    }
    // The stream is closed whatever happened before. A write error can surface as late as this, so
    // the result counts as well.
    if (std::fclose(f) != 0 && ok) {
        error = std::string("cannot write: ") + std::strerror(errno);
        ok = false;
    }
    // Times are set after the close, because a later write would move the modification time again.
    // Standard output has no file to give them to.
    if (ok && times && out_name != "-") ok = copy_times(out.path(), *times, error);
    if (ok) ok = out.commit(error);
    if (!ok) fail(out_name, error);
    return ok;
}

}  // namespace

bool load_input(const std::string& name, InputFile& in, Picture& pic, uint64_t max_pixels) {
    std::string error;
    if (!in.open(name, error, input_bytes_for(max_pixels))) {
        fail(name, error);
        return false;
    }
    LoadOptions opt;
    // Unlike decode and verify below, which drop each block after use, the caller here wants the
    // pixels of all blocks in pic.
    opt.decode = opt.keep = true;
    opt.max_pixels = max_pixels;
    LoadError err;
    if (!picture_load(in.path(), opt, pic, err)) {
        fail(name, err.what);
        return false;
    }
    return true;
}

int cmd_info(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"json", 0, false}});
    if (args.files.empty()) usage_error("info: no file given");
    const bool json = args.has("json");
    // A single file gives a bare JSON object; two or more are wrapped in an array.
    const bool array = json && args.files.size() > 1;
    if (array) std::printf("[\n");
    for (size_t i = 0; i < args.files.size(); ++i) {
        const std::string& name = args.files[i];
        InputFile in;
        std::string error;
        Picture pic;
        LoadError err;
        bool header_read = false;
        // A first walk counts the blocks and finds the failure, if any; the
        // second shows them. Neither keeps a block.
        LoadOptions walk;
        walk.keep_blocks = false;
        if (!in.open(name, error, input_bytes_for(kDefaultMaxPixels))) {
            fail(name, error);
        } else if (!picture_load(in.path(), walk, pic, err)) {
            // A block number above 0 means the failure came after the header, so the head and the
            // blocks counted before it are still shown. With 0 the text form prints no details,
            // while JSON still gets an entry carrying the error.
            header_read = err.block > 0;
            error = err.what;
            fail(name, err.what);
        } else {
            header_read = true;
        }
        const size_t count = pic.block_count;
        const int depth = pic.header.depth;
        if (json) {
            std::printf("%s%s", array ? "  " : "", info_json_head(name, pic, header_read).c_str());
        } else if (header_read) {
            if (i > 0) std::printf("\n");
            print_info_text_head(name, pic);
        }
        if (header_read && count > 0) {
            walk.on_block = [&](size_t b, const PictureBlock& block, std::string&) {
                // Holds the second walk to the number found by the first: with a count of 2,
                // indexes 0 and 1 are shown and 2 ends the walk. The blocks printed thus cannot
                // outnumber those in the head, which comes from the first walk.
                if (b >= count) return false;
                if (json)
                    std::fputs(info_json_block(b, block).c_str(), stdout);
                else
                    print_info_text_block(b, block, depth);
                return true;
            };
            Picture again;
            // The result is ignored, since a failure was already reported after the first walk.
            picture_load(in.path(), walk, again, err);
        }
        // The tail closes the entry for failed files too, so the array stays well formed. Of three
        // files, the first and second are followed by a comma.
        if (json)
            std::printf("%s%s\n", info_json_tail(header_read, error).c_str(),
                        array && i + 1 < args.files.size() ? "," : "");
    }
    if (array) std::printf("]\n");
    return run_status();
}

int cmd_decode(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, with_batch_options({{"output", 'o', true},
                                                           {"format", 0, true},
                                                           {"full-range", 0, false},
                                                           {"from", 0, true},
                                                           {"strip", 0, false},
                                                           {"threads", 0, true},
                                                           kMaxPixelsOption}));
    const bool cg = from_cg(args);
    // By default a file of several blocks is decoded on every CPU we may use.
    unsigned threads = PIC2_DECODE_THREADS;
    if (const auto t = args.get("threads")) {
        long n = 0;
        if (!parse_int(*t, 1, 255, n)) usage_error("--threads must be a number from 1 to 255");
        threads = PIC2_DECODE_THREAD_COUNT(n);
    }
    std::optional<ImageFormat> given;
    if (const auto f = args.get("format")) {
        given = format_of(*f);
        if (!given) usage_error("unknown format '" + *f + "' (png or ppm)");
    }
    const uint64_t max_pixels = max_pixels_arg(args);
    const auto convert = [&](const std::string& name, const std::string& out_name) {
        // A fresh copy for each file: a format told from one output's name must not carry over to
        // the next.
        std::optional<ImageFormat> format = given;
        if (!format) {
            const size_t dot = out_name.find_last_of('.');
            const size_t slash = out_name.find_last_of('/');
            // The dot has to come after the last slash to start an extension. In "out.d/picture"
            // the dot is at 3 and the slash at 5, so there is none and --format is needed.
            if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                format = format_of(out_name.substr(dot + 1));
            if (!format)
                usage_error("decode: cannot tell the format of '" + out_name +
                            "'; name it .png or .ppm or give --format");
        }
        // Taken before the input is read, as reading can move its access time.
        const auto times = preserved_times(args, name);
        InputFile in;
        std::string error;
        if (!in.open(name, error, input_bytes_for(max_pixels))) {
            fail(name, error);
            return false;
        }
        // Raw pictures bypass picture_load altogether, and with it the canvas and the metadata.
        if (cg) {
            Image img;
            if (!cg_read(in.path(), args.has("full-range"), img, error)) {
                fail(name, error);
                return false;
            }
            return write_image(out_name, *format, img, times);
        }
        // The library composes the blocks: no block is held whole.
        // Nor are the blocks' headers kept: a file of many costs no more.
        Image img;
        LoadOptions opt;
        opt.decode = true;
        opt.max_pixels = max_pixels;
        opt.keep_blocks = false;
        size_t unknown = 0;
        // Counts unknown blocks without stopping at them. The canvas callback below reads the
        // counter by reference, so it sees the value as it stands when the canvas is asked for.
        opt.on_block = [&](size_t, const PictureBlock& b, std::string&) {
            unknown += b.known ? 0 : 1;
            return true;
        };
        // The blocks are composed straight into img, so img must outlive picture_load and keep its
        // size until that returns. A null canvas, with the reason in `why`, refuses the picture.
        opt.canvas = [&](const Picture& p, int32_t w, int32_t h, std::string& why) {
            return take_canvas(name, in.path(), unknown, p, w, h, max_pixels, img, why);
        };
        opt.compose_flags = (args.has("full-range") ? PIC2_DECODE_FULL_RANGE : 0) | threads;
        Picture pic;
        LoadError err;
        if (!picture_load(in.path(), opt, pic, err)) {
            fail(name, err.what);
            return false;
        }
        // Metadata goes into PNG text, so a PPM gets none, and --strip leaves it out of a PNG. It
        // is gathered after the load, once pic has been filled.
        if (!args.has("strip") && *format == ImageFormat::png) img.text = metadata_to_png(pic);
        return write_image(out_name, *format, img, times);
    };
    // The extension serves batches: with -O and no --format, outputs are named .png, and convert
    // then tells the format from that name. Thus cg/CG037.BIN with -O out becomes out/CG037.png.
    return convert_files("decode", args, given == ImageFormat::ppm ? ".ppm" : ".png",
                         {cg ? "give exactly one raw CG file" : "give exactly one PIC2 file",
                          "no output given (-o OUT.png or OUT.ppm)"},
                         convert);
}

int cmd_verify(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {kMaxPixelsOption});
    if (args.files.empty()) usage_error("verify: no file given");
    const uint64_t max_pixels = max_pixels_arg(args);
    // One line per file goes to standard output, good or bad. As these verdicts are printed
    // directly rather than through fail, each bad one calls mark_failed itself so that run_status
    // can tell. A bad file does not end the loop.
    for (const std::string& name : args.files) {
        InputFile in;
        std::string error;
        Picture pic;
        LoadError err;
        const std::string shown_name = shown(name);
        if (!in.open(name, error, input_bytes_for(max_pixels))) {
            std::printf("%s: %s\n", shown_name.c_str(), error.c_str());
            mark_failed();
            continue;
        }
        // Every block decoded, none kept, not even its header.
        std::string wrong;
        LoadOptions opt;
        opt.decode = true;
        opt.max_pixels = max_pixels;
        opt.keep_blocks = false;
        opt.on_block = [&](size_t i, const PictureBlock& b, std::string&) {
            // The first unknown tag is remembered and the walk goes on, so later blocks are still
            // decoded. If block 2 is unknown and block 5 fails to decode, the load error is what
            // gets printed, since it is checked before `wrong`.
            if (!b.known && wrong.empty())
                wrong = "block " + std::to_string(i + 1) + ": unknown tag '" + tag_display(b.tag) +
                        "', which cannot be decoded";
            return true;
        };
        if (!picture_load(in.path(), opt, pic, err)) {
            std::printf("%s: %s\n", shown_name.c_str(), err.what.c_str());
            mark_failed();
            continue;
        }
        if (wrong.empty()) {
            std::printf("%s: ok\n", shown_name.c_str());
        } else {
            std::printf("%s: %s\n", shown_name.c_str(), wrong.c_str());
            mark_failed();
        }
    }
    return run_status();
}
