// The commands that write PIC2 files: encode, recode and append. Every
// file written is read back and compared before it takes its name.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sjis.h"
#include "tools/args.h"
#include "tools/batch.h"
#include "tools/cg_input.h"
#include "tools/commands.h"
#include "tools/image_io.h"
#include "tools/info.h"
#include "tools/metadata.h"
#include "tools/pixels.h"
#include "tools/report.h"

#ifndef PIC2TOOL_VERSION
#define PIC2TOOL_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kSaver = "pic2tool " PIC2TOOL_VERSION;

// A picture read for a block: one value per pixel, 24-bit at first
// (rgb_to_pixel at depth 24) with kClear marking pixels of alpha 0, then
// turned into the file's depth in place.
struct PicturePixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> px;
    size_t clear = 0;
    size_t partial = 0;
};
constexpr uint32_t kClear = 0x80000000u;

ImageLimits block_limits(uint64_t max_pixels) {
    return {uint32_t(kMaxBlockSide), uint32_t(kMaxBlockSide), max_pixels};
}

// Reads a PNG or PPM picture straight into one value per pixel, opening `in`
// unless it is open; false after the failure has been reported. With cg, the input is a raw CG
// picture; with `text`, a PNG's text chunks are kept there.
bool read_picture(const std::string& name, uint64_t max_pixels, bool cg, InputFile& in,
                  PicturePixels& pic, std::vector<ImageText>* text = nullptr) {
    std::string error;
    std::vector<std::string> notes;
    ImageRows rows;
    rows.begin = [&](uint32_t w, uint32_t h, std::string&) {
        pic.width = w;
        pic.height = h;
        pic.px.resize(size_t(w) * h);
        return true;
    };
    rows.pass_row = [&](uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, std::string&) {
        uint32_t* d = pic.px.data() + size_t(y) * pic.width;
        for (uint32_t x = x0; x < pic.width; x += dx) {
            const uint8_t* s = rgba + size_t(x) * 4;
            uint32_t v = rgb_to_pixel(24, s[0], s[1], s[2]);
            if (s[3] == 0) {
                v |= kClear;
                ++pic.clear;
            } else if (s[3] != 255) {
                ++pic.partial;
            }
            d[x] = v;
        }
        return true;
    };
    rows.row = [&](uint32_t y, const uint8_t* rgba, std::string& why) {
        return rows.pass_row(y, 0, 1, rgba, why);
    };
    rows.text = text;
    bool ok = !in.path().empty() || in.open(name, error, input_bytes_for(max_pixels));
    if (ok && cg) {
        Image img;
        ok = cg_read(in.path(), false, img, error) && rows.begin(img.width, img.height, error);
        for (uint32_t y = 0; ok && y < img.height; ++y)
            ok = rows.row(y, img.rgba.data() + size_t(y) * img.width * 4, error);
    } else if (ok) {
        ok = image_read_rows(in.path(), block_limits(max_pixels), rows, error, notes);
    }
    if (!ok) {
        fail(name, error);
        return false;
    }
    for (const std::string& n : notes) note(name, n);
    return true;
}

// Turns the values into block pixels of the depth. Pixels of alpha 0 take a
// colour value that no other pixel has, which becomes the block's
// transparent colour.
void to_block_pixels(const std::string& name, PicturePixels& pic, int depth, int32_t& transparent) {
    std::vector<uint32_t>& px = pic.px;
    if (depth == 15)
        for (uint32_t& v : px)
            v = (v & kClear) | rgb_to_pixel(15, uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v));
    transparent = -1;
    if (pic.partial > 0)
        note(name, std::to_string(pic.partial) + " partly transparent pixels stored opaque");
    if (pic.clear == 0) return;
    const uint32_t values = depth == 15 ? 1u << 15 : 1u << 24;
    std::vector<uint64_t> used((values + 63) / 64, 0);
    for (const uint32_t v : px) {
        if (v & kClear) continue;
        const uint32_t code = depth == 15 ? v >> 1 : v;
        used[code / 64] |= uint64_t(1) << (code % 64);
    }
    uint32_t key = kClear;
    for (uint32_t code = 0; code < values && key == kClear; ++code)
        if (!(used[code / 64] & (uint64_t(1) << (code % 64)))) key = depth == 15 ? code << 1 : code;
    if (key == kClear)
        note(name,
             "every colour value is in use, so there is none left for transparency: alpha "
             "was dropped");
    else
        transparent = int32_t(key);
    for (uint32_t& v : px)
        if (v & kClear) v = key == kClear ? v & ~kClear : key;
}

