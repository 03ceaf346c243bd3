// The inside of the PIC2 library, shared by pic2lib/ and the codecs: the
// handle's fields, the buffer set, the codec table and state, byte I/O and
// the codecs' entry points. Callers of the library use pic2lib/pic2.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pic2lib/pic2.h"

inline constexpr int kPic2IoBufSize = 8192;
// Reads of a stream go through a buffer of this many bytes, so that walking
// blocks (a seek and two small reads each) costs a few large reads; reads
// at least this long go straight to their place.
inline constexpr int kPic2ReadBufSize = 32768;
inline constexpr int kPic2CodecStateSize = 64;

// --- The buffer set of a block ---
// Three wide line buffers of 32-bit cells, five narrow ones of bytes, each
// of the block width plus a margin on both sides, and three tables.
inline constexpr int kPic2BufferMargin = 4;  // cells before and after a line
inline constexpr int kPic2WideBuffers = 3;
inline constexpr int kPic2NarrowBuffers = 5;
inline constexpr size_t kPic2Table64kSize = 65536;
inline constexpr size_t kPic2Table1kSize = 1024;
inline constexpr size_t kPic2Table32kSize = 32768;

// Cells of every line buffer for a block width.
constexpr size_t pic2_buffer_cells(int32_t width) {
    return size_t(width < 0 ? 0 : width) + 2 * kPic2BufferMargin;
}

// The buffer set pic2_work_area_size (pic2.h) gives callers for a width.
constexpr size_t pic2_buffer_set_size(int32_t width) {
    return pic2_buffer_cells(width) * (kPic2WideBuffers * sizeof(int32_t) + kPic2NarrowBuffers) +
           kPic2Table64kSize + kPic2Table1kSize + kPic2Table32kSize;
}
static_assert(pic2_buffer_set_size(0) == 17 * 8 + 99328);

// Codec contract: line function (read or write side) and the depth-specific
// pixel routine. Each codec documents what its pixel routine takes and gives.
using Pic2LineFn = int16_t (*)(Pic2File* h, int32_t** line_buf);
using Pic2PixelFn = int32_t (*)(Pic2File* h, int32_t arg);
using Pic2BeginReadFn = int16_t (*)(Pic2File* h);
using Pic2BeginWriteFn = int16_t (*)(Pic2File* h, int32_t** line_buf);

struct Pic2Format {
    char tag[4];
    Pic2BeginReadFn begin_read;
    Pic2BeginWriteFn begin_write;
};

enum class Pic2Mode : uint8_t { read = 0, write = 1 };

