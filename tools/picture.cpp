/*
 * Loads, compares and writes PIC2 files through the library's handles and turns its return codes
 * into messages, naming the block and line where they are known. Loading walks the block headers
 * first and adds up the pixels to be decoded; only when they pass the limit does a second walk
 * decode them, or a single call compose them onto the caller's canvas. Writing hands over saver
 * and palette before the file is created or opened for appending, then fills the lines the coder
 * asks for and closes the handle. Failures come from the handle or from the shared pic2_errno,
 * which is zeroed before a file is opened.
 */
#include "tools/picture.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "platform/fileio.h"

namespace {

// The index is the 1-based one of messages, so callers holding a 0-based index add 1: index 2 of
// the walk gives "block 3 (P2SS)".
std::string block_name(int index, const PictureBlock& b) {
    return "block " + std::to_string(index) + " (" + b.tag_text() + ")";
}

// The code a failure left: the handle's own when it has one.
int failure_code(const Pic2File* h) {
    // The fallback is shared by all handles, so callers zero pic2_errno before the operation;
    // otherwise the code of an earlier failure could be named.
    if (pic2_error(h) != 0) return pic2_error(h);
    return pic2_errno;
}

// The library's words for a code, for messages.
std::string code_words(int code) {
    return pic2_strerror(code);
}

// Decodes the current block, a known one, handing its lines on and keeping
// them when asked.
bool load_block_pixels(Pic2File* h, int depth, size_t index, PictureBlock& b,
                       const LoadOptions& opt, LoadError& err) {
    // Returns false so that a failure can be reported and returned in one statement.
    const auto fail = [&](const std::string& what) {
        err = {int(index) + 1, block_name(int(index) + 1, b) + ": " + what};
        return false;
    };
    pic2_errno = 0;
    if (pic2_begin_read(h) != 0) return fail("cannot decode: " + code_words(failure_code(h)));
    // 15-bit words arrive sign-extended; the mask takes the copies of the sign off again, so that
    // -1 becomes 0xFFFF and not 0xFFFFFFFF.
    const uint32_t mask = depth == 15 ? 0xFFFFu : 0xFFFFFFu;
    b.pixels.clear();
    // One line, reused for the whole block. check_block has refused negative widths by now, which
    // would turn into a huge size here.
    std::vector<uint32_t> values(size_t(b.width));
    int32_t expected = 0;
    for (;;) {
        int32_t* line = nullptr;
        // A result from 0 up is the number of the line delivered, -2 is the regular end, and other
        // negative values are failures.
        const int16_t n = pic2_line(h, &line);
        if (n == -2) break;
        if (n < 0)
            return fail("line " + std::to_string(expected) + ": " + code_words(failure_code(h)));
        // Lines must come as 0, 1, 2 and so on. The test against the height stops a block that
        // delivers more than its header states: with height 2 a third line has n equal to
        // expected, both 2, and is still refused.
        if (n != expected || expected >= b.height || line == nullptr)
            return fail("the decoder delivered line " + std::to_string(n) + " where line " +
                        std::to_string(expected) + " was due");
        for (int32_t x = 0; x < b.width; ++x) values[size_t(x)] = uint32_t(line[x]) & mask;
        if (opt.keep) b.pixels.insert(b.pixels.end(), values.begin(), values.end());
        std::string why;
        // A false from the callback ends the load; its text goes behind the block's name in the
        // message.
        if (opt.on_line && !opt.on_line(index, expected, values.data(), why)) return fail(why);
        ++expected;
    }
    // The opposite case: the decoder ended properly, but too early.
    if (expected != b.height)
        return fail("the block ended after " + std::to_string(expected) + " of " +
                    std::to_string(b.height) + " lines");
    return true;
}

// Checks a block that is to be decoded before any decoding is done, and
// adds its pixels to `total`.
bool check_block(int depth, size_t i, const PictureBlock& b, uint64_t& total, LoadError& err) {
    const int index = int(i) + 1;
    // The depth belongs to the file but is checked per block to be decoded, so a file of another
    // depth can still be walked, and fails only when it has a known block to decode.
    if (depth != 15 && depth != 24) {
        err = {index, block_name(index, b) + ": pixels of depth " + std::to_string(depth) +
                          " cannot be decoded"};
        return false;
    }
    // Must come before the sum: a width of -1 cast to uint64_t would be 2 to the 64th minus 1.
    if (b.width < 0 || b.height < 0) {
        err = {index, block_name(index, b) + ": invalid size " + std::to_string(b.width) + " x " +
                          std::to_string(b.height)};
        return false;
    }
    // Sides reach 32767, so one block can add 1073676289 pixels. Five such blocks would overflow
    // 32 bits; 64 bits hold billions of them.
    total += uint64_t(b.width) * uint64_t(b.height);
    return true;
}

// The current block's header as the tool keeps it.
PictureBlock current_block(Pic2File* h, bool known) {
    PictureBlock b;
    const Pic2BlockHeader& bh = *pic2_block(h);
    std::memcpy(b.tag.data(), bh.tag, 4);
    b.known = known;
    b.offset = pic2_block_offset(h);
    b.size = bh.size;
    // For an unknown codec these fields keep their zeros, so the block counts as 0 x 0 without a
    // transparent colour.
    if (b.known) {
        b.flags = bh.flags;
        b.width = bh.width;
        b.height = bh.height;
        b.x = bh.x;
        b.y = bh.y;
        b.transparent = bh.transparent;
    }
    return b;
}

// Composes the walked and checked file onto the caller's canvas. A failure
// is told as the block-by-block decode tells it: which block, which line.
bool compose(Pic2File* h, const std::string& path, const LoadOptions& opt, const Picture& pic,
             LoadError& err) {
    // The canvas size comes from the library and may differ from that of a single block, so the
    // caller is asked for memory only once it is known.
    int32_t width = 0, height = 0;
    if (pic2_canvas_size(h, &width, &height) != 0) {
        err = {0, code_words(failure_code(h))};
        return false;
    }
    std::string why;
    uint8_t* rgba = opt.canvas(pic, width, height, why);
    if (!rgba) {
        err = {0, why};
        return false;
    }
    pic2_errno = 0;
    // The caller's canvas callback has applied the pixel limit.
    if (pic2_decode_rgba(h, rgba, size_t(width) * 4, opt.compose_flags, INT64_MAX) == 0)
        return true;
    // Saved now because the second reading below resets pic2_errno.
    const int code = failure_code(h);
    // The composing call tells only a code, so the file is read again from its path, block by
    // block, to find the block and line. No canvas is set, so this cannot come back here, and the
    // pixel limit is lifted so that it cannot hide the real cause. If the second reading succeeds,
    // the saved code is reported for the whole file.
    LoadOptions again;
    again.decode = true;
    again.first_block = opt.first_block;
    again.keep_blocks = false;
    again.max_pixels = UINT64_MAX;
    Picture scratch;
    if (picture_load(path, again, scratch, err)) err = {0, "cannot decode: " + code_words(code)};
    return false;
}

// Closes a handle whatever happens to the caller.
struct HandleCloser {
    // May be null; then nothing is closed.
    Pic2File* h;
    ~HandleCloser() {
        if (h) pic2_close(h);
    }
};

// Neither library call takes a handle: the settings are handed over ahead of the pic2_create or
// pic2_append that follows, so this has to run before it. Width and height are parameters because
// an append passes -1 for both.
void set_saver_settings(const FileOut& f, int16_t width, int16_t height) {
    pic2_set_saver(f.saver.c_str(), f.depth, width, height, f.aux1, f.aux2, 0);
    std::vector<uint8_t> entries;
    // Flattens the entries to bytes: {1,2,3} and {4,5,6} become 1 2 3 4 5 6. The count is passed
    // separately, so the caller has to keep palette_count in step with palette.
    for (const auto& e : f.palette) entries.insert(entries.end(), e.begin(), e.end());
    pic2_set_palette(int16_t(f.palette_count), int16_t(f.palette_bits),
                     entries.empty() ? nullptr : entries.data());
}

// Value for a line slot: 15-bit words are held sign-extended, as the
// library's readers deliver them.
inline int32_t slot_value(uint32_t v, int depth) {
    // For depth 15, 0x8001 becomes -32767, held as 0xFFFF8001. For other depths the top byte is
    // dropped: 0xFF123456 becomes 0x123456.
    return depth == 15 ? int32_t(int16_t(uint16_t(v))) : int32_t(v & 0xFFFFFFu);
}

// The coder leads: each call returns the number of the line it wants next and a buffer to put it
// in, until it returns -2. On failure the handle stays open, and closing or abandoning it is left
// to the caller.
bool write_block(Pic2File* h, int depth, const BlockOut& b, std::string& error) {
    int32_t* line = nullptr;
    // The four tag bytes carry no terminator; the fifth byte gives them one for the library and
    // the messages.
    char tag[5] = {};
    std::memcpy(tag, b.tag.data(), 4);
    pic2_errno = 0;
    int32_t n = pic2_begin_write(h, &line, b.x, b.y, b.width, b.height, tag, b.transparent);
    if (n < 0) {
        error = std::string("cannot begin a ") + tag + " block: " + code_words(failure_code(h));
        return false;
    }
    // A two-pass coder asks for every line twice; anything far beyond that
    // means the codec lost its way.
    const int64_t limit = 4 * (int64_t(b.height) + 1);
    int64_t supplied = 0;
    while (n >= 0) {
        if (line == nullptr || ++supplied > limit) {
            error = std::string("the ") + tag + " coder asked for lines without end";
            return false;
        }
        if (n < b.height) {
            const uint32_t* src = b.pixels->data() + b.first + size_t(n) * size_t(b.width);
            for (int32_t x = 0; x < b.width; ++x) line[x] = slot_value(src[x], depth);
        } else {
            // A block of no lines still takes one line of zeros.
            for (int32_t x = 0; x < b.width; ++x) line[x] = 0;
        }
        n = pic2_line(h, &line);
    }
    // The loop ends on any negative number, but only -2 means the block is complete.
    if (n != -2) {
        error = std::string("cannot write a ") + tag + " block: " + code_words(failure_code(h));
        return false;
    }
    return true;
}

// Writes the blocks in order, stopping at the first that fails, and closes
// the handle; false with the first failure in error.
bool write_blocks_and_close(Pic2File* h, int depth, std::span<const BlockOut> blocks,
                            std::string& error) {
    // Takes over the handle and closes it even after a failed block. An error from the close is
    // reported only if the blocks went well, so that it does not cover the first cause.
    bool ok = true;
    for (const BlockOut& b : blocks) {
        if (!write_block(h, depth, b, error)) {
            ok = false;
            break;
        }
    }
    pic2_errno = 0;
    const int closed = pic2_close(h);
    if (ok && closed != 0) {
        // The handle is gone after the close, so failure_code cannot be asked; only pic2_errno is
        // left.
        error = "cannot finish the file: " + code_words(pic2_errno);
        ok = false;
    }
    return ok;
}

}  // namespace

