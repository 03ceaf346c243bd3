// The PIC2 library: file layout records, the per-file handle, errors, byte I/O,
// and the operations that create, read and append PIC2 files.
#pragma once

#include <cstddef>
#include <cstdint>

// File header, 124 bytes. In memory the integer fields hold host values; the
// byte I/O of the library stores them big-endian at exactly these offsets.
struct __attribute__((packed)) Pic2Header {
    char magic[4];         // 0: "P2DT"
    char author[18];       // 4
    char file_name[8];     // 22
    char crlf1[2];         // 30
    char text_line[30];    // 32
    char crlf2[2];         // 62
    char saver[30];        // 64
    char crlf3[2];         // 94
    uint8_t eof_mark;      // 96: 0x1A
    uint8_t zero;          // 97
    uint16_t flags;        // 98: bit 0 = palette record follows
    uint16_t user_word;    // 100
    uint32_t time;         // 102
    uint32_t data_offset;  // 106
    int16_t depth;         // 110
    int16_t aux1;          // 112
    int16_t aux2;          // 114
    int16_t width;         // 116
    int16_t height;        // 118
    uint8_t reserved[4];   // 120
};
static_assert(sizeof(Pic2Header) == 124);

// Block header, 26 bytes; same storage rule as Pic2Header.
struct __attribute__((packed)) Pic2BlockHeader {
    char tag[4];           // 0
    uint32_t size;         // 4: whole block, these 26 bytes included
    uint16_t flags;        // 8: bit 0 = transparent colour present
    int16_t width;         // 10
    int16_t height;        // 12
    int16_t x;             // 14
    int16_t y;             // 16
    uint32_t transparent;  // 18
    uint8_t reserved[4];   // 22
};
static_assert(sizeof(Pic2BlockHeader) == 26);

inline constexpr int kPic2HeaderSize = 124;
inline constexpr int kPic2BlockHeaderSize = 26;
inline constexpr int kPic2PrefixSize = 128;
inline constexpr int kPic2IoBufSize = 8192;
inline constexpr int kPic2CodecStateSize = 64;

// Error codes (the DOS C library's numbers, and the library's own).
inline constexpr int16_t PIC2_ENOENT = 2;
inline constexpr int16_t PIC2_EACCES = 5;
inline constexpr int16_t PIC2_ENOMEM = 8;
inline constexpr int16_t PIC2_ENOSPC = 28;
inline constexpr int16_t PIC2_ESHORT = 257;   // a read came up short
inline constexpr int16_t PIC2_EFORMAT = 258;  // format unknown or invalid

struct Pic2File;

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

// One open PIC2 file. Allocated zero-filled by pic2_create / pic2_open /
// pic2_append, released by pic2_close.
struct Pic2File {
    Pic2Header* header;
    Pic2BlockHeader* block;
    int16_t palette_count;
    int16_t palette_bits;
    uint8_t palette[256][3];
    char* comment;
    int fd;
    uint8_t mode;      // 0 read, 1 write
    uint8_t prefixed;  // 1: header at file offset 128
    int16_t error;     // sticky: first failure on the handle, never cleared
    int32_t next_pos;
    int32_t block_pos;
    int16_t max_width;
    int16_t max_height;
    int16_t line_no;
    void* work_area;  // caller's memory, never owned
    int32_t work_size;
    int32_t* wide_buf[3];    // (width + 8) 32-bit cells each
    uint8_t* narrow_buf[5];  // (width + 8) bytes each
    uint8_t* table_64k;
    uint8_t* table_1k;
    uint8_t* table_32k;
    uint8_t io_buf[kPic2IoBufSize];
    // Private to the codec of the current block: each codec copies its state
    // struct in at the start of a line call and back out at its end.
    alignas(8) uint8_t codec_state[kPic2CodecStateSize];
    Pic2LineFn line_fn;
    Pic2PixelFn pixel_fn;
};

// Process-wide last error.
extern int16_t pic2_errno;

// The codec table, in lookup order: P2BI, P2BM, P2SF, P2SS.
extern const Pic2Format pic2_formats[4];
// The table entry whose tag equals the 4 bytes at tag, or null.
const Pic2Format* pic2_find_format(const char* tag);

// --- Handle, errors and byte I/O ---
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
int pic2_alloc_buffers(Pic2File* h);
void pic2_free_buffers(Pic2File* h);
// From the next block on, carves the buffer set (17 * (width + 8) + 99328
// bytes) from the caller's area. A begin that finds the area too small fails
// with 8 in pic2_errno (the handle's error stays as it was).
void pic2_set_work_buffer(Pic2File* h, void* area, int32_t size);
// Prints the message of pic2_errno, then ":" and text when text is given.
void pic2_perror(const char* text);
// The library's code for a host error number (2, 5, 8, 28, or another cause).
int16_t pic2_code_of_errno(int e);
// The console message for a code (Shift_JIS bytes as stored).
const char* pic2_message(int code);
// Records an error on the handle (when given) and in pic2_errno.
void pic2_set_error(Pic2File* h, int16_t code);

// --- Writing ---
void pic2_set_palette(int16_t count, int16_t bits, const uint8_t* entries);
void pic2_set_saver(const char* saver, int16_t depth, int16_t width, int16_t height, int16_t aux1,
                    int16_t aux2, uint8_t raw_lines);
Pic2File* pic2_create(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);
int16_t pic2_begin_write(Pic2File* h, int32_t** line_buf, int16_t x, int16_t y, int16_t width,
                         int16_t height, const char* tag, int32_t transparent);
int16_t pic2_line(Pic2File* h, int32_t** line_buf);
// Writes the terminator and the header: the extents, and the time, which is
// SOURCE_DATE_EPOCH when it is set to a number of seconds, else the clock's.
int pic2_close(Pic2File* h);
// Replaces the header's file name field (8 bytes, space padded, the bytes as
// given) of a file being written; pic2_create fills it from its path, so a
// caller writing under a temporary name gives the real name here.
void pic2_set_file_name(Pic2File* h, const char* name);
// Closes the file and releases the handle without writing anything more: for
// a caller that gives up after a failure and leaves the file as it stands.
void pic2_abandon(Pic2File* h);

// --- Reading and appending ---
// Refuses with 258 a data_offset before the end of the palette record or
// past the end of the file; keeps the first 256 of a larger palette.
Pic2File* pic2_open(const char* path);
int pic2_first_block(Pic2File* h);
int pic2_next_block(Pic2File* h);
int16_t pic2_begin_read(Pic2File* h);
// A missing file is created as by pic2_create; an existing file that cannot
// be read as a PIC2 file of the current depth is refused with the cause and
// never touched: nothing is written before the caller's first block.
Pic2File* pic2_append(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);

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