// Reads back a file just written and compares it line by line with what
// was meant. With `before` (the file as walked before blocks were appended)
// only the blocks from its old end on are read: its header must still lead
// to them (the same prefix, flags and data offset), and the bytes between
// are the old file's, never written.
bool check_written(const std::string& path, const std::vector<BlockOut>& blocks, int depth,
                   const Picture* before, std::string& error) {
    const uint32_t mask = colour_mask(depth);
    const size_t first_block = before ? before->block_count : 0;
    LoadOptions opt;
    opt.decode = true;
    opt.first_block = first_block;
    if (before) opt.start_offset = before->end_offset;
    opt.max_pixels = UINT64_MAX;  // what was written was checked before
    // The blocks are compared as they are walked, none kept: a file of many
    // blocks costs no memory for them.
    bool same = true;
    opt.keep_blocks = false;
    opt.on_block = [&](size_t i, const PictureBlock& b, std::string&) {
        if (i < first_block) return true;
        const size_t j = i - first_block;
        same = same && j < blocks.size() && b.known && b.width == blocks[j].width &&
               b.height == blocks[j].height && b.x == blocks[j].x && b.y == blocks[j].y;
        return true;
    };
    opt.before_pixels = [&](const Picture& back, std::string& why) {
        same = same && back.header.depth == depth &&
               back.block_count == first_block + blocks.size() &&
               (!before ||
                (back.prefixed == before->prefixed && back.header.flags == before->header.flags &&
                 back.header.data_offset == before->header.data_offset));
        if (!same) why = "the file written does not read back as written";
        return same;
    };
    opt.on_line = [&](size_t i, int32_t y, const uint32_t* line, std::string& why) {
        const BlockOut& o = blocks[i - first_block];
        const uint32_t* want = o.pixels->data() + o.first + size_t(y) * size_t(o.width);
        for (int32_t x = 0; x < o.width; ++x) {
            if ((line[x] & mask) != (want[x] & mask)) {
                why = "does not read back as written";  // block N (TAG): ...
                return false;
            }
        }
        return true;
    };
    Picture back;
    LoadError err;
    if (!picture_load(path, opt, back, err)) {
        // Our own findings are told as they are; a failure to read is the
        // library's.
        const bool mismatch = err.what.find("as written") != std::string::npos;
        error = mismatch ? err.what : "the file written does not read back: " + err.what;
        return false;
    }
    return true;
}

// Writes a new PIC2 file through a temporary one and moves it into place;
// with `times`, the file gets them first.
bool write_pic2(const std::string& out_name, const FileOut& file,
                const std::vector<BlockOut>& blocks,
                const std::optional<struct stat>& times = std::nullopt) {
    OutputFile out;
    std::string error;
    if (!out.open(out_name, error) || !picture_write(out.path(), file, blocks, error) ||
        !check_written(out.path(), blocks, file.depth, nullptr, error) ||
        (times && out_name != "-" && !copy_times(out.path(), *times, error)) ||
        !out.commit(error)) {
        fail(out_name, error);
        return false;
    }
    return true;
}

// $PIC2_USER as the converter takes it: a name in UTF-8 (as a modern shell
// has it) is stored in Shift_JIS like the rest of the header, with '?' for a
// character Shift_JIS has no code for; other bytes are stored as they are.
std::string default_author() {
    const char* user = std::getenv("PIC2_USER");
    if (!user) return std::string();
    std::string sjis;
    return sjis_fit(utf8_to_sjis_replacing(user, sjis) ? sjis : std::string(user), 18);
}

// The name the library will store for a path whose last component is `name`,
// when it can be given back unchanged.
bool name_is_storable(const std::string& name) {
    return !name.empty() && name.find_first_of("/\\:.") == std::string::npos;
}

}  // namespace

