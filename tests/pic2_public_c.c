/* The library's public header from plain C: a file written, read back and
 * checked through the public operations and accessors alone. Built as C11;
 * with PROBE_HANDLE_FIELD or PROBE_CODEC_ENTRY defined it reaches for what a
 * caller must not see, and must then fail to compile.
 * Usage: pic2_public_c SCRATCH_FILE */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "pic2lib/pic2.h"

#if defined(PROBE_HANDLE_FIELD)
/* Reading a member needs the full struct definition, so this compiles as soon as the public header
   shows more than the name Pic2File. */
int probe(Pic2File* h) {
    return h->wide_buf[0] != NULL;
}
#elif defined(PROBE_CODEC_ENTRY)
int probe(Pic2File* h) {
    /* The header must leave this name undeclared, and the build must treat a call to an undeclared
       function as an error, or the probe proves nothing. */
    return p2ss_begin_read(h);
}
#endif

static int failures = 0;

/* A failed check is counted and the run goes on, so callers return by themselves where a null
   handle would be used next. The printed pic2_errno may stem from an earlier call. */
static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s (pic2_errno %d: %s)\n", what, pic2_errno,
                pic2_strerror(pic2_errno));
        ++failures;
    }
}

enum { kWidth = 5, kHeight = 3 };

/* Gives every position of the small block its own value, without carries between the bytes: x 4, y
   2 is 0x04080C + 0x6080A0 = 0x6488AC. */
static int32_t pixel(int x, int y) {
    return (int32_t)(x * 0x010203 + y * 0x304050) & 0xFFFFFF;
}

static void write_file(const char* path) {
    static const uint8_t palette[2 * 3] = {1, 2, 3, 4, 5, 6};
    pic2_set_palette(2, 8, palette);
    /* Width and height are given as -1, which leaves them for the close to fill in from the
       blocks. */
    pic2_set_saver("c test", 24, -1, -1, 0, 0, 0);
    Pic2File* h = pic2_create(path, "text", "one\ntwo", "author", 7);
    check(h != NULL, "create");
    if (!h) return;
    int32_t* line = NULL;
    int16_t n = pic2_begin_write(h, &line, 2, 1, kWidth, kHeight, "P2SS", -1);
    check(n == 0 && pic2_block(h) != NULL && pic2_block(h)->width == kWidth, "begin_write");
    int asked = 0;
    /* The lines to fill are taken from n, not counted here, because P2SS asks for them twice: 0,
       1, 2, 0, 1, 2, then -2. The cap of 12 turns a codec that keeps asking into a failed check
       instead of a hang. */
    while (n >= 0 && asked++ < 4 * kHeight) {
        for (int x = 0; x < kWidth; ++x) line[x] = pixel(x, n);
        n = pic2_line(h, &line);
    }
    check(n == -2, "the block ends with -2");
    check(pic2_error(h) == 0, "no error recorded on the handle");
    /* The palette setting belongs to no handle and would carry over to later files. It is cleared
       before the close, yet read_file expects both entries, so they must have been taken by then. */
    pic2_set_palette(0, 0, NULL);
    check(pic2_close(h) == 0, "close after writing");
}

static void read_file(const char* path) {
    Pic2File* h = pic2_open(path);
    check(h != NULL, "open");
    if (!h) return;
    const Pic2Header* hd = pic2_header(h);
    check(memcmp(hd->magic, "P2DT", 4) == 0 && hd->depth == 24, "header magic and depth");
    /* The block's far edges: 2 + 5 = 7 wide and 1 + 3 = 4 high. */
    check(hd->width == 2 + kWidth && hd->height == 1 + kHeight, "extent filled in at close");
    /* Text fields are padded with blanks and not terminated, hence memcmp over 8 bytes, two of
       them padding. */
    check(hd->user_word == 7 && memcmp(hd->author, "author  ", 8) == 0, "author and user word");
    check(pic2_is_prefixed(h) == 0, "no prefix");
    check(pic2_palette_count(h) == 2 && pic2_palette_bits(h) == 8, "palette count and bits");
    check(memcmp(pic2_palette_entries(h), "\1\2\3\4\5\6", 6) == 0, "palette entries");
    /* The comment was passed with a bare newline and is stored with CR LF. */
    check(pic2_comment(h) != NULL && strcmp(pic2_comment(h), "one\r\ntwo") == 0, "comment");

    check(pic2_first_block(h) == PIC2_BLOCK_KNOWN, "first block is known");
    const Pic2BlockHeader* b = pic2_block(h);
    check(memcmp(b->tag, "P2SS", 4) == 0 && b->x == 2 && b->y == 1, "block tag and position");
    check(pic2_block_offset(h) == (int32_t)hd->data_offset, "first block at data_offset");
    check(pic2_begin_read(h) == 0, "begin_read");
    for (int y = 0; y < kHeight; ++y) {
        int32_t* line = NULL;
        check(pic2_line(h, &line) == y, "lines delivered in order");
        /* A failed pic2_line does not stop the loop, so a line still null is skipped here. */
        for (int x = 0; line && x < kWidth; ++x) check(line[x] == pixel(x, y), "pixel value");
    }
    int32_t* line = NULL;
    check(pic2_line(h, &line) == -2, "-2 after the last line");
    check(pic2_next_block(h) == PIC2_BLOCK_END, "terminator after the block");
    check(pic2_close(h) == 0, "close after reading");
}

