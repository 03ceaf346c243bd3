/* The PIC2 library: create, read and append PIC2 image files.
 *
 * A PIC2 file is a 124-byte header (Pic2Header), an optional palette record,
 * a comment that runs up to the header's data_offset, then blocks: each a
 * 26-byte block header (Pic2BlockHeader) and the pixel data of its codec,
 * ended by eight zero bytes. A file may carry a 128-byte prefix before its
 * header; positions the library gives count from the header.
 *
 * Pixel values travel in 32-bit line slots. Depth 15: the 16-bit word (green
 * in bits 15-11, red 10-6, blue 5-1, bit 0 free), held sign-extended. Depth
 * 24: green in bits 23-16, red 15-8, blue 7-0.
 *
 * Failures: an operation that fails sets pic2_errno to one of the codes
 * below; a failure on an open handle is also recorded on it (pic2_error) and
 * makes its pic2_close fail. Codes not listed are host error numbers passed
 * through; a host number that equals one of the listed codes (EIO is 5 on
 * Linux, ENOEXEC 8) is moved up by 1000 so that it is not taken for it.
 *
 * This header is plain C11 as well as C++. */
#ifndef PIC2LIB_PIC2_H
#define PIC2LIB_PIC2_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PIC2_STATIC_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define PIC2_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* --- File layout --- */

/* File header, 124 bytes. In memory the integer fields hold host values; the
 * library stores them big-endian at exactly these offsets. */
struct __attribute__((packed)) Pic2Header {
    char magic[4];        /* 0: "P2DT" */
    char author[18];      /* 4 */
    char file_name[8];    /* 22 */
    char crlf1[2];        /* 30 */
    char text_line[30];   /* 32 */
    char crlf2[2];        /* 62 */
    char saver[30];       /* 64 */
    char crlf3[2];        /* 94 */
    uint8_t eof_mark;     /* 96: 0x1A */
    uint8_t zero;         /* 97 */
    uint16_t flags;       /* 98: bit 0 = palette record follows */
    uint16_t user_word;   /* 100 */
    uint32_t time;        /* 102 */
    uint32_t data_offset; /* 106 */
    int16_t depth;        /* 110 */
    int16_t aux1;         /* 112 */
    int16_t aux2;         /* 114 */
    int16_t width;        /* 116 */
    int16_t height;       /* 118 */
    uint8_t reserved[4];  /* 120 */
};
typedef struct Pic2Header Pic2Header;
PIC2_STATIC_ASSERT(sizeof(Pic2Header) == 124, "Pic2Header is 124 bytes");

/* Block header, 26 bytes; same storage rule as Pic2Header. */
struct __attribute__((packed)) Pic2BlockHeader {
    char tag[4];          /* 0 */
    uint32_t size;        /* 4: whole block, these 26 bytes included */
    uint16_t flags;       /* 8: bit 0 = transparent colour present */
    int16_t width;        /* 10 */
    int16_t height;       /* 12 */
    int16_t x;            /* 14 */
    int16_t y;            /* 16 */
    uint32_t transparent; /* 18 */
    uint8_t reserved[4];  /* 22 */
};
typedef struct Pic2BlockHeader Pic2BlockHeader;
PIC2_STATIC_ASSERT(sizeof(Pic2BlockHeader) == 26, "Pic2BlockHeader is 26 bytes");

enum { PIC2_HEADER_SIZE = 124, PIC2_BLOCK_HEADER_SIZE = 26, PIC2_PREFIX_SIZE = 128 };

/* The most pixels (8192 x 8192) a reader that holds whole pictures in memory
 * should accept unless its user sets another limit: a header of a few bytes
 * may declare 32767 x 32767. Sizes are to be checked against it before
 * anything is allocated. */
#define PIC2_DEFAULT_MAX_PIXELS 67108864

/* --- Error codes (the DOS C library's numbers, and the library's own) --- */

enum {
    PIC2_ENOENT = 2,   /* no such file or folder */
    PIC2_EACCES = 5,   /* permission denied, read-only file system */
    PIC2_ENOMEM = 8,   /* memory, or a work area too small */
    PIC2_ENOSPC = 28,  /* disk full: a write stored fewer bytes than asked */
    PIC2_ESHORT = 257, /* a read came up short: the file ends too soon */
    PIC2_EFORMAT = 258 /* format unknown or invalid, or a call out of order */
};