bool tag_is_known(const std::string& tag) {
    // The library gets a bare pointer without a length, so the size has to be checked first.
    return tag.size() == 4 && pic2_has_codec(tag.data());
}

// A field that fills its whole width has no NUL, hence the bound. Only trailing spaces go: " AB  "
// gives " AB", and a field of spaces gives an empty string.
std::string header_text(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    while (n > 0 && field[n - 1] == ' ') --n;
    return std::string(field, n);
}

std::string pixel_limit_text(uint64_t pixels, uint64_t limit) {
    return std::to_string(pixels) + " pixels, more than the limit of " + std::to_string(limit) +
           " (--max-pixels N sets another)";
}

bool picture_load(const std::string& path, bool with_pixels, Picture& pic, LoadError& err) {
    LoadOptions opt;
    opt.decode = opt.keep = with_pixels;
    return picture_load(path, opt, pic, err);
}

namespace {

// Why a file did not open.
std::string open_failure() {
    return pic2_errno == PIC2_EFORMAT
               ? "not a PIC2 file or a damaged header (format unknown or invalid)"
               : code_words(pic2_errno);
}

// What picture_load does with the file once open at h (path names it for
// a second reading when composing fails).
bool load_opened(Pic2File* h, const std::string& path, const LoadOptions& opt, Picture& pic,
                 LoadError& err) {
    pic.header = *pic2_header(h);
    pic.prefixed = pic2_is_prefixed(h) != 0;
    pic.palette_count = pic2_palette_count(h);
    pic.palette_stated = pic2_palette_stated(h);
    pic.palette_bits = pic2_palette_bits(h);
    // Bounds the loop below to 0 to 256 entries, whatever count the library gives.
    const int held = pic.palette_count < 0 ? 0 : pic.palette_count > 256 ? 256 : pic.palette_count;
    const uint8_t* entries = pic2_palette_entries(h);
    for (int i = 0; i < held; ++i)
        pic.palette.push_back({entries[3 * i], entries[3 * i + 1], entries[3 * i + 2]});
    // The comment area is what lies between the palette record (all of it,
    // the entries beyond those held included) and the blocks.
    const int64_t palette_end =
        PIC2_HEADER_SIZE + ((pic.header.flags & 1) ? 3 + 3 * int64_t(pic.palette_stated) : 0);
    if (const char* comment = pic2_comment(h)) pic.comment = comment;
    // Judged by room and not by text, so an empty comment counts too. With 16 stated entries the
    // palette record takes 3 + 48 = 51 bytes; blocks starting 52 bytes behind the header leave one
    // byte of comment area.
    pic.has_comment = int64_t(pic.header.data_offset) > palette_end;

    // The first walk reads the block headers and checks, before anything is
    // decoded, what the decoding will take. The first failure found counts,
    // in the order of the blocks.
    uint64_t total = 0;
    // Held back until the walk is over, so that on_block still sees the later blocks and
    // block_count is complete. A walk that breaks off is reported in its place.
    LoadError check_err;
    const bool jump = opt.start_offset >= 0;
    // Shared by both walks, so that they start at the same block.
    const auto first = [&] {
        return jump ? pic2_block_at(h, opt.start_offset) : pic2_first_block(h);
    };
    // Starting from first_block keeps indexes counted over the whole file: with first_block 5, the
    // first block walked has index 5 and is called block 6 in messages.
    pic.block_count = jump ? opt.first_block : 0;
    // Stands if the walk finds no block at all.
    pic.end_offset = jump ? opt.start_offset : int32_t(pic.header.data_offset);
    // A walk that only counts makes no record of each block.
    const bool look = opt.decode || opt.on_block || opt.keep_blocks;
    // A result of 1 is a block of a known codec, another positive one a block of an unknown codec,
    // 0 the end, and a negative one a failure.
    int r = first();
    for (; r > 0; r = pic2_next_block(h)) {
        const size_t i = pic.block_count;
        // The size includes the block's header, so a block at 200 of size 126 ends at 326. The
        // last block walked leaves its value here.
        pic.end_offset = pic2_block_offset(h) + int32_t(pic2_block(h)->size);
        if (look) {
            PictureBlock b = current_block(h, r == 1);
            // Unknown blocks and those before first_block are not decoded and so do not count
            // towards the limit.
            if (opt.decode && b.known && i >= opt.first_block && check_err.what.empty())
                check_block(pic.header.depth, i, b, total, check_err);
            if (opt.on_block) {
                std::string why;
                // A refusal ends the load at once, before the block is kept or counted, and goes
                // ahead of any check failure held back.
                if (!opt.on_block(i, b, why)) {
                    err = {int(i) + 1, why};
                    return false;
                }
            }
            if (opt.keep_blocks) pic.blocks.push_back(std::move(b));
        }
        ++pic.block_count;
    }
    // block_count holds the blocks read successfully, so the one that failed is the next.
    if (r < 0) {
        const int index = int(pic.block_count) + 1;
        err = {index, "block " + std::to_string(index) + ": " + code_words(failure_code(h))};
        return false;
    }
    // A load that only walks ends here; the pixel limit does not apply to it.
    if (!opt.decode) return true;
    if (!check_err.what.empty()) {
        err = check_err;
        return false;
    }
    // Over the whole file: many blocks within the limit each must not add
    // up to more than it.
    if (total > opt.max_pixels) {
        err = {0, "its blocks hold " + pixel_limit_text(total, opt.max_pixels)};
        return false;
    }
    if (opt.before_pixels) {
        std::string why;
        if (!opt.before_pixels(pic, why)) {
            err = {0, why};
            return false;
        }
    }
    // On this path on_line, on_decoded and keep have no effect.
    if (opt.canvas) return compose(h, path, opt, pic, err);
    // A second walk over the same blocks, now decoding them.
    PictureBlock walked;
    r = first();
    // Bounded by block_count as well, so that a second walk that finds more blocks than the first
    // does not decode the extra ones.
    for (size_t i = jump ? opt.first_block : 0; r > 0 && i < pic.block_count;
         ++i, r = pic2_next_block(h)) {
        // Skipped blocks are still stepped over, so that i stays the block's index.
        if (i < opt.first_block || r != 1) continue;
        PictureBlock& b = opt.keep_blocks ? pic.blocks[i] : walked;
        // A fresh record replaces the previous one together with its pixels, which keeps just one
        // block in memory.
        if (!opt.keep_blocks) b = current_block(h, true);
        if (!load_block_pixels(h, pic.header.depth, i, b, opt, err)) return false;
        if (opt.on_decoded) {
            std::string why;
            if (!opt.on_decoded(i, b, why)) {
                err = {int(i) + 1, why};
                return false;
            }
        }
    }
    if (r < 0) {
        err = {0, code_words(failure_code(h))};
        return false;
    }
    return true;
}

}  // namespace

