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
 * below; a failure of the file itself (I/O, a file short or damaged) is
 * also recorded on the handle (pic2_error) and makes its pic2_close
 * fail, while a refused call (out of order, an unknown tag, a size out of
 * range, a pixel limit) leaves the handle as it was. Codes not listed are
 * host error numbers passed through; a host number that equals one of the
 * listed codes (EIO is 5 on Linux, ENOEXEC 8) is moved up by 1000 so that
 * it is not taken for it.
 *
 * After a failed pic2_begin_write, pic2_line or pic2_write_rgba: when
 * pic2_error(h) is still 0 the call was refused and nothing was written;
 * the handle goes on (another block, pic2_close). When the failure was
 * recorded, the block is lost: pic2_close still ends the file after the
 * last complete block and writes the header (and returns -1), while
 * pic2_abandon writes nothing more, which leaves a file being appended to
 * reading as it did before the append. On the read side either releases
 * the handle; pic2_close reports the recorded failure.
 *
 * Threads: the library keeps no state shared between threads. pic2_errno and
 * the settings of pic2_set_saver and pic2_set_palette belong to the calling
 * thread: each thread starts with the defaults and sees only its own
 * changes. A handle is used by one thread at a time; different handles may
 * be used on different threads at once.
 *
 * This header is plain C11 as well as C++; it needs GCC or Clang (for the
 * packed layout structures and __thread). */
#ifndef PIC2LIB_PIC2_H
#define PIC2LIB_PIC2_H

#include <stddef.h>
#include <stdint.h>

/* What this header declares is the shared library's interface: visible from
 * it even when the library is built with hidden visibility. */
#pragma GCC visibility push(default)

/* The library's version; pic2_version() gives the built library's as
 * "MAJOR.MINOR.PATCH" (pkg-config --modversion pic2). The SONAME's number is
 * the major version. */
#define PIC2_VERSION_MAJOR 1
#define PIC2_VERSION_MINOR 2
#define PIC2_VERSION_PATCH 0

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
    PIC2_ENOENT = 2,    /* no such file or folder */
    PIC2_EACCES = 5,    /* permission denied, read-only file system */
    PIC2_ENOMEM = 8,    /* memory, or a work area too small */
    PIC2_ENOSPC = 28,   /* disk full: a write stored fewer bytes than asked */
    PIC2_ESHORT = 257,  /* a read came up short: the file ends too soon */
    PIC2_EFORMAT = 258, /* format unknown or invalid, or a call out of order */
    PIC2_ELIMIT = 259   /* the picture has more pixels than the caller's limit */
};

/* The code of the last failure of any operation on this thread. */
extern __thread int16_t pic2_errno;
/* The same value, for callers that cannot reach a thread-local variable
 * (bindings through a foreign-function interface). */
int16_t pic2_last_error(void);

/* "MAJOR.MINOR.PATCH" of the library in use. */
const char* pic2_version(void);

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
/* The code the library records for a host error number (errno):
 * PIC2_ENOENT, PIC2_EACCES, PIC2_ENOMEM or PIC2_ENOSPC for their causes,
 * the number itself (moved up by 1000 when it equals a code) for others.
 * For a caller that reports its own failures of a file the library would
 * have written in the library's words. */
int16_t pic2_code_of_errno(int host_errno);

/* --- Pixel values --- */

/* Depth 15: the 16-bit word of 8-bit r, g, b (their top 5 bits), bit 0
 * clear, sign-extended as a line slot holds it. */
static inline int32_t pic2_pack15(uint8_t r, uint8_t g, uint8_t b) {
    return (int32_t)(int16_t)(uint16_t)(((g >> 3) << 11) | ((r >> 3) << 6) | ((b >> 3) << 1));
}
/* A depth-15 slot to 8-bit r, g, b: each 5-bit sample shifted up by 3, or,
 * with full_range non-zero, with its top 3 bits repeated below (31 -> 255). */
static inline void pic2_unpack15(int32_t v, uint8_t* r, uint8_t* g, uint8_t* b, int full_range) {
    unsigned gs = ((unsigned)v >> 11) & 31, rs = ((unsigned)v >> 6) & 31,
             bs = ((unsigned)v >> 1) & 31;
    *r = (uint8_t)((rs << 3) | (full_range ? rs >> 2 : 0));
    *g = (uint8_t)((gs << 3) | (full_range ? gs >> 2 : 0));
    *b = (uint8_t)((bs << 3) | (full_range ? bs >> 2 : 0));
}
/* Depth 24: green in bits 23-16, red 15-8, blue 7-0. */
static inline int32_t pic2_pack24(uint8_t r, uint8_t g, uint8_t b) {
    return (int32_t)(((uint32_t)g << 16) | ((uint32_t)r << 8) | b);
}
static inline void pic2_unpack24(int32_t v, uint8_t* r, uint8_t* g, uint8_t* b) {
    *g = (uint8_t)((uint32_t)v >> 16);
    *r = (uint8_t)((uint32_t)v >> 8);
    *b = (uint8_t)v;
}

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