/* The code of the last failure of any operation. */
extern int16_t pic2_errno;

/* The console message for a code: Shift_JIS bytes, NUL-terminated; codes
 * outside the table share one general message. */
const char* pic2_message(int code);
/* The code in English words: "no such file" and so on; a host error number
 * gives the host's own words. Never null. */
const char* pic2_strerror(int code);
/* Writes the message for pic2_errno to stderr in the console's encoding,
 * then ":" and text when text is not null (its bytes as given), then a
 * newline. */
void pic2_perror(const char* text);
/* The code the library records for a host error number (errno): 2, 5, 8 or
 * 28 for their causes, the number itself (moved up by 1000 when it equals a
 * code) for others. For a caller that reports its own failures of a file
 * the library would have written in the library's words. */
int16_t pic2_code_of_errno(int host_errno);

/* --- The handle --- */

/* One open PIC2 file, from pic2_create, pic2_open or pic2_append until
 * pic2_close or pic2_abandon. Its contents are the library's own. */
typedef struct Pic2File Pic2File;

/* The file header. Read side: as stored. Write side: what pic2_close will
 * store. Null for a null handle. */
const Pic2Header* pic2_header(const Pic2File* h);
/* The current block's header: after pic2_first_block / pic2_next_block on
 * the read side (for an unknown tag only tag and size are filled in), after
 * pic2_begin_write on the write side. Null for a null handle. */
const Pic2BlockHeader* pic2_block(const Pic2File* h);
/* File position of the current block's header on the read side. */
int32_t pic2_block_offset(const Pic2File* h);
/* The palette record: its entry count (at most 256 are kept) and bits per
 * sample; count 0 when the file has none. */
int16_t pic2_palette_count(const Pic2File* h);
int16_t pic2_palette_bits(const Pic2File* h);
/* The kept entries, count * 3 bytes r, g, b. */
const uint8_t* pic2_palette_entries(const Pic2File* h);
/* Read side: the entry count the palette record states, which may be more
 * than the 256 kept (the rest is skipped); 0 when the file has none. */
uint16_t pic2_palette_stated(const Pic2File* h);
/* Read side: the comment area as stored (CR LF line ends), NUL-terminated.
 * Null on the write side and for a null handle. */
const char* pic2_comment(const Pic2File* h);
/* 1 when the file's header sits behind a 128-byte prefix, else 0. */
int pic2_is_prefixed(const Pic2File* h);
/* The failure recorded on the handle (the latest when there were several),
 * 0 while there is none. */
int16_t pic2_error(const Pic2File* h);
/* 1 when tag (4 bytes) names one of the library's codecs: P2BI, P2BM, P2SF,
 * P2SS. */
int pic2_has_codec(const char* tag);

/* --- Writing --- */

/* Settings for the next pic2_create / pic2_append, kept until changed.
 * The palette record: count entries (clamped to 0..256) of bits (at most 8)
 * bits per sample; count 0 writes none. */
void pic2_set_palette(int16_t count, int16_t bits, const uint8_t* entries);
/* The header's saver text (30 bytes), depth, width and height (-1: the
 * blocks' extent, filled in at close), aux1 and aux2. raw_lines non-zero
 * makes the uncompressed codecs (P2BM, P2BI) copy each line's stored bytes
 * between the file and the line slots' memory unconverted; the caller packs
 * and unpacks them. */
void pic2_set_saver(const char* saver, int16_t depth, int16_t width, int16_t height, int16_t aux1,
                    int16_t aux2, uint8_t raw_lines);

/* Creates (or empties) path and writes the palette record and the comment
 * (LF becomes CR LF). The header is written at pic2_close. Null on failure
 * with pic2_errno: a host error of the create (2 for a missing folder, 5),
 * 8, or 28 and host errors of the writes; no handle is left open. */
Pic2File* pic2_create(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);

/* Starts a block with the codec named by tag at x, y. transparent is the
 * block's transparent colour, -1 for none. On success returns 0 with
 * *line_buf pointing at the slots of the first line to fill; the line's
 * number is 0.
 * -1 on failure: 258 for a handle not open for writing, an unknown tag, a
 * negative size, or a P2SS / P2SF block at a depth other than 15 or 24; 8
 * without memory or when the work area is too small; I/O codes of the first
 * writes. */