bool picture_load(const std::string& path, const LoadOptions& opt, Picture& pic, LoadError& err) {
    pic = Picture{};
    err = {};
    pic2_errno = 0;
    Pic2File* h = pic2_open(path.c_str());
    if (!h) {
        err.what = open_failure();
        return false;
    }
    // Closes h on every return. What pic holds stays valid, since the header, palette, comment and
    // pixels are copies.
    HandleCloser closer{h};
    return load_opened(h, path, opt, pic, err);
}

bool PictureWriter::begin(const std::string& path, const FileOut& file, std::string& error) {
    set_saver_settings(file, file.width, file.height);
    pic2_errno = 0;
    // On failure h_ is null, so add refuses and the destructor does nothing.
    h_ = pic2_create(path.c_str(), file.text_line.c_str(),
                     file.has_comment ? file.comment.c_str() : nullptr, file.author.c_str(),
                     file.user_word);
    if (!h_) {
        error = "cannot create: " + code_words(pic2_errno);
        return false;
    }
    depth_ = file.depth;
    if (file.time) pic2_set_time(h_, *file.time);
    if (!file.name.empty()) {
        // Its last component up to the first dot, as pic2_create takes one.
        const size_t cut = file.name.find_last_of(":/\\");
        // "dir/photo.pic2" gives "photo", and "holiday01.pic2" is cut to the 8 bytes "holiday0".
        // Without a dot, find returns npos and the min leaves 8, which substr shortens to what
        // there is.
        const std::string base = file.name.substr(cut == std::string::npos ? 0 : cut + 1);
        pic2_set_file_name(h_, base.substr(0, std::min(base.find('.'), size_t(8))).c_str());
    }
    return true;
}