namespace {

// Re-encodes the blocks of the PIC2 file at `path` (the input `name`) with
// the codec `tag`, one block at a time: a block is decoded, written and let
// go before the next, and the new file is then compared with the old one
// side by side, so that memory holds one block whatever their number.
bool recode_path(const std::string& name, const std::string& path, const std::string& out_name,
                 const std::string& tag, uint64_t max_pixels,
                 const std::optional<struct stat>& times) {
    const auto which = [](size_t i) { return "block " + std::to_string(i + 1); };
    // A first walk: the header, and what no block may have.
    Picture pic;
    LoadError err;
    LoadOptions walk;
    walk.keep_blocks = false;
    walk.on_block = [&](size_t i, const PictureBlock& b, std::string& why) {
        if (!b.known)
            why =
                which(i) + ": unknown tag '" + tag_display(b.tag) + "', which cannot be re-encoded";
        else if (b.has_transparent() && b.transparent == 0xFFFFFFFFu)
            why = which(i) + ": its transparent colour 0xFFFFFFFF cannot be written again";
        return why.empty();
    };
    if (!picture_load(path, walk, pic, err)) {
        fail(name, err.what);
        return false;
    }
    const Pic2Header& h = pic.header;
    FileOut file;
    file.saver = header_text(h.saver, 30);
    file.depth = h.depth;
    file.width = h.width;
    file.height = h.height;
    file.aux1 = h.aux1;
    file.aux2 = h.aux2;
    file.text_line = header_text(h.text_line, 30);
    file.has_comment = pic.has_comment;
    file.comment = pic.comment;
    file.author = header_text(h.author, 18);
    file.user_word = int16_t(h.user_word);
    if (h.flags & 1) {
        // The library holds and writes at most 256 entries.
        if (pic.palette_stated > pic.palette_count)
            note(name, "its palette record has " + std::to_string(pic.palette_stated) +
                           " entries; the new file keeps the first " +
                           std::to_string(pic.palette_count));
        file.palette_count = pic.palette_count;
        file.palette_bits = pic.palette_bits;
        file.palette = pic.palette;
    }
    // The header's file name is the old one where it can be given back.
    file.name = header_text(h.file_name, 8);
    if (!name_is_storable(file.name)) {
        file.name = out_name == "-" ? base_of(name) : base_of(out_name);
        note(name, "its file name field cannot be kept; the new file names itself");
    }

    OutputFile out;
    PictureWriter writer;
    std::string error;
    if (!out.open(out_name, error) || !writer.begin(out.path(), file, error)) {
        fail(out_name, error);
        return false;
    }
    const bool compressed = tag == "P2SS" || tag == "P2SF";
    std::string write_error;
    LoadOptions opt;
    opt.decode = opt.keep = true;
    opt.keep_blocks = false;
    opt.max_pixels = max_pixels;
    opt.on_decoded = [&](size_t i, const PictureBlock& b, std::string& why) {
        if (compressed && h.depth == 15) {
            for (const uint32_t v : b.pixels) {
                if (v & 1) {
                    why = which(i) + ": pixel words use bit 0, which " + tag +
                          " does not store; the recode would not be lossless";
                    return false;
                }
            }
        }
        BlockOut o;
        std::memcpy(o.tag.data(), tag.data(), 4);
        o.x = b.x;
        o.y = b.y;
        o.width = b.width;
        o.height = b.height;
        o.transparent = b.has_transparent() ? int32_t(b.transparent) : -1;
        o.pixels = &b.pixels;
        if (writer.add(o, write_error)) return true;
        why = write_error;
        return false;
    };
    Picture again;
    if (!picture_load(path, opt, again, err)) {
        if (!write_error.empty())
            fail(out_name, write_error);
        else
            fail(name, err.what);
        return false;
    }
    if (!writer.finish(error) || !picture_same_blocks(out.path(), path, error) ||
        (times && out_name != "-" && !copy_times(out.path(), *times, error)) ||
        !out.commit(error)) {
        fail(out_name, error);
        return false;
    }
    return true;
}

bool recode_file(const std::string& name, const std::string& out_name, const std::string& tag,
                 uint64_t max_pixels, const std::optional<struct stat>& times) {
    InputFile in;
    std::string error;
    if (!in.open(name, error, input_bytes_for(max_pixels))) {
        fail(name, error);
        return false;
    }
    return recode_path(name, in.path(), out_name, tag, max_pixels, times);
}

// The bands a picture is written in: as asked (never more than its lines),
// or, for a picture above 4 Mi pixels in a compressed codec, four, which
// cost a fraction of a percent in size and decode on four cores at once.
constexpr long kMostBands = 1024;
int band_count(long asked, const std::string& tag, int width, int height) {
    if (asked == 0)
        asked = int64_t(width) * height > (int64_t(4) << 20) && (tag == "P2SS" || tag == "P2SF")
                    ? 4
                    : 1;
    return int(std::max<long>(1, std::min<long>(asked, height)));
}

// encode given a PIC2 file: what recode does, unless an option asks for
// what recode keeps.
bool encode_pic2(const std::string& name, const InputFile& in, const std::string& out_name,
                 const Args& args, const std::string& tag, uint64_t max_pixels,
                 const std::optional<struct stat>& times) {
    for (const char* kept :
         {"depth", "author", "text-line", "saver", "comment", "strip", "bands"}) {
        if (args.has(kept)) {
            fail(name, std::string("a PIC2 file, which encode re-encodes as recode does, "
                                   "keeping its depth and header texts: --") +
                           kept + " cannot be applied");
            return false;
        }
    }
    note(name,
         "a PIC2 file: its blocks are re-encoded as 'pic2tool recode --codec " + tag + "' does");
    return recode_path(name, in.path(), out_name, tag, max_pixels, times);
}

}  // namespace