static void check_errors(const char* path) {
    char missing[4200];
    snprintf(missing, sizeof missing, "%s.missing/x.p2", path);
    /* Cleared first, so that a code left by an earlier call cannot satisfy the check. */
    pic2_errno = 0;
    check(pic2_open(missing) == NULL && pic2_errno == PIC2_ENOENT, "a missing file is ENOENT");
    check(strcmp(pic2_strerror(PIC2_ENOENT), "no such file") == 0, "strerror words");
    check(strcmp(pic2_strerror(PIC2_EFORMAT), "format unknown or invalid") == 0, "strerror 258");
    check(strcmp(pic2_strerror(PIC2_ELIMIT), "the picture has more pixels than the limit") == 0,
          "strerror 259");
    check(strcmp(pic2_message(PIC2_ELIMIT), pic2_message(3)) != 0, "a message of its own for 259");
    check(pic2_message(PIC2_EFORMAT) != pic2_message(1), "258 has a message of its own");
    check(pic2_has_codec("P2SF") == 1 && pic2_has_codec("P2XX") == 0, "codec tags");
    check(pic2_first_block(NULL) == PIC2_BLOCK_ERROR && pic2_errno == PIC2_EFORMAT,
          "a null handle is refused");
    check(offsetof(Pic2Header, width) == 116 && offsetof(Pic2BlockHeader, transparent) == 18,
          "records packed at their file offsets");
}

/* A stdio stream as the library's Pic2Io. */
static long io_read(void* user, void* buf, size_t count) {
    /* fread returns 0 both at the end and on an error; ferror tells them apart, giving 0 or -1. A
       short read is passed on as its count. */
    size_t n = fread(buf, 1, count, (FILE*)user);
    return n == 0 && ferror((FILE*)user) ? -1 : (long)n;
}
static long io_write(void* user, const void* buf, size_t count) {
    size_t n = fwrite(buf, 1, count, (FILE*)user);
    return n == 0 && count > 0 ? -1 : (long)n;
}
static int64_t io_seek(void* user, int64_t offset, int whence) {
    /* fseek reports just success or failure, so the new position has to come from ftell. */
    if (fseek((FILE*)user, (long)offset, whence) != 0) return -1;
    return ftell((FILE*)user);
}
static int io_close(void* user) {
    return fclose((FILE*)user);
}

