/* Checks PIC2 pictures through GdkPixbuf and GIO, as a desktop program sees
 * them once the loader module and the MIME package are installed.
 *
 *   pixbuf_check picture OUT.png W H [holes|lastclear]
 *                                              writes a test picture (with
 *                                              transparent pixels, or only
 *                                              the last one transparent)
 *   pixbuf_check same REF FILE PIECE...        FILE loads with REF's pixels,
 *                                              from the file and fed through
 *                                              GdkPixbufLoader in pieces
 *   pixbuf_check fails FILE TEXT               FILE gives an error whose
 *                                              message holds TEXT, from the
 *                                              file and through the PIC2
 *                                              loader in pieces
 *   pixbuf_check early FILE BYTES TEXT         the PIC2 loader fed FILE's
 *                                              first BYTES bytes refuses them
 *                                              already, with TEXT
 *   pixbuf_check reads FILE MAX                FILE loads from the file with
 *                                              at most MAX bytes read
 *   pixbuf_check size FILE W H                 FILE loads as W x H
 *   pixbuf_check type FILE|-n NAME TYPE        GIO guesses TYPE from FILE's
 *                                              bytes (or from NAME alone)
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Gives 2, which main returns as the exit status, so that a wrong call can be told from a failed
   check, which gives 1. */
static int usage(void) {
    fprintf(stderr, "pixbuf_check: bad arguments\n");
    return 2;
}

/* On TRUE the caller owns *data and frees it with g_free. On FALSE the reason is already printed
   and there is nothing to free. */
static gboolean read_whole(const char* file, guchar** data, gsize* size) {
    GError* err = NULL;
    if (!g_file_get_contents(file, (gchar**)data, size, &err)) {
        fprintf(stderr, "%s: %s\n", file, err->message);
        g_error_free(err);
        return FALSE;
    }
    return TRUE;
}

/* Feeds the file through a loader, piece bytes at a time: the loader of the
 * given format, or one that guesses the format from the bytes (type NULL).
 * NULL with *err set when the load fails. */
static GdkPixbuf* load_in_pieces(const guchar* data, gsize size, gsize piece, const char* type,
                                 GError** err) {
    /* Only a named type can fail here, for instance when no installed module handles it; err then
       says why. */
    GdkPixbufLoader* loader =
        type ? gdk_pixbuf_loader_new_with_type(type, err) : gdk_pixbuf_loader_new();
    if (!loader) return NULL;
    gboolean ok = TRUE;
    /* The step is piece, so it must be at least 1. A file of 250 bytes in pieces of 100 is written
       as 100, 100 and 50, and the first refused write ends the loop. */
    for (gsize at = 0; ok && at < size; at += piece) {
        gsize n = size - at < piece ? size - at : piece;
        ok = gdk_pixbuf_loader_write(loader, data + at, n, err);
    }
    if (ok) {
        /* Closing tells the loader that no more data comes, so a file that ends too soon can still
           fail here. After a failed write the loader must be closed too before it is released, but
           with NULL, because *err already holds the error that matters. */
        ok = gdk_pixbuf_loader_close(loader, err);
    } else {
        gdk_pixbuf_loader_close(loader, NULL);
    }
    GdkPixbuf* pixbuf = NULL;
    if (ok) {
        /* The loader owns this picture, so it takes a reference of its own to outlive the unref
           below. A missing picture sets no error by itself; one is made here because callers print
           err->message whenever they get NULL. */
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf)
            g_object_ref(pixbuf);
        else
            g_set_error(err, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "no pixbuf");
    }
    g_object_unref(loader);
    return pixbuf;
}