bool PictureWriter::add(const BlockOut& block, std::string& error) {
    // Without an open file this returns false and leaves error as it is. After a failed block the
    // handle stays with the writer for the destructor.
    return h_ && write_block(h_, depth_, block, error);
}

bool PictureWriter::finish(std::string& error) {
    Pic2File* h = h_;
    // Cleared before the close, so that the destructor does not touch the handle again, even if
    // the close fails.
    h_ = nullptr;
    pic2_errno = 0;
    if (!h || pic2_close(h) != 0) {
        error = "cannot finish the file: " + code_words(pic2_errno);
        return false;
    }
    return true;
}

PictureWriter::~PictureWriter() {
    // Reached with a handle only when finish was not called, for example after a failed add.
    if (h_) pic2_abandon(h_);
}

bool picture_write(const std::string& path, const FileOut& file,
                   const std::vector<BlockOut>& blocks, std::string& error) {
    // The early returns below leave the begun file to this object's destructor.
    PictureWriter w;
    if (!w.begin(path, file, error)) return false;
    for (const BlockOut& b : blocks)
        if (!w.add(b, error)) return false;
    return w.finish(error);
}

bool picture_append(const std::string& path, const FileOut& file, const BlockOut& block,
                    std::string& error) {
    set_saver_settings(file, -1, -1);
    pic2_errno = 0;
    Pic2File* h = pic2_append(path.c_str(), file.text_line.c_str(),
                              file.has_comment ? file.comment.c_str() : nullptr,
                              file.author.c_str(), file.user_word);
    if (!h) {
        error = "cannot append: " + code_words(pic2_errno);
        return false;
    }
    // Passes a span of one over the caller's block, without a copy, and hands over h, which is
    // closed there in either case.
    return write_blocks_and_close(h, file.depth, {&block, 1}, error);
}