// One open PIC2 file. Allocated zero-filled by pic2_create / pic2_open /
// pic2_append, released by pic2_close.
struct Pic2File {
    Pic2Header* header;
    Pic2BlockHeader* block;
    int16_t palette_count;
    int16_t palette_bits;
    uint8_t palette[256][3];
    char* comment;
    // The stream: the caller's table, or the library's own over a
    // descriptor (user holds it) for the path functions. A file held in
    // memory has no table: its bytes are the read buffer.
    Pic2Io io;
    void* io_user;
    bool close_on_failure;  // a failed open or create closes the stream (path functions)
    bool in_memory;
    int64_t pos;         // stream offset of the next read or write, prefix included
    int64_t stream_pos;  // where the stream itself stands; -1: unknown
    // Read buffer: read_len bytes from stream offset read_start. Owned
    // (read_own) unless in_memory.
    const uint8_t* read_data;
    int64_t read_start;
    size_t read_len;
    uint8_t* read_own;
    Pic2Mode mode;
    uint8_t prefixed;            // 1: header at file offset 128
    int16_t error;               // the latest failure on the handle, never cleared
    uint32_t failures;           // how many were recorded
    uint32_t failures_at_begin;  // ... when the current block began
    int32_t next_pos;
    int32_t block_pos;
    int16_t max_width;
    int16_t max_height;
    int16_t line_no;
    bool time_given;  // pic2_set_time: store `time` at close, not the clock
    uint32_t time;
    void* work_area;  // caller's memory, never owned
    int32_t work_size;
    int32_t* wide_buf[kPic2WideBuffers];      // pic2_buffer_cells 32-bit cells each
    uint8_t* narrow_buf[kPic2NarrowBuffers];  // pic2_buffer_cells bytes each
    uint8_t* table_64k;
    uint8_t* table_1k;
    uint8_t* table_32k;
    uint8_t io_buf[kPic2IoBufSize];
    // Private to the codec of the current block: each codec copies its state
    // struct in at the start of a line call and back out at its end.
    alignas(8) uint8_t codec_state[kPic2CodecStateSize];
    Pic2LineFn line_fn;
    Pic2PixelFn pixel_fn;
    // Read side: the entry count the palette record states; palette_count
    // holds at most 256 of them.
    uint16_t palette_stated;
    // A handle from pic2_append keeps the old terminator at append_pos a
    // terminator while it writes: the first tag byte of the block written
    // there (a zero one is what ends a walk) is held in held_tag (held_ready
    // once that block is complete) and goes to the file at close, after
    // everything behind it is on disk. Until then the file reads as it was.
    bool appending;
    bool held_ready;
    // Read side: the canvas pic2_canvas_size first gave, which every later
    // call, pic2_decode_rgba's among them, keeps to: the caller sized its
    // pixels by it, whatever the file holds by the time it decodes.
    bool canvas_known;
    int32_t canvas_width;
    int32_t canvas_height;
    uint8_t held_tag;
    int32_t append_pos;
    // Read side: the walk under way began at the first block (not at a
    // block pic2_block_at went to), and it has met the terminator at
    // next_pos, where pic2_append_walked starts.
    bool walk_whole;
    bool walked_to_end;
};

// The codec table, in lookup order: P2BI, P2BM, P2SF, P2SS.
extern const Pic2Format pic2_formats[4];
// The table entry whose tag equals the 4 bytes at tag, or null.
const Pic2Format* pic2_find_format(const char* tag);

// --- Errors ---
// Records an error on the handle (when given) and in pic2_errno.
void pic2_set_error(Pic2File* h, int16_t code);

// --- Memory, text fields and byte I/O ---
void* pic2_zalloc(size_t size);
void pic2_copy_padded(char* field, const char* text, int width);
int32_t pic2_read(Pic2File* h, void* buf, int32_t count);
int32_t pic2_read_some(Pic2File* h, void* buf, int32_t count);
uint8_t pic2_read_u8(Pic2File* h);
uint16_t pic2_read_u16(Pic2File* h);
uint32_t pic2_read_u32(Pic2File* h);
int32_t pic2_write(Pic2File* h, const void* buf, int32_t count);
void pic2_write_u8(Pic2File* h, uint8_t v);
void pic2_write_u16(Pic2File* h, uint16_t v);
void pic2_write_u32(Pic2File* h, uint32_t v);
int32_t pic2_seek(Pic2File* h, int32_t pos, int origin);
int32_t pic2_tell(Pic2File* h);
// Forgets what the read buffer holds: the next read goes to the stream
// (for tests that put faults under a read at a chosen point).
void pic2_drop_read_buffer(Pic2File* h);
int pic2_alloc_buffers(Pic2File* h);
void pic2_free_buffers(Pic2File* h);

// The raw-lines setting of pic2_set_saver, looked at by the uncompressed codec.
bool pic2_raw_lines();

// --- Codec entry points (codecs/) ---
int16_t p2bm_begin_write(Pic2File* h, int32_t** line_buf);
int16_t p2bm_write_line(Pic2File* h, int32_t** line_buf);
int16_t p2bm_begin_read(Pic2File* h);
int16_t p2bm_read_line(Pic2File* h, int32_t** line_buf);
int16_t p2ss_begin_write(Pic2File* h, int32_t** line_buf);
int16_t p2ss_begin_read(Pic2File* h);
int16_t p2sf_begin_write(Pic2File* h, int32_t** line_buf);
int16_t p2sf_begin_read(Pic2File* h);