/* 0 when both pictures have the same size, channels and bytes. */
static int compare(const char* what, GdkPixbuf* want, GdkPixbuf* got) {
    int w = gdk_pixbuf_get_width(want), h = gdk_pixbuf_get_height(want);
    int nc = gdk_pixbuf_get_n_channels(want);
    /* This must come before the pixel loop, which walks both pictures with the width, height and
       channel count of the wanted one and takes each sample as one byte. */
    if (gdk_pixbuf_get_width(got) != w || gdk_pixbuf_get_height(got) != h ||
        gdk_pixbuf_get_n_channels(got) != nc ||
        gdk_pixbuf_get_has_alpha(got) != gdk_pixbuf_get_has_alpha(want) ||
        gdk_pixbuf_get_bits_per_sample(got) != 8) {
        fprintf(stderr, "%s: %dx%d with %d channels where %dx%d with %d were due\n", what,
                gdk_pixbuf_get_width(got), gdk_pixbuf_get_height(got),
                gdk_pixbuf_get_n_channels(got), w, h, nc);
        return 1;
    }
    const guchar *a = gdk_pixbuf_read_pixels(want), *b = gdk_pixbuf_read_pixels(got);
    int sa = gdk_pixbuf_get_rowstride(want), sb = gdk_pixbuf_get_rowstride(got);
    for (int y = 0; y < h; y++) {
        /* Counts bytes, not pixels: with 3 channels, x = 7 is channel 1 of pixel 2. Each picture
           has its own rowstride, and the padding after w * nc bytes is left out because its
           content means nothing. */
        for (int x = 0; x < w * nc; x++) {
            if (a[y * sa + x] != b[y * sb + x]) {
                fprintf(stderr, "%s: pixel %d,%d channel %d is %d where %d was due\n", what, x / nc,
                        y, x % nc, b[y * sb + x], a[y * sa + x]);
                return 1;
            }
        }
    }
    return 0;
}

/* Every pixel is computed from its position alone, so the same arguments give the same picture on
   each run. argv[0] is the PNG to write. */
static int cmd_picture(int argc, char** argv) {
    if (argc < 3) return usage();
    int w = atoi(argv[1]), h = atoi(argv[2]);
    gboolean holes = argc > 3 && strcmp(argv[3], "holes") == 0;
    gboolean last_clear = argc > 3 && strcmp(argv[3], "lastclear") == 0;
    /* The alpha channel is always present, which makes a pixel 4 bytes wide; without either option
       every alpha is 255. */
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    guchar* px = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            guchar* d = px + y * stride + x * 4;
            /* Gradients, a hard edge and every low bit in use, so that both
             * widenings of 15-bit colour differ. */
            d[0] = (guchar)(x * 255 / (w > 1 ? w - 1 : 1));
            /* The divisor is at least 1, so a picture one row high doesn't divide by zero. With h
               = 5 the rows get 0, 63, 127, 191 and 255. */
            d[1] = (guchar)(y * 255 / (h > 1 ? h - 1 : 1));
            /* Blue stays within 40 to 46 in the left half and 246 to 250 in the right, which puts
               the hard edge at x = w / 2. */
            d[2] = (guchar)(x < w / 2 ? 40 + (x ^ y) % 7 : 250 - (x + y) % 5);
            /* The holes move two columns to the left with each row: x = 0, 11, 22 in row 0 and x =
               9, 20 in row 1. Their colour bytes stay as set above. */
            d[3] = holes && (x + 2 * y) % 11 == 0 ? 0 : 255;
            /* A scan in row order finds this transparency only at the very last pixel, after every
               other one has looked opaque. */
            if (last_clear && x == w - 1 && y == h - 1) d[3] = 0;
        }
    }
    GError* err = NULL;
    if (!gdk_pixbuf_save(p, argv[0], "png", &err, NULL)) {
        fprintf(stderr, "%s: %s\n", argv[0], err->message);
        return 1;
    }
    g_object_unref(p);
    return 0;
}

/* Takes FILE by three routes: loaded by name, asked for its file info, and fed in pieces. A
   failure sets bad and the work goes on, so one run reports every route that fails; only an
   unreadable REF or FILE ends it at once. */