int cmd_encode(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, with_batch_options({{"output", 'o', true},
                                                           {"codec", 0, true},
                                                           {"depth", 0, true},
                                                           {"author", 0, true},
                                                           {"comment", 0, true},
                                                           {"text-line", 0, true},
                                                           {"saver", 0, true},
                                                           {"from", 0, true},
                                                           {"strip", 0, false},
                                                           {"bands", 0, true},
                                                           kMaxPixelsOption}));
    const bool cg = from_cg(args);
    const std::string tag = codec_arg(args, "P2SS");
    long bands = 0;  // 0: by the picture's size
    if (const auto b = args.get("bands"); b && !parse_int(*b, 1, kMostBands, bands))
        usage_error("--bands must be a number from 1 to " + std::to_string(kMostBands));
    long depth = 24;
    if (const auto d = args.get("depth");
        d && (!parse_int(*d, 15, 24, depth) || (depth != 15 && depth != 24)))
        usage_error("--depth must be 15 or 24");
    const uint64_t max_pixels = max_pixels_arg(args);
    // What the command line gives; the rest may come from each PNG's texts.
    HeaderMetadata given;
    if (args.has("author")) given.author = header_arg(args, "author", 18);
    if (args.has("text-line")) given.text_line = header_arg(args, "text-line", 30);
    if (args.has("saver")) given.saver = header_arg(args, "saver", 30);
    if (args.has("comment")) given.comment = header_arg(args, "comment", 0);
    const bool strip = args.has("strip");

    const auto convert = [&](const std::string& name, const std::string& out_name) {
        const auto times = preserved_times(args, name);
        InputFile in;
        if (!cg) {
            std::string error;
            if (!in.open(name, error, input_bytes_for(max_pixels))) {
                fail(name, error);
                return false;
            }
            if (image_file_is_pic2(in.path()))
                return encode_pic2(name, in, out_name, args, tag, max_pixels, times);
        }
        PicturePixels pic;
        std::vector<ImageText> text;
        if (!read_picture(name, max_pixels, cg, in, pic, strip ? nullptr : &text)) return false;
        std::vector<std::string> notes;
        const HeaderMetadata found = metadata_from_png(text, notes);
        for (const std::string& n : notes) note(name, n);
        FileOut file;
        file.depth = int16_t(depth);
        file.saver = given.saver.value_or(found.saver.value_or(kSaver));
        file.author = given.author.value_or(found.author.value_or(default_author()));
        file.text_line = given.text_line.value_or(found.text_line.value_or(""));
        const std::optional<std::string> comment = given.comment ? given.comment : found.comment;
        file.has_comment = comment.has_value();
        file.comment = comment.value_or("");
        file.time = found.time;
        BlockOut block;
        std::memcpy(block.tag.data(), tag.data(), 4);
        block.width = int16_t(pic.width);
        to_block_pixels(name, pic, file.depth, block.transparent);
        block.pixels = &pic.px;
        // Horizontal bands, one block each, which a reader can decode on as
        // many threads; the transparent colour is the whole picture's.
        const int count = band_count(bands, tag, pic.width, pic.height);
        std::vector<BlockOut> blocks;
        for (int i = 0; i < count; ++i) {
            const int top = int(int64_t(pic.height) * i / count);
            block.y = int16_t(top);
            block.height = int16_t(int64_t(pic.height) * (i + 1) / count - top);
            block.first = size_t(top) * size_t(pic.width);
            blocks.push_back(block);
        }
        file.name = out_name == "-" ? (name == "-" ? "stdin" : base_of(name)) : base_of(out_name);
        return write_pic2(out_name, file, blocks, times);
    };
    return convert_files(
        "encode", args, ".p2",
        {cg ? "give exactly one raw CG file" : "give exactly one PNG or netpbm file",
         "no output given (-o OUT.p2)"},
        convert);
}