/* --- Reading and writing through the caller's functions --- */

/* A stream the library reads or writes through instead of a path: for a
 * descriptor the caller opened, a QIODevice, a Python file object. The
 * library copies the table; user is passed back to every call. Each
 * function that fails returns -1 and leaves the cause in errno (a host error
 * number) when it can; the library records it as a file's failure. */
typedef struct Pic2Io {
    /* Up to count bytes at the current position into buf: the count read,
     * 0 at the end of the stream, -1 on failure. Required for reading and
     * appending. */
    long (*read)(void* user, void* buf, size_t count);
    /* count bytes from buf at the current position: the count written (less
     * than count is taken for a full disk), -1 on failure. Required for
     * creating and appending; null for a read-only stream. */
    long (*write)(void* user, const void* buf, size_t count);
    /* Moves to offset from whence (SEEK_SET, SEEK_CUR, SEEK_END): the new
     * position, -1 on failure. Required. */
    int64_t (*seek)(void* user, int64_t offset, int whence);
    /* The stream's size in bytes, -1 when unknown; null: found by seek. */
    int64_t (*size)(void* user);
    /* What was written reaches storage before later writes (an append flushes
     * before it links a block in): 0, or -1 on failure; null: nothing to do. */
    int (*sync)(void* user);
    /* Called once by pic2_close or pic2_abandon: 0, or -1 on failure, which
     * pic2_close reports; null: nothing to do. */
    int (*close)(void* user);
} Pic2Io;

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
 * with pic2_errno: a host error of the create (PIC2_ENOENT for a missing
 * folder, PIC2_EACCES), PIC2_ENOMEM, or PIC2_ENOSPC and host errors of the
 * writes; no handle is left open. */
Pic2File* pic2_create(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);

/* As pic2_create, on the caller's stream (positioned at its start, empty or
 * to be overwritten). file_name (may be null) gives the header's file name
 * field as pic2_create takes it from its path: its last component, cut to 8
 * bytes. Null on failure with pic2_errno (PIC2_EFORMAT for a table without
 * write or seek); io->close is not called then. */
Pic2File* pic2_create_io(const Pic2Io* io, void* user, const char* file_name, const char* text_line,
                         const char* comment, const char* author, int16_t user_word);

/* Starts a block with the codec named by tag at x, y. transparent is the
 * block's transparent colour, -1 for none. On success returns 0 with
 * *line_buf pointing at the slots of the first line to fill; the line's
 * number is 0.
 * -1 on failure: PIC2_EFORMAT for a handle not open for writing, an unknown
 * tag, a negative size, or a P2SS / P2SF block at a depth other than 15 or
 * 24; PIC2_ENOMEM without memory or when the work area is too small; I/O
 * codes of the first writes. */
int16_t pic2_begin_write(Pic2File* h, int32_t** line_buf, int16_t x, int16_t y, int16_t width,
                         int16_t height, const char* tag, int32_t transparent);

/* Results of pic2_line other than a line number. */
enum { PIC2_LINE_ERROR = -1, PIC2_LINE_END = -2 };

/* Moves a block on by one line.
 * Write side: takes the line just filled in *line_buf and returns the
 * number of the line wanted next, with *line_buf pointing where to put it.
 * A two-pass codec (P2SS) asks for line 0 again after the last line: the
 * caller fills whatever line is asked for. A block of height 0 still takes
 * one line of zeros. Returns PIC2_LINE_END when the block is complete (its
 * header is written then).
 * Read side: returns the number of the line delivered, with *line_buf
 * pointing at its slots (valid until the next call), lines in order from 0;
 * PIC2_LINE_END after the last line, and again on every call after that.
 * Both sides: PIC2_LINE_ERROR on failure: I/O codes; PIC2_ESHORT when the
 * data ends too soon and PIC2_EFORMAT when it is damaged (read side);
 * PIC2_EFORMAT in pic2_errno alone when no block is in progress. The block
 * is over after PIC2_LINE_ERROR or PIC2_LINE_END. */
int16_t pic2_line(Pic2File* h, int32_t** line_buf);