int16_t pic2_begin_write(Pic2File* h, int32_t** line_buf, int16_t x, int16_t y, int16_t width,
                         int16_t height, const char* tag, int32_t transparent);

/* Moves a block on by one line.
 * Write side: takes the line just filled in *line_buf and returns the
 * number of the line wanted next, with *line_buf pointing where to put it.
 * A two-pass codec (P2SS) asks for line 0 again after the last line: the
 * caller fills whatever line is asked for. A block of height 0 still takes one line
 * of zeros. Returns -2 when the block is complete (its header is written
 * then).
 * Read side: returns the number of the line delivered, with *line_buf
 * pointing at its slots (valid until the next call), lines in order from 0;
 * -2 after the last line, and again on every call after that.
 * Both sides: -1 on failure: I/O codes; 257 when the data ends too soon and
 * 258 when it is damaged (read side); 258 in pic2_errno alone when no block
 * is in progress. The block is over after -1 or -2. */
int16_t pic2_line(Pic2File* h, int32_t** line_buf);

/* Write side: writes the terminator and the header (the size filled in from
 * the blocks' extent when it was -1, the time set: SOURCE_DATE_EPOCH when
 * that holds a number of seconds from 0 to 4294967295, else the clock's). Both sides: closes the
 * file and releases the handle, whatever the result. 0 on success; -1 with
 * pic2_errno when anything failed on the handle or the close failed; -1 with
 * 258 for a null handle. */
int pic2_close(Pic2File* h);
/* Closes the file and releases the handle without writing anything more: for
 * a caller that gives up after a failure and leaves the file as it stands. */
void pic2_abandon(Pic2File* h);
/* Write side: replaces the header's file name field (8 bytes, space padded,
 * the bytes as given), which pic2_create fills from its path: for a caller
 * that writes under a temporary name and gives the real one here. */
void pic2_set_file_name(Pic2File* h, const char* name);

/* --- Reading and appending --- */

/* Opens path for reading and reads the header, palette and comment. Keeps
 * the first 256 entries of a larger palette. Null on failure with
 * pic2_errno: host errors of the open (2, 5), 8, 257 when the file ends
 * inside them, 258 when no "P2DT" starts the file or its 128-byte prefix, or
 * data_offset lies before the end of the palette record or past the end of
 * the file. */
Pic2File* pic2_open(const char* path);

/* Results of pic2_first_block and pic2_next_block. */
enum {
    PIC2_BLOCK_END = 0,     /* the terminator: no more blocks */
    PIC2_BLOCK_KNOWN = 1,   /* a block of one of the library's codecs */
    PIC2_BLOCK_UNKNOWN = 2, /* a block of another tag: only its tag and size are read */
    PIC2_BLOCK_ERROR = -1   /* pic2_errno says why: 257, 258 (a size that cannot be
                               walked, or a handle not open for reading), I/O codes;
                               also from then on, with the handle's error */
};
/* Goes to the first block / the block after the current one and reads its
 * header (pic2_block). */
int pic2_first_block(Pic2File* h);
int pic2_next_block(Pic2File* h);

/* Starts reading the current (known) block. 0 on success, the lines then
 * come from pic2_line. -1 on failure: 258 for a handle not open for reading,
 * a block that is not known, a negative width, or a P2SS / P2SF block at a
 * depth other than 15 or 24; 8 without memory or when the work area is too
 * small; I/O codes. */
int16_t pic2_begin_read(Pic2File* h);

/* Opens path to add blocks after its last one. A missing file is created as
 * by pic2_create; an existing file is read as by pic2_open and its blocks
 * walked first, and it is refused (null, pic2_errno set, the file never
 * touched) when that fails or its depth is not the saver depth (258), or it
 * cannot be opened for writing. Nothing is written before the caller's first
 * block. The header keeps its text line and comment; author, saver,
 * user_word, aux1, aux2, width and height are replaced. */
Pic2File* pic2_append(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);

/* From the next block on, carves the buffer set (17 * (width + 8) + 99328
 * bytes) from the caller's area instead of allocating it; area null goes
 * back to allocating. The area stays the caller's. A begin that finds the
 * area too small fails with 8 in pic2_errno (the handle's error stays as it
 * was). */
void pic2_set_work_buffer(Pic2File* h, void* area, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* PIC2LIB_PIC2_H */
