/* Decodes a PIC2 file held in memory to 8-bit RGBA in one call and writes
 * the picture to standard output as a PAM (P7, RGB_ALPHA), which netpbm
 * and most image programs read.
 *
 *   decode_memory [--shifted] FILE.p2 > FILE.pam
 *
 * 15-bit colour is widened to the full range (31 gives 255) unless
 * --shifted is given (31 gives 248).
 * Build: cc -std=c11 decode_memory.c $(pkg-config --cflags --libs pic2) */
#include <pic2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole file in memory, or NULL. */
static unsigned char* read_all(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, n = 0;
    unsigned char* data = malloc(cap);
    while (data) {
        n += fread(data + n, 1, cap - n, f);
        if (n < cap) break;
        unsigned char* more = realloc(data, cap *= 2);
        if (!more) free(data);
        data = more;
    }
    if (ferror(f)) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = n;
    return data;
}

int main(int argc, char** argv) {
    int shifted = argc == 3 && strcmp(argv[1], "--shifted") == 0;
    if (argc != 2 + shifted) {
        fprintf(stderr, "usage: %s [--shifted] FILE.p2 > FILE.pam\n", argv[0]);
        return 2;
    }
    const char* path = argv[1 + shifted];
    size_t size = 0;
    unsigned char* data = read_all(path, &size);
    if (!data) {
        perror(path);
        return 1;
    }

    /* The bytes stay ours; they must outlive the handle. */
    Pic2File* h = pic2_open_memory(data, size);
    int32_t width = 0, height = 0;
    uint8_t* rgba = NULL;
    int ok = h && pic2_canvas_size(h, &width, &height) == 0;
    /* The canvas is checked against the default limit before anything is
     * allocated: a header of a few bytes may claim 32767 x 32767. */
    if (ok && (int64_t)width * height > PIC2_DEFAULT_MAX_PIXELS) {
        pic2_errno = PIC2_ELIMIT;
        ok = 0;
    }
    if (ok) {
        rgba = malloc((size_t)width * (size_t)height * 4 + 1);
        ok = rgba != NULL;
        if (!ok) pic2_errno = PIC2_ENOMEM;
    }
    if (ok)
        ok = pic2_decode_rgba(h, rgba, (size_t)width * 4, shifted ? 0 : PIC2_DECODE_FULL_RANGE,
                              0) == 0;
    if (!ok) fprintf(stderr, "%s: %s\n", path, pic2_strerror(pic2_errno));
    if (h && pic2_close(h) != 0 && ok) {
        fprintf(stderr, "%s: %s\n", path, pic2_strerror(pic2_errno));
        ok = 0;
    }
    free(data);
    if (ok) {
        printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
               (int)width, (int)height);
        ok = fwrite(rgba, 4, (size_t)width * (size_t)height, stdout) ==
                 (size_t)width * (size_t)height &&
             fflush(stdout) == 0;
    }
    free(rgba);
    return ok ? 0 : 1;
}