static int cmd_same(int argc, char** argv) {
    if (argc < 2) return usage();
    const char *ref_name = argv[0], *file = argv[1];
    GError* err = NULL;
    GdkPixbuf* ref = gdk_pixbuf_new_from_file(ref_name, &err);
    if (!ref) {
        fprintf(stderr, "%s: %s\n", ref_name, err->message);
        return 1;
    }
    int bad = 0;
    GdkPixbuf* got = gdk_pixbuf_new_from_file(file, &err);
    if (!got) {
        fprintf(stderr, "%s: from the file: %s\n", file, err->message);
        /* GLib wants the error pointer to be NULL when it is passed to the next call, so each
           reported error is cleared before err is used again. */
        g_clear_error(&err);
        bad = 1;
    } else {
        bad |= compare(file, ref, got);
        g_object_unref(got);
    }
    gint w = 0, h = 0;
    /* The format belongs to GdkPixbuf and isn't freed, while its name is a copy that is. The name
       must be "pic2", which shows that this loader, and no other, claimed the file. */
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file, &w, &h);
    gchar* format_name = format ? gdk_pixbuf_format_get_name(format) : NULL;
    if (!format_name || strcmp(format_name, "pic2") != 0 || w != gdk_pixbuf_get_width(ref) ||
        h != gdk_pixbuf_get_height(ref)) {
        fprintf(stderr, "%s: file info gives %s, %d x %d\n", file,
                format_name ? format_name : "no format", w, h);
        bad = 1;
    }
    g_free(format_name);
    guchar* data;
    gsize size;
    if (!read_whole(file, &data, &size)) return 1;
    /* The piece sizes start at the third argument; without any, only the two routes above are
       checked. */
    for (int i = 2; i < argc; i++) {
        gsize piece = (gsize)strtoul(argv[i], NULL, 10);
        char what[4200];
        snprintf(what, sizeof what, "%s in pieces of %zu", file, piece);
        /* With type NULL the loader has to recognise the format from the bytes, even when the
           first piece holds very few of them. */
        got = load_in_pieces(data, size, piece, NULL, &err);
        if (!got) {
            fprintf(stderr, "%s: %s\n", what, err->message);
            g_clear_error(&err);
            bad = 1;
            continue;
        }
        bad |= compare(what, ref, got);
        g_object_unref(got);
    }
    g_free(data);
    g_object_unref(ref);
    return bad;
}

/* Both routes must fail, and each with TEXT somewhere in its message; a load that succeeds counts
   as a failure of the check. */
static int cmd_fails(int argc, char** argv) {
    if (argc < 2) return usage();
    const char *file = argv[0], *text = argv[1];
    int bad = 0;
    GError* err = NULL;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(file, &err);
    /* The order matters: err is tested before its message is read. */
    if (p || !err || !strstr(err->message, text)) {
        fprintf(stderr, "%s: from the file: %s, where an error naming '%s' was due\n", file,
                p     ? "loaded"
                : err ? err->message
                      : "no message",
                text);
        bad = 1;
    } else {
        printf("%s: %s\n", file, err->message);
    }
    if (p) g_object_unref(p);
    g_clear_error(&err);
    guchar* data;
    gsize size;
    if (!read_whole(file, &data, &size)) return 1;
    /* Naming the type skips the guess from the bytes, so the message comes from the PIC2 loader
       even when the file is too damaged to be recognised. */
    p = load_in_pieces(data, size, 100, "pic2", &err);
    if (p || !err || !strstr(err->message, text)) {
        fprintf(stderr, "%s: through the loader: %s, where an error naming '%s' was due\n", file,
                p     ? "loaded"
                : err ? err->message
                      : "no message",
                text);
        bad = 1;
    }
    if (p) g_object_unref(p);
    g_clear_error(&err);
    g_free(data);
    return bad;
}

static int cmd_early(int argc, char** argv) {
    if (argc < 3) return usage();
    const char *file = argv[0], *text = argv[2];
    gsize bytes = (gsize)strtoul(argv[1], NULL, 10);
    guchar* data;
    gsize size;
    if (!read_whole(file, &data, &size)) return 1;
    GError* err = NULL;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("pic2", &err);
    /* Starts as failed, so only the expected error clears it, and a loader that can't be created
       fails the check as well. */
    int bad = 1;
    if (loader) {
        /* The error has to come from this single write; one that appeared only on closing would
           not count. BYTES is cut to the size of the file. */
        gboolean ok = gdk_pixbuf_loader_write(loader, data, bytes < size ? bytes : size, &err);
        if (!ok && err && strstr(err->message, text))
            bad = 0;
        else
            fprintf(stderr, "%s: the first %zu bytes give %s, where an error naming '%s' was due\n",
                    file, bytes, ok ? "no error" : err->message, text);
        g_clear_error(&err);
        /* The verdict is already taken, so whatever closing reports is dropped. */
        gdk_pixbuf_loader_close(loader, NULL);
        g_object_unref(loader);
    }
    g_clear_error(&err);
    g_free(data);
    return bad;
}