/* Memory and streams, one block from RGBA, one call back to RGBA. */
static void check_front_door(const char* path) {
    static const uint8_t rgba[2 * 3 * 4] = {
        255, 0,  0,  255, 0, 255, 0, 255, 0,  0,  255, 255, /* red green blue */
        10,  20, 30, 0,   9, 9,   9, 255, 64, 32, 16,  128, /* clear, grey, half */
    };
    /* Two operations stay null; creating, writing, reading and closing must work without them. */
    const Pic2Io io = {io_read, io_write, io_seek, NULL, NULL, io_close};
    FILE* f = fopen(path, "w+b");
    check(f != NULL, "fopen for writing");
    if (!f) return;
    pic2_set_saver("c test", 15, -1, -1, 0, 0, 0);
    Pic2File* h = pic2_create_io(&io, f, "door.p2", "", NULL, "", 0);
    check(h != NULL, "create_io");
    if (!h) {
        /* Without a handle nothing else closes the stream. After a successful create, pic2_close
           does so through io_close. */
        fclose(f);
        return;
    }
    /* Starts at -1 so that the 0 checked below must have been stored by the call. */
    int dropped = -1;
    check(pic2_write_rgba(h, "P2SS", 1, 0, 3, 2, rgba, 12, 4, &dropped) == 0 && dropped == 0,
          "write_rgba");
    check(pic2_close(h) == 0, "close closes the stream");

    static uint8_t bytes[4096];
    f = fopen(path, "rb");
    check(f != NULL, "fopen for reading");
    if (!f) return;
    size_t size = fread(bytes, 1, sizeof bytes, f);
    fclose(f);
    check(memcmp(bytes + 22, "door    ", 8) == 0, "the file name given to create_io");

    uint8_t out[4 * 2 * 4];
    h = pic2_open_memory(bytes, size);
    check(h != NULL, "open_memory");
    if (!h) return;
    int32_t w = 0, ht = 0;
    check(pic2_canvas_size(h, &w, &ht) == 0 && w == 4 && ht == 2, "canvas size");
    /* The row stride is half the 32-byte buffer, 16 bytes for four RGBA pixels. */
    check(pic2_decode_rgba(h, out, sizeof out / 2, PIC2_DECODE_FULL_RANGE, 0) == 0, "decode_rgba");
    check(pic2_close(h) == 0, "close after decode_rgba");
    /* Column 0 is clear because the block starts at x 1. Colours pass through five bits: 64
       becomes 8 and comes back as 66, 9 becomes 1 and comes back as 8. Alpha 128 comes back as
       255, alpha 0 as a pixel of four zeros. */
    static const uint8_t want[4 * 2 * 4] = {
        0, 0, 0, 0, 255, 0, 0, 255, 0, 255, 0, 255, 0,  0,  255, 255,
        0, 0, 0, 0, 0,   0, 0, 0,   8, 8,   8, 255, 66, 33, 16,  255,
    };
    check(memcmp(out, want, sizeof want) == 0, "the pixels composed");

    f = fopen(path, "rb");
    h = f ? pic2_open_io(&io, f) : NULL;
    check(h != NULL, "open_io");
    if (!h) return;
    uint8_t again[sizeof out];
    check(pic2_decode_rgba(h, again, 16, PIC2_DECODE_FULL_RANGE | PIC2_DECODE_THREAD_COUNT(2), 0) ==
              0,
          "decode_rgba through a stream, on two threads");
    check(memcmp(out, again, sizeof out) == 0, "the same pixels through a stream");
    check(pic2_close(h) == 0, "close after the stream");

    pic2_errno = 0;
    /* 100 bytes end inside the 124-byte header. */
    check(pic2_open_memory(bytes, 100) == NULL && pic2_last_error() == PIC2_ESHORT,
          "a cut file from memory is short");
    h = pic2_open_memory(bytes, size);
    /* The canvas has 4 * 2 = 8 pixels, one more than the limit of 7. */
    check(h && pic2_decode_rgba(h, out, 16, 0, 7) == -1 && pic2_errno == PIC2_ELIMIT,
          "more pixels than the limit");
    pic2_close(h);

    int32_t slot = pic2_pack15(255, 128, 0);
    uint8_t r, g, b;
    pic2_unpack15(slot, &r, &g, &b, 1);
    /* 128 is 16 in five bits and widens to 132 over the full range. */
    check(r == 255 && g == 132 && b == 0, "15-bit packing");
    pic2_unpack24(pic2_pack24(1, 2, 3), &r, &g, &b);
    check(r == 1 && g == 2 && b == 3, "24-bit packing");
    check(pic2_work_area_size(0) == 17 * 8 + 99328, "work area size from C");
    char version[32];
    snprintf(version, sizeof version, "%d.%d.%d", PIC2_VERSION_MAJOR, PIC2_VERSION_MINOR,
             PIC2_VERSION_PATCH);
    /* Compares the header's macros with the compiled library, so a mismatched pair shows up. */
    check(strcmp(pic2_version(), version) == 0, "the version");
    check(PIC2_LINE_END == -2 && PIC2_LINE_ERROR == -1, "line results");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCRATCH_FILE\n", argv[0]);
        return 2;
    }
    /* The order matters: read_file needs the file written here, and check_front_door later
       overwrites it. */
    write_file(argv[1]);
    read_file(argv[1]);
    check_errors(argv[1]);
    check_front_door(argv[1]);
    remove(argv[1]);
    return failures == 0 ? 0 : 1;
}
