// PIC2 files as the tool sees them: everything the library's public read
// operations give about a file, and files written through its write and
// append operations. No byte of a PIC2 file is read or written here except
// through the library.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pic2lib/pic2.h"

// The most pixels a picture may have unless the user gives another limit
// (--max-pixels). Sizes read from files are checked against it before
// anything is allocated, so a few bytes cannot ask for gigabytes.
inline constexpr uint64_t kDefaultMaxPixels = PIC2_DEFAULT_MAX_PIXELS;
// Largest block side: block sizes and positions are 16-bit signed.
inline constexpr int32_t kMaxBlockSide = 32767;

struct PictureBlock {
    std::array<char, 4> tag{};
    bool known = false;  // one of the library's four codecs
    int32_t offset = 0;  // position of the block header in the file
    uint32_t size = 0;   // bytes, the 26 header bytes included
    // The rest is only valid for known blocks.
    uint16_t flags = 0;
    int16_t width = 0;
    int16_t height = 0;
    int16_t x = 0;
    int16_t y = 0;
    uint32_t transparent = 0;
    // Pixel values as the codec delivered them, width * height of them, line
    // by line; 15-bit words in bits 0-15, 24-bit values in bits 0-23.
    std::vector<uint32_t> pixels;

    bool has_transparent() const { return (flags & 1) != 0; }
    std::string tag_text() const { return std::string(tag.data(), tag.size()); }
};

struct Picture {
    Pic2Header header{};
    bool prefixed = false;
    int palette_count = 0;   // entries held, at most 256
    int palette_stated = 0;  // entries the palette record says it has
    int palette_bits = 0;
    std::vector<std::array<uint8_t, 3>> palette;
    bool has_comment = false;  // the file holds a comment area
    std::string comment;       // its text, up to the first NUL, as stored
    // Every block's header, unless LoadOptions::keep_blocks is false.
    std::vector<PictureBlock> blocks;
    size_t block_count = 0;  // blocks walked, kept or not
    // Where the walk met the terminator: behind the last block walked.
    int32_t end_offset = 0;
};

// What went wrong while loading; `block` is the 1-based block concerned, or 0.
struct LoadError {
    int block = 0;
    std::string what;
};

// What picture_load does besides walking the blocks' headers.
struct LoadOptions {
    // Decode the known blocks from block `first_block` (0-based) on.
    bool decode = false;
    size_t first_block = 0;
    // Keep each decoded block's pixels in PictureBlock::pixels.
    bool keep = false;
    // Keep the blocks' headers in Picture::blocks. Without them memory does
    // not grow with the number of blocks: on_block sees each one instead
    // (before_pixels then finds no blocks).
    bool keep_blocks = true;
    // With decode, called with each decoded block (its pixels in it when
    // keep is set); without keep_blocks the pixels go after the call, so
    // that only one block is held at a time.
    std::function<bool(size_t index, const PictureBlock& block, std::string& error)> on_decoded;
    // Called with each block (0-based index) as the walk meets it.
    std::function<bool(size_t index, const PictureBlock& block, std::string& error)> on_block;
    // The most pixels the decoded blocks may have together; checked after
    // the walk, before anything is decoded.
    uint64_t max_pixels = kDefaultMaxPixels;
    // Called once, after that check and before the first block is decoded.
    std::function<bool(const Picture&, std::string& error)> before_pixels;
    // Called with each decoded line (block index 0-based, line number,
    // `width` values as PictureBlock::pixels holds them).
    std::function<bool(size_t block, int32_t y, const uint32_t* line, std::string& error)> on_line;
    // With `canvas`, the blocks are not handed on line by line but composed
    // in one call (pic2_decode_rgba, with compose_flags) onto the canvas
    // pic2_canvas_size gives: `canvas` is called with its size after
    // before_pixels and gives width * height * 4 bytes (null with the
    // error to refuse it).
    std::function<uint8_t*(const Picture&, int32_t width, int32_t height, std::string& error)>
        canvas;
    unsigned compose_flags = 0;
    // With start_offset >= 0, the walk starts at the block whose header
    // stands there (an offset an earlier walk of the same file gave), taken
    // as block first_block: the blocks before it count in block_count
    // without being walked again.
    int32_t start_offset = -1;
};

