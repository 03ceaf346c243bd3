/* The gdk-pixbuf loader against the library it sits on: the same PIC2 file
 * loaded through gdk_pixbuf_new_from_file (the loaders cache in
 * GDK_PIXBUF_MODULE_FILE) and decoded by pic2_decode_rgba to 8-bit RGBA
 * (full range, as the loader asks),
 * in paired rounds (each round times both, in alternating order). Prints
 * loader / library for each round's pair as min / median / max.
 *   loader_speed FILE.p2 ROUNDS */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "pic2lib/pic2.h"

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int through_pixbuf(const char* path) {
    GError* error = NULL;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(path, &error);
    if (!p) {
        fprintf(stderr, "loader_speed: %s: %s\n", path, error ? error->message : "no picture");
        g_clear_error(&error);
        return -1;
    }
    g_object_unref(p);
    return 0;
}

static int through_library(const char* path) {
    Pic2File* h = pic2_open(path);
    if (!h) return -1;
    int32_t w = 0, ht = 0;
    int ok = pic2_canvas_size(h, &w, &ht) == 0;
    uint8_t* rgba = ok ? malloc((size_t)w * (size_t)ht * 4) : NULL;
    ok = ok && rgba && pic2_decode_rgba(h, rgba, (size_t)w * 4, PIC2_DECODE_FULL_RANGE, 0) == 0;
    free(rgba);
    if (pic2_close(h) != 0) ok = 0;
    if (!ok) fprintf(stderr, "loader_speed: %s: the library cannot decode it\n", path);
    return ok ? 0 : -1;
}

static int by_value(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: loader_speed FILE.p2 ROUNDS\n");
        return 2;
    }
    const char* path = argv[1];
    const int rounds = atoi(argv[2]) > 0 ? atoi(argv[2]) : 1;
    double* ratio = calloc((size_t)rounds, sizeof *ratio);
    double* loader = calloc((size_t)rounds, sizeof *loader);
    double* library = calloc((size_t)rounds, sizeof *library);
    if (!ratio || !loader || !library) return 1;
    for (int i = 0; i < 3; ++i) /* warm-up: the module loaded, the file cached */
        if (through_pixbuf(path) != 0 || through_library(path) != 0) return 1;
    for (int r = 0; r < rounds; ++r) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            const int which = (k + r) % 2;
            const double a = now();
            if ((which == 0 ? through_pixbuf(path) : through_library(path)) != 0) return 1;
            t[which] = now() - a;
        }
        loader[r] = t[0];
        library[r] = t[1];
        ratio[r] = t[0] / t[1];
    }
    qsort(ratio, (size_t)rounds, sizeof *ratio, by_value);
    qsort(loader, (size_t)rounds, sizeof *loader, by_value);
    qsort(library, (size_t)rounds, sizeof *library, by_value);
    const double med = ratio[rounds / 2];
    printf("  gdk_pixbuf_new_from_file  %8.3f ms (median)\n", loader[rounds / 2] * 1e3);
    printf("  pic2_decode_rgba          %8.3f ms (median)\n", library[rounds / 2] * 1e3);
    printf(
        "  loader / library, %d paired rounds: min %.3f  median %.3f  max %.3f  "
        "(goal <= 1.15: %s)\n",
        rounds, ratio[0], med, ratio[rounds - 1], med <= 1.15 ? "met" : "MISSED");
    free(ratio);
    free(loader);
    free(library);
    return 0;
}