void say_waiting(const std::string& name) {
    note(name, "waiting for another program to finish changing it");
}

int cmd_recode(const std::vector<std::string>& argv) {
    const Args args = parse_args(
        argv, with_batch_options({{"output", 'o', true}, {"codec", 0, true}, kMaxPixelsOption}));
    if (!args.has("codec")) usage_error("recode: no codec given (--codec TAG)");
    const std::string tag = codec_arg(args, "");
    const uint64_t max_pixels = max_pixels_arg(args);
    return convert_files(
        "recode", args, ".p2", {"give exactly one PIC2 file", "no output given (-o OUT.p2)"},
        [&](const std::string& name, const std::string& out_name) {
            return recode_file(name, out_name, tag, max_pixels, preserved_times(args, name));
        });
}

int cmd_append(const std::vector<std::string>& argv) {
    const Args args = parse_args(argv, {{"at", 0, true},
                                        {"codec", 0, true},
                                        {"author", 0, true},
                                        {"saver", 0, true},
                                        {"user-word", 0, true},
                                        kMaxPixelsOption});
    if (args.files.size() != 2) usage_error("append: give a PIC2 file and a PNG or netpbm file");
    const auto at = args.get("at");
    if (!at) usage_error("append: no position given (--at X,Y)");
    int16_t x = 0, y = 0;
    if (!parse_position(*at, x, y))
        usage_error("--at must be X,Y with X and Y from -32768 to 32767");
    const std::string tag = codec_arg(args, "P2SS");
    long user_word = -1;
    if (const auto u = args.get("user-word"); u && !parse_int(*u, 0, 65535, user_word))
        usage_error("--user-word must be a number from 0 to 65535");
    std::string author, saver;
    if (args.has("author")) author = header_arg(args, "author", 18);
    if (args.has("saver")) saver = header_arg(args, "saver", 30);
    const uint64_t max_pixels = max_pixels_arg(args);

    const std::string& name = args.files[0];
    const std::string& image_name = args.files[1];
    if (name == "-") usage_error("append: the PIC2 file is changed in place and cannot be '-'");
    // Everything that can be checked is checked before the file is
    // touched; append_block can then put it back after any failure.
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        fail(name, std::strerror(errno));
        return run_status();
    }
    if (!S_ISREG(st.st_mode)) {
        fail(name, "not a regular file");
        return run_status();
    }
    // The picture first, so that the file is locked no longer than the
    // append itself takes.
    InputFile in;
    PicturePixels image;
    if (!read_picture(image_name, max_pixels, false, in, image)) return run_status();
    // The library keeps the image extent in 16 bits.
    if (int32_t(x) + int32_t(image.width) > kMaxBlockSide ||
        int32_t(y) + int32_t(image.height) > kMaxBlockSide) {
        fail(image_name, "at " + *at + " the block would reach beyond 32767");
        return run_status();
    }
    // Another append meanwhile would start from the same old file, and the
    // last to finish would drop the other's block.
    FileLock lock;
    std::string error;
    if (!lock.lock(name, error, say_waiting)) {
        fail(name, error);
        return run_status();
    }
    // The file is read through the descriptor the append writes through,
    // and walked once: the library's append starts where this walk ended.
    FileChange change;
    WalkedFile walked;
    Picture pic;
    if (!change.open(name, lock, error) || !walk_for_append(change.fd(), walked, pic, error)) {
        fail(name, error);
        return run_status();
    }
    const int depth = pic.header.depth;
    if (depth != 15 && depth != 24) {
        fail(name, "a block of depth " + std::to_string(depth) + " cannot be made");
        return run_status();
    }
    BlockOut block;
    std::memcpy(block.tag.data(), tag.data(), 4);
    block.x = x;
    block.y = y;
    block.width = int16_t(image.width);
    block.height = int16_t(image.height);
    to_block_pixels(image_name, image, depth, block.transparent);
    block.pixels = &image.px;

    FileOut file;
    file.saver = args.has("saver") ? saver : header_text(pic.header.saver, 30);
    file.depth = int16_t(depth);
    file.aux1 = pic.header.aux1;
    file.aux2 = pic.header.aux2;
    file.author = args.has("author") ? author : header_text(pic.header.author, 18);
    file.user_word = int16_t(user_word >= 0 ? uint16_t(user_word) : pic.header.user_word);

    if (!append_block(name, change, walked, pic, file, block, error)) fail(name, error);
    return run_status();
}