namespace {

// A descriptor as the library's stream, through the host's file operations
// (which tests make fail); the caller keeps and closes it.
constexpr Pic2Io kDescriptorIo = {fd_user_read, fd_user_write, fd_user_seek,
                                  nullptr,      fd_user_sync,  nullptr};

}  // namespace

WalkedFile::~WalkedFile() {
    if (h_) pic2_close(h_);
}

bool WalkedFile::load(int fd, const LoadOptions& opt, Picture& pic, LoadError& err) {
    pic = Picture{};
    err = {};
    // Lets go of the file of an earlier load, whose handle is overwritten below.
    if (h_) pic2_close(h_);
    pic2_errno = 0;
    h_ = pic2_open_io(&kDescriptorIo, fd_as_user(fd));
    if (!h_) {
        err.what = open_failure();
        return false;
    }
    // A failed compose reads the file again by its path, and there is none here, so the canvas is
    // taken out.
    LoadOptions walk = opt;
    walk.canvas = nullptr;
    // The handle stays open in h_ afterwards, because append continues on it.
    return load_opened(h_, std::string(), walk, pic, err);
}

bool WalkedFile::append(const FileOut& file, const BlockOut& block, std::string& error) {
    set_saver_settings(file, -1, -1);
    pic2_errno = 0;
    // Needs a load before it; without a handle the append is refused as PIC2_EFORMAT.
    Pic2File* h = h_ ? pic2_append_walked(h_, file.author.c_str(), file.user_word) : nullptr;
    if (!h) {
        error = "cannot append: " + code_words(h_ ? pic2_errno : int16_t(PIC2_EFORMAT));
        return false;
    }
    // From here h is closed by write_blocks_and_close, and a handle left in h_ would be closed a
    // second time. When the append was refused above, h_ keeps its handle for the destructor.
    h_ = nullptr;
    return write_blocks_and_close(h, file.depth, {&block, 1}, error);
}