/* Writes one whole block with the codec named by tag at x, y from 8-bit
 * pixels: channels 3 (r, g, b) or 4 (r, g, b, a), rows stride bytes apart.
 * Each pixel is packed to the file's depth (pic2_pack15 / pic2_pack24).
 * With channels 4 and any pixel of alpha 0, the block's transparent colour
 * is the lowest value that no pixel of non-zero alpha packs to, and every
 * pixel of alpha 0 takes it; other alpha values are stored opaque. When
 * every value is in use the alpha is dropped (*alpha_dropped, when not null,
 * is set to 1; else 0). 0 on success, -1 with pic2_errno as for
 * pic2_begin_write and pic2_line; also PIC2_EFORMAT for a depth other than
 * 15 or 24, channels other than 3 or 4, or stride too small, and
 * PIC2_ENOMEM without memory for finding the transparent colour. */
int pic2_write_rgba(Pic2File* h, const char* tag, int16_t x, int16_t y, int16_t width,
                    int16_t height, const uint8_t* pixels, size_t stride, int channels,
                    int* alpha_dropped);

/* Write side: writes the terminator and the header (the size filled in from
 * the blocks' extent when it was -1, the time set: SOURCE_DATE_EPOCH when
 * that holds a number of seconds from 0 to 4294967295, else the clock's).
 * Both sides: closes the file (io->close for a stream) and releases the
 * handle, whatever the result. 0 on success; -1 with pic2_errno when
 * anything failed on the handle or the close failed; -1 with PIC2_EFORMAT
 * for a null handle. */
int pic2_close(Pic2File* h);
/* Write side: the time pic2_close stores in the header instead of the
 * moment of the close (a copy keeping its original's time). */
void pic2_set_time(Pic2File* h, uint32_t time);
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
 * pic2_errno: host errors of the open (PIC2_ENOENT, PIC2_EACCES),
 * PIC2_ENOMEM, PIC2_ESHORT when the file ends inside them, PIC2_EFORMAT
 * when no "P2DT" starts the file or its 128-byte prefix, or
 * data_offset lies before the end of the palette record or past the end of
 * the file. */
Pic2File* pic2_open(const char* path);

/* As pic2_open, from size bytes held in memory. The bytes stay the
 * caller's and must stay unchanged until the handle is closed. */
Pic2File* pic2_open_memory(const void* data, size_t size);
/* As pic2_open, through the caller's stream (read, seek; positioned
 * anywhere: the library seeks to 0). The library reads it in blocks of
 * 32 KiB and moves it only when it next reads. Null on failure with
 * pic2_errno (PIC2_EFORMAT for a table without read or seek); io->close is
 * not called then. */
Pic2File* pic2_open_io(const Pic2Io* io, void* user);

/* Results of pic2_first_block and pic2_next_block. */
enum {
    PIC2_BLOCK_END = 0,     /* the terminator: no more blocks */
    PIC2_BLOCK_KNOWN = 1,   /* a block of one of the library's codecs */
    PIC2_BLOCK_UNKNOWN = 2, /* a block of another tag: only its tag and size are read */
    PIC2_BLOCK_ERROR = -1   /* pic2_errno says why: PIC2_ESHORT, PIC2_EFORMAT (a size
                               that cannot be walked, or a handle not open for
                               reading), I/O codes; also from then on, with the
                               handle's error */
};
/* Goes to the first block / the block after the current one and reads its
 * header (pic2_block). */
int pic2_first_block(Pic2File* h);
int pic2_next_block(Pic2File* h);
/* Goes straight to the block whose header stands at offset (a position
 * pic2_block_offset gave for this file, or where a walk met the
 * terminator) and reads its header as pic2_next_block does; the walk goes
 * on from there. For a caller that walked the file before and wants one
 * block again without the walk over the blocks before it. Results as for
 * pic2_next_block; PIC2_BLOCK_ERROR with PIC2_EFORMAT, not recorded on the
 * handle, for an offset before the header's data_offset or a handle not
 * open for reading. */
int pic2_block_at(Pic2File* h, int32_t offset);

/* Starts reading the current (known) block. 0 on success, the lines then
 * come from pic2_line. -1 on failure: PIC2_EFORMAT for a handle not open
 * for reading, a block that is not known, a negative width, or a P2SS /
 * P2SF block at a depth other than 15 or 24; PIC2_ENOMEM without memory or
 * when the work area is too small; I/O codes. */
int16_t pic2_begin_read(Pic2File* h);

/* Opens path to add blocks after its last one. A missing file is created as
 * by pic2_create; an existing file is read as by pic2_open and its blocks
 * walked first, and it is refused (null, pic2_errno set, the file never
 * touched) when that fails or its depth is not the saver depth
 * (PIC2_EFORMAT), or it cannot be opened for writing. Nothing is written before the caller's first
 * block. The header keeps its text line and comment; author, saver,
 * user_word, aux1, aux2, width and height are replaced.
 * pic2_close links the new blocks in last: they and their terminator are
 * flushed, then the new header, flushed, then one byte over the old
 * terminator. Until that byte the file reads as before (its header perhaps
 * already the new one), so a crash leaves the old blocks or the whole new
 * file, and the same append run again completes it. A write that fails on
 * the handle links nothing in: the block reports it (pic2_line gives
 * PIC2_LINE_ERROR), pic2_close fails, and the file reads as before. */
