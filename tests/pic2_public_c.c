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
int probe(Pic2File* h) {
    return h->wide_buf[0] != NULL;
}
#elif defined(PROBE_CODEC_ENTRY)
int probe(Pic2File* h) {
    return p2ss_begin_read(h);
}
#endif

static int failures = 0;

static void check(int ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "failed: %s (pic2_errno %d: %s)\n", what, pic2_errno,
                pic2_strerror(pic2_errno));
        ++failures;
    }
}

enum { kWidth = 5, kHeight = 3 };

static int32_t pixel(int x, int y) {
    return (int32_t)(x * 0x010203 + y * 0x304050) & 0xFFFFFF;
}

static void write_file(const char* path) {
    static const uint8_t palette[2 * 3] = {1, 2, 3, 4, 5, 6};
    pic2_set_palette(2, 8, palette);
    pic2_set_saver("c test", 24, -1, -1, 0, 0, 0);
    Pic2File* h = pic2_create(path, "text", "one\ntwo", "author", 7);
    check(h != NULL, "create");
    if (!h) return;
    int32_t* line = NULL;
    int16_t n = pic2_begin_write(h, &line, 2, 1, kWidth, kHeight, "P2SS", -1);
    check(n == 0 && pic2_block(h) != NULL && pic2_block(h)->width == kWidth, "begin_write");
    int asked = 0;
    while (n >= 0 && asked++ < 4 * kHeight) {
        for (int x = 0; x < kWidth; ++x) line[x] = pixel(x, n);
        n = pic2_line(h, &line);
    }
    check(n == -2, "the block ends with -2");
    check(pic2_error(h) == 0, "no error recorded on the handle");
    pic2_set_palette(0, 0, NULL);
    check(pic2_close(h) == 0, "close after writing");
}

static void read_file(const char* path) {
    Pic2File* h = pic2_open(path);
    check(h != NULL, "open");
    if (!h) return;
    const Pic2Header* hd = pic2_header(h);
    check(memcmp(hd->magic, "P2DT", 4) == 0 && hd->depth == 24, "header magic and depth");
    check(hd->width == 2 + kWidth && hd->height == 1 + kHeight, "extent filled in at close");
    check(hd->user_word == 7 && memcmp(hd->author, "author  ", 8) == 0, "author and user word");
    check(pic2_is_prefixed(h) == 0, "no prefix");
    check(pic2_palette_count(h) == 2 && pic2_palette_bits(h) == 8, "palette count and bits");
    check(memcmp(pic2_palette_entries(h), "\1\2\3\4\5\6", 6) == 0, "palette entries");
    check(pic2_comment(h) != NULL && strcmp(pic2_comment(h), "one\r\ntwo") == 0, "comment");

    check(pic2_first_block(h) == PIC2_BLOCK_KNOWN, "first block is known");
    const Pic2BlockHeader* b = pic2_block(h);
    check(memcmp(b->tag, "P2SS", 4) == 0 && b->x == 2 && b->y == 1, "block tag and position");
    check(pic2_block_offset(h) == (int32_t)hd->data_offset, "first block at data_offset");
    check(pic2_begin_read(h) == 0, "begin_read");
    for (int y = 0; y < kHeight; ++y) {
        int32_t* line = NULL;
        check(pic2_line(h, &line) == y, "lines delivered in order");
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
    pic2_errno = 0;
    check(pic2_open(missing) == NULL && pic2_errno == PIC2_ENOENT, "a missing file is ENOENT");
    check(strcmp(pic2_strerror(PIC2_ENOENT), "no such file") == 0, "strerror words");
    check(strcmp(pic2_strerror(PIC2_EFORMAT), "format unknown or invalid") == 0, "strerror 258");
    check(pic2_message(PIC2_EFORMAT) != pic2_message(1), "258 has a message of its own");
    check(pic2_has_codec("P2SF") == 1 && pic2_has_codec("P2XX") == 0, "codec tags");
    check(pic2_first_block(NULL) == PIC2_BLOCK_ERROR && pic2_errno == PIC2_EFORMAT,
          "a null handle is refused");
    check(offsetof(Pic2Header, width) == 116 && offsetof(Pic2BlockHeader, transparent) == 18,
          "records packed at their file offsets");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCRATCH_FILE\n", argv[0]);
        return 2;
    }
    write_file(argv[1]);
    read_file(argv[1]);
    check_errors(argv[1]);
    remove(argv[1]);
    return failures == 0 ? 0 : 1;
}
