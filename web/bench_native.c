/* The native side of the page's benchmark: the best time of RUNS
 * open-from-memory + pic2_decode_rgba of one PIC2 file, in milliseconds.
 *   bench_native FILE RUNS */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "pic2lib/pic2.h"

static double now_ms(void) {
    /* The monotonic clock does not jump when the system time is set, so differences stay
       meaningful. 2 s and 500000000 ns give 2500 ms. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bench_native FILE RUNS\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = malloc((size_t)size);
    /* The whole file is in memory before timing starts, so disk speed does not count. */
    if (!data || fread(data, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    fclose(f);
    int runs = atoi(argv[2]);
    /* Larger than any real time, so the first run replaces it. */
    double best = 1e30;
    unsigned char* rgba = NULL;
    for (int i = 0; i < runs; i++) {
        double t0 = now_ms();
        Pic2File* h = pic2_open_memory(data, (size_t)size);
        int32_t w, ht;
        if (!h || pic2_canvas_size(h, &w, &ht) != 0) {
            fprintf(stderr, "%s: %s\n", argv[1], pic2_strerror(pic2_last_error()));
            return 1;
        }
        /* Four bytes per pixel, allocated in the first run and reused; later runs do not pay for
           it. */
        if (!rgba) rgba = malloc((size_t)w * (size_t)ht * 4);
        if (!rgba || pic2_decode_rgba(h, rgba, (size_t)w * 4, PIC2_DECODE_FULL_RANGE, 0) != 0) {
            fprintf(stderr, "%s: %s\n", argv[1], pic2_strerror(pic2_last_error()));
            return 1;
        }
        pic2_close(h);
        /* Taken after pic2_close, so opening, decoding and closing are all timed. */
        double t = now_ms() - t0;
        /* The minimum is kept because other work on the machine can only lengthen a run. */
        if (t < best) best = t;
    }
    printf("%.3f\n", best);
    free(rgba);
    free(data);
    return 0;
}