bool walk_for_append(int fd, WalkedFile& walked, Picture& pic, std::string& error) {
    // The blocks are only counted: the append starts where they end.
    LoadError err;
    LoadOptions walk;
    walk.keep_blocks = false;
    if (!walked.load(fd, walk, pic, err)) {
        error = err.what;
        return false;
    }
    return true;
}

bool append_block(const std::string& name, FileChange& change, WalkedFile& walked,
                  const Picture& pic, const FileOut& file, const BlockOut& block,
                  std::string& error) {
    const int64_t header_at = pic.prefixed ? PIC2_PREFIX_SIZE : 0;
    // The library's append keeps the old file readable until its close has
    // linked the new block in, so a crash leaves the old file or the new
    // one; a failure short of that is undone from what `change` kept. Only
    // the new block is read back: the others are the old file's bytes.
    if (change.begin(header_at, header_at + pic.end_offset, error)) {
        // The library appends through the locked descriptor itself, so the
        // block goes to the file the lock holds; a name that has come to
        // stand for another file by the end is a failure, and undone.
        if (walked.append(file, block, error) && change.still_named(name, error) &&
            check_written(name, {block}, file.depth, &pic, error) && change.keep(error))
            return true;
        std::string why;
        if (!change.undo(why)) {
            error += "; putting the file back failed: " + why;
            return false;
        }
        error += "; the file is unchanged";
        return false;
    }
    if (!error.empty()) return false;
    // Too much behind the terminator to keep for undoing: the append works
    // on a copy that replaces the file only when all went well. The copy
    // keeps owner, mode and attributes; another name of the file would keep
    // the old picture, so a file with several is left alone.
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (st.st_nlink > 1) {
        error = "it has " + std::to_string(st.st_nlink) + " names (hard links) and more than " +
                std::to_string(FileChange::kMaxTail) +
                " bytes after its last block, so it cannot be changed in place and a copy "
                "would part its names; the file is unchanged";
        return false;
    }
    OutputFile out;
    out.always_sync();
    if (!out.open(name, error) || !copy_file(name, out.path(), error) ||
        !picture_append(out.path(), file, block, error) ||
        !check_written(out.path(), {block}, file.depth, &pic, error) || !out.commit(error)) {
        error += "; the file is unchanged";
        return false;
    }
    return true;
}