/* The bytes the process has read so far (rchar of /proc/self/io). */
static long long bytes_read(void) {
    /* When the file can't be opened or has no such line, n stays -1, which cmd_reads takes as a
       failure. */
    FILE* f = fopen("/proc/self/io", "r");
    long long n = -1;
    char line[128];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "rchar: %lld", &n) == 1) break;
    if (f) fclose(f);
    return n;
}

/* The counter covers the whole process, so anything else read during the load counts too, and MAX
   needs some room beyond the bytes of the picture. */
static int cmd_reads(int argc, char** argv) {
    if (argc < 2) return usage();
    long long max = atoll(argv[1]);
    GError* err = NULL;
    long long before = bytes_read();
    GdkPixbuf* p = gdk_pixbuf_new_from_file(argv[0], &err);
    long long read = bytes_read() - before;
    if (!p) {
        fprintf(stderr, "%s: %s\n", argv[0], err->message);
        g_error_free(err);
        return 1;
    }
    g_object_unref(p);
    /* Without a first count there is nothing to compare, so that fails rather than passing
       unmeasured. */
    if (before < 0 || read > max) {
        fprintf(stderr, "%s: %lld bytes read to load it, more than %lld\n", argv[0], read, max);
        return 1;
    }
    return 0;
}

/* The size is taken from the fully decoded picture, not from the file info, so the pixels have to
   load as well. */
static int cmd_size(int argc, char** argv) {
    if (argc < 3) return usage();
    GError* err = NULL;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(argv[0], &err);
    if (!p) {
        fprintf(stderr, "%s: %s\n", argv[0], err->message);
        return 1;
    }
    int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
    g_object_unref(p);
    if (w != atoi(argv[1]) || h != atoi(argv[2])) {
        fprintf(stderr, "%s: %d x %d where %s x %s was due\n", argv[0], w, h, argv[1], argv[2]);
        return 1;
    }
    return 0;
}

/* GIO gets either the name or the bytes, never both, so neither can make up for a wrong guess from
   the other. */
static int cmd_type(int argc, char** argv) {
    if (argc < 2) return usage();
    gchar* type;
    const char *what, *want;
    if (strcmp(argv[0], "-n") == 0) {
        /* The option takes up one place, so this form needs three arguments. */
        if (argc < 3) return usage();
        what = argv[1];
        want = argv[2];
        type = g_content_type_guess(what, NULL, 0, NULL);
    } else {
        guchar* data;
        gsize size;
        what = argv[0];
        want = argv[1];
        if (!read_whole(what, &data, &size)) return 1;
        type = g_content_type_guess(NULL, data, size, NULL);
        g_free(data);
    }
    /* GIO's content type is turned into a MIME type before comparing, as the two need not be the
       same string on every platform. The result can be NULL, which counts as a mismatch. */
    gchar* mime = g_content_type_get_mime_type(type);
    int bad = !mime || strcmp(mime, want) != 0;
    if (bad)
        fprintf(stderr, "%s: GIO guesses %s where %s was due\n", what, mime ? mime : type, want);
    g_free(mime);
    g_free(type);
    return bad;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* cmd = argv[1];
    /* Drops the program name and the command, so that argv[0] is the first operand in each cmd_
       function and argc counts operands only. */
    argc -= 2;
    argv += 2;
    if (strcmp(cmd, "picture") == 0) return cmd_picture(argc, argv);
    if (strcmp(cmd, "same") == 0) return cmd_same(argc, argv);
    if (strcmp(cmd, "fails") == 0) return cmd_fails(argc, argv);
    if (strcmp(cmd, "size") == 0) return cmd_size(argc, argv);
    if (strcmp(cmd, "early") == 0) return cmd_early(argc, argv);
    if (strcmp(cmd, "reads") == 0) return cmd_reads(argc, argv);
    if (strcmp(cmd, "type") == 0) return cmd_type(argc, argv);
    return usage();
}
