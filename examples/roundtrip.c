/* Writes a picture as one block with each codec at depths 15 and 24 through
 * the PIC2 library's public operations, reads every file back and checks
 * that each line holds exactly the values written.
 *
 *   cc -std=c11 -Wall -Wextra -Werror roundtrip.c $(pkg-config --cflags --libs pic2)
 *   ./a.out [FOLDER]      (files go to FOLDER, by default the current one)
 */
#include <pic2.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { WIDTH = 53, HEIGHT = 29 };

/* The value at x, y: smooth areas, edges and a few repeats, so that the
 * compressed codecs take several of their paths. At depth 15 bit 0 stays
 * clear: P2SS and P2SF do not store it. */
static uint32_t pixel_at(int depth, int x, int y) {
    uint32_t g = (uint32_t)(x * 4 + y) & 0xFF;
    uint32_t r = (uint32_t)((x / 8 + y / 4) * 37) & 0xFF;
    uint32_t b = (x > y) ? 0xC0 : (uint32_t)(y * 8) & 0xFF;
    if (depth == 15) return (g >> 3) << 11 | (r >> 3) << 6 | (b >> 3) << 1;
    return g << 16 | r << 8 | b;
}

static int fail(const char* file, const char* what) {
    fprintf(stderr, "%s: %s: %s\n", file, what, pic2_strerror(pic2_errno));
    return 1;
}

static int write_file(const char* file, const char* tag, int depth) {
    int32_t* line = NULL;
    pic2_set_saver("roundtrip example", (int16_t)depth, -1, -1, 0, 0, 0);
    Pic2File* h = pic2_create(file, "a line of text", "a comment", "example", 7);
    if (!h) return fail(file, "cannot create");
    if (pic2_begin_write(h, &line, 0, 0, WIDTH, HEIGHT, tag, -1) != 0) {
        pic2_close(h);
        return fail(file, "cannot begin the block");
    }
    /* The codec says which line it wants next: a two-pass coder asks for
     * line 0 again after the last one. */
    int16_t n = 0;
    while (n >= 0) {
        for (int x = 0; x < WIDTH; x++) line[x] = (int32_t)pixel_at(depth, x, n);
        n = pic2_line(h, &line);
    }
    if (n != -2) {
        pic2_close(h);
        return fail(file, "cannot write the block");
    }
    if (pic2_close(h) != 0) return fail(file, "cannot close");
    return 0;
}

static int read_file(const char* file, const char* tag, int depth) {
    const uint32_t mask = depth == 15 ? 0xFFFFu : 0xFFFFFFu;
    Pic2File* h = pic2_open(file);
    if (!h) return fail(file, "cannot open");
    int status = 1;
    const Pic2Header* header = pic2_header(h);
    if (header->depth != depth || header->width != WIDTH || header->height != HEIGHT) {
        fprintf(stderr, "%s: header says depth %d, %d x %d\n", file, header->depth, header->width,
                header->height);
        goto done;
    }
    if (pic2_first_block(h) != PIC2_BLOCK_KNOWN) {
        fail(file, "no block");
        goto done;
    }
    if (memcmp(pic2_block(h)->tag, tag, 4) != 0) {
        fprintf(stderr, "%s: the block is not %s\n", file, tag);
        goto done;
    }
    if (pic2_begin_read(h) != 0) {
        fail(file, "cannot begin reading");
        goto done;
    }
    int32_t* line = NULL;
    int16_t n;
    int expected = 0;
    while ((n = pic2_line(h, &line)) >= 0) {
        if (n != expected) {
            fprintf(stderr, "%s: line %d delivered where %d was due\n", file, n, expected);
            goto done;
        }
        for (int x = 0; x < WIDTH; x++) {
            if (((uint32_t)line[x] & mask) != pixel_at(depth, x, n)) {
                fprintf(stderr, "%s: line %d, x %d: %06x instead of %06x\n", file, n, x,
                        (unsigned)line[x] & mask, (unsigned)pixel_at(depth, x, n));
                goto done;
            }
        }
        expected++;
    }
    if (n != -2 || expected != HEIGHT) {
        fail(file, "the block ended early");
        goto done;
    }
    if (pic2_next_block(h) != PIC2_BLOCK_END) {
        fail(file, "more than one block");
        goto done;
    }
    status = 0;
done:
    pic2_close(h);
    return status;
}

int main(int argc, char** argv) {
    static const char* const tags[] = {"P2BM", "P2BI", "P2SS", "P2SF"};
    static const int depths[] = {15, 24};
    const char* folder = argc > 1 ? argv[1] : ".";
    int failures = 0;
    for (size_t t = 0; t < sizeof tags / sizeof tags[0]; t++) {
        for (size_t d = 0; d < sizeof depths / sizeof depths[0]; d++) {
            char file[4096];
            snprintf(file, sizeof file, "%s/%s-%d.p2", folder, tags[t], depths[d]);
            int bad = write_file(file, tags[t], depths[d]) || read_file(file, tags[t], depths[d]);
            printf("%s depth %d: %s\n", tags[t], depths[d], bad ? "FAILED" : "ok");
            failures += bad;
        }
    }
    return failures == 0 ? 0 : 1;
}