bool picture_same_blocks(const std::string& path, const std::string& original, std::string& error) {
    pic2_errno = 0;
    Pic2File* a = pic2_open(path.c_str());
    HandleCloser close_a{a};
    if (!a) {
        error = "the file written does not read back: " + code_words(pic2_errno);
        return false;
    }
    pic2_errno = 0;
    Pic2File* b = pic2_open(original.c_str());
    HandleCloser close_b{b};
    if (!b) {
        error = "the original does not read again: " + code_words(pic2_errno);
        return false;
    }
    const int depth = pic2_header(a)->depth;
    // At depth 15 bit 0 is left out of the comparison, so 0x1234 and 0x1235 count as the same
    // pixel.
    const uint32_t mask = colour_mask(depth);
    const auto differs = [&](size_t i, const std::string& what) {
        error = "block " + std::to_string(i + 1) + ": " + what;
        return false;
    };
    if (depth != pic2_header(b)->depth) {
        error = "the file written does not read back as written";
        return false;
    }
    int ra = pic2_first_block(a);
    int rb = pic2_first_block(b);
    // Both files advance together, and the loop ends only by the returns inside it.
    for (size_t i = 0;; ++i, ra = pic2_next_block(a), rb = pic2_next_block(b)) {
        // Failures are sorted out before the results are compared, so that a read error is not
        // reported as a difference.
        if (ra < 0) {
            error = "the file written does not read back: " + code_words(failure_code(a));
            return false;
        }
        if (rb < 0) {
            error = "the original does not read again: " + code_words(failure_code(b));
            return false;
        }
        // The only way to succeed: both files end at the same block. If one ends earlier, the next
        // test catches it, as it does a block of an unknown codec, which cannot be decoded for
        // comparison.
        if (ra == 0 && rb == 0) return true;
        if (ra != 1 || rb != 1) return differs(i, "does not read back as written");
        const Pic2BlockHeader& ha = *pic2_block(a);
        const Pic2BlockHeader& hb = *pic2_block(b);
        // Codec and stored size are left out, since they may differ for the same picture. The
        // transparent colour counts only when bit 0 of the flags says there is one.
        if (ha.x != hb.x || ha.y != hb.y || ha.width != hb.width || ha.height != hb.height ||
            (ha.flags & 1) != (hb.flags & 1) ||
            ((ha.flags & 1) && ha.transparent != hb.transparent))
            return differs(i, "does not read back as written");
        pic2_errno = 0;
        if (pic2_begin_read(a) != 0)
            return differs(i,
                           "the file written does not read back: " + code_words(failure_code(a)));
        if (pic2_begin_read(b) != 0)
            return differs(i, "the original does not read again: " + code_words(failure_code(b)));
        for (int32_t y = 0;; ++y) {
            int32_t* la = nullptr;
            int32_t* lb = nullptr;
            const int16_t na = pic2_line(a, &la);
            const int16_t nb = pic2_line(b, &lb);
            if (na == -2 && nb == -2) break;
            if (na < 0 && na != -2)
                return differs(
                    i, "the file written does not read back: " + code_words(failure_code(a)));
            if (nb < 0 && nb != -2)
                return differs(i,
                               "the original does not read again: " + code_words(failure_code(b)));
            if (na != nb || na != y || !la || !lb)
                return differs(i, "does not read back as written");
            // One width serves both lines, because the headers were found equal above.
            for (int32_t x = 0; x < ha.width; ++x)
                if ((uint32_t(la[x]) & mask) != (uint32_t(lb[x]) & mask))
                    return differs(i, "does not read back as written");
        }
    }
}