Pic2File* pic2_append(const char* path, const char* text_line, const char* comment,
                      const char* author, int16_t user_word);

/* As pic2_append, on the caller's stream, which must hold an existing PIC2
 * file (an empty stream is refused with PIC2_EFORMAT): for a caller that locked the
 * descriptor it appends through. io needs read, write and seek; sync is
 * called where pic2_append flushes. */
Pic2File* pic2_append_io(const Pic2Io* io, void* user, const char* text_line, const char* comment,
                         const char* author, int16_t user_word);

/* As pic2_append_io, for a caller that has read and walked the file itself:
 * h is from pic2_open_io on a stream that can also be written (read, write
 * and seek), its blocks walked from pic2_first_block until pic2_next_block
 * gave PIC2_BLOCK_END. The blocks are not walked again: the new ones start
 * at the terminator that walk met, and the header's extent grows from what
 * it gathered; everything else, the bytes written among it, is as after
 * pic2_append_io. Returns h, now open for writing, or null with pic2_errno
 * and h as it was, still open for reading and the caller's to close:
 * PIC2_EFORMAT for a handle not from pic2_open_io, a stream without write,
 * a walk that has not reached the terminator (or began at pic2_block_at),
 * or a depth other than the saver depth; the handle's failure when one is
 * recorded. */
Pic2File* pic2_append_walked(Pic2File* h, const char* author, int16_t user_word);

/* --- One call to a whole picture --- */

/* Flags of pic2_decode_rgba. */
#define PIC2_DECODE_FULL_RANGE 0x1u /* 15-bit samples repeat their top bits (31 -> 255) */
#define PIC2_DECODE_THREADS 0x2u    /* blocks decoded on as many threads as CPUs we may use */
/* Blocks decoded on exactly n threads (1 to 255); overrides PIC2_DECODE_THREADS. */
#define PIC2_DECODE_THREAD_COUNT(n) (((unsigned)(n)&0xFFu) << 8)

/* The canvas of a freshly opened handle: the header's width and height, or,
 * where one is not positive, the extent of the known blocks (walking them).
 * The handle keeps the first answer, and pic2_decode_rgba composes onto
 * exactly that canvas, so pixels sized by it are never overrun, even when
 * the file changes in between. 0 on success, -1 with pic2_errno. */
int pic2_canvas_size(Pic2File* h, int32_t* width, int32_t* height);

/* Composes every known block of a freshly opened handle onto the canvas
 * (pic2_canvas_size), in file order, later blocks over earlier ones: 8-bit
 * r, g, b, a a pixel, rows stride bytes apart (at least 4 * width).
 * Places no block covers and a block's transparent pixels (its transparent
 * colour, compared after clearing bit 0 at depth 15) are 0, 0, 0, 0; others
 * have alpha 255. Parts of blocks outside the canvas are clipped; blocks of
 * unknown tags are skipped. A canvas of more than max_pixels pixels (0:
 * PIC2_DEFAULT_MAX_PIXELS) is refused with PIC2_ELIMIT before any block is
 * read (a refusal that is not recorded on the handle: the file is sound).
 * 0 on success, -1 with pic2_errno: PIC2_EFORMAT for a handle not open for
 * reading, a depth other than 15 or 24, rgba null or stride too small (none
 * of these recorded on the handle either), a block that cannot be
 * walked or whose lines do not come as its header says; PIC2_ESHORT and
 * I/O codes as for pic2_line. rgba may then hold part of the picture. */
int pic2_decode_rgba(Pic2File* h, uint8_t* rgba, size_t stride, unsigned flags, int64_t max_pixels);

/* The bytes a work area for pic2_set_work_buffer needs for a block width. */
static inline size_t pic2_work_area_size(int32_t width) {
    return ((size_t)(width < 0 ? 0 : width) + 8) * 17 + 99328;
}

/* From the next block on, carves the buffer set (17 * (width + 8) + 99328
 * bytes) from the caller's area instead of allocating it; area null goes
 * back to allocating. The area stays the caller's. A begin that finds the
 * area too small fails with PIC2_ENOMEM in pic2_errno (the handle's error
 * stays as it was). */
void pic2_set_work_buffer(Pic2File* h, void* area, int32_t size);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* PIC2LIB_PIC2_H */