// Reads the file's header and walks its blocks, then decodes them as the
// options say. On failure returns false with what was read so far in `pic`
// and the cause in `err`.
bool picture_load(const std::string& path, const LoadOptions& options, Picture& pic,
                  LoadError& err);
// All blocks decoded and kept (with_pixels), or only walked.
bool picture_load(const std::string& path, bool with_pixels, Picture& pic, LoadError& err);

// "N pixels, more than the limit of L (...)", for a message about a
// picture over the pixel limit.
std::string pixel_limit_text(uint64_t pixels, uint64_t limit);

// Text fields of the header without their space padding (Shift_JIS bytes).
std::string header_text(const char* field, size_t width);

// Pixel value comparisons ignore the bits a depth does not carry.
inline uint32_t colour_mask(int depth) {
    return depth == 15 ? 0xFFFEu : 0xFFFFFFu;
}

// A block to be written.
struct BlockOut {
    std::array<char, 4> tag{};
    int16_t x = 0;
    int16_t y = 0;
    int16_t width = 0;
    int16_t height = 0;
    int32_t transparent = -1;                       // -1: none
    const std::vector<uint32_t>* pixels = nullptr;  // width * height values
    size_t first = 0;  // where in *pixels the block's first value stands
};

// Everything a new file's header gets.
struct FileOut {
    std::string saver;
    int16_t depth = 24;
    int16_t width = -1;
    int16_t height = -1;
    int16_t aux1 = 0;
    int16_t aux2 = 0;
    std::string text_line;
    bool has_comment = false;
    std::string comment;
    std::string author;
    int16_t user_word = 0;
    // The header's time; none: the moment the file is closed.
    std::optional<uint32_t> time;
    int palette_count = 0;
    int palette_bits = 0;
    std::vector<std::array<uint8_t, 3>> palette;
    // The name the header's file name field is made from, as the library
    // makes it from a path it creates; empty: the written path's own.
    std::string name;
};

// A PIC2 file written block by block: begin, add each block, finish. A
// writer that is not finished closes its file as it stands (incomplete).
struct PictureWriter {
    bool begin(const std::string& path, const FileOut& file, std::string& error);
    bool add(const BlockOut& block, std::string& error);
    bool finish(std::string& error);
    ~PictureWriter();

    Pic2File* h_ = nullptr;
    int depth_ = 0;
};

// Creates a PIC2 file at path holding the blocks. False with the cause in
// `error` on failure (the file at path is then incomplete).
bool picture_write(const std::string& path, const FileOut& file,
                   const std::vector<BlockOut>& blocks, std::string& error);

// Do the PIC2 files at path (just written) and original hold the same
// blocks: places, sizes, transparent colours and pixels, whatever the
// codecs? Both are decoded side by side, a line of each at a time. False
// with what differs or failed in `error`.
bool picture_same_blocks(const std::string& path, const std::string& original, std::string& error);

// Adds one block to an existing file through pic2_append; the saver settings
// take saver, depth, aux1 and aux2 from `file`, width and height -1.
bool picture_append(const std::string& path, const FileOut& file, const BlockOut& block,
                    std::string& error);

// A PIC2 file read through a descriptor open for reading and writing (the
// caller's, which stays open), held after its walk, so that a block can be
// added where the walk ended without walking the file again: for an append
// on the very file a lock was taken on, whatever its name comes to stand
// for meanwhile.
class WalkedFile {
  public:
    WalkedFile() = default;
    ~WalkedFile();
    WalkedFile(const WalkedFile&) = delete;
    WalkedFile& operator=(const WalkedFile&) = delete;

    // Reads and walks the file as picture_load does a path (no canvas).
    bool load(int fd, const LoadOptions& options, Picture& pic, LoadError& err);
    // Adds one block behind the walked ones, as picture_append does, and
    // lets the file go.
    bool append(const FileOut& file, const BlockOut& block, std::string& error);

  private:
    Pic2File* h_ = nullptr;
};

// Is the tag one of the library's codecs?
bool tag_is_known(const std::string& tag);
