// gdk-pixbuf loader module for PIC2 images (libpixbufloader-pic2.so).
//
// The blocks are composed the way `pic2tool decode --full-range` composes
// them: onto a canvas of the header's width x height (the blocks' extent
// where the header gives none), later blocks over earlier ones, a block's
// transparent colour and the places no block covers left transparent. The
// pixbuf is RGB when every pixel is opaque, RGBA otherwise. 15-bit colour is
// widened to full range (each 5-bit field's top bits repeated: 31 gives 255).
//
// The library reads files by name and keeps process-wide state, so the bytes
// gdk-pixbuf hands in are gathered in an anonymous memory file and decoded
// when the load stops, and the module does not call itself thread-safe:
// gdk-pixbuf then never runs two of its loads at once.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pic2lib/pic2.h"

namespace {

// The default cap on the canvas and on all blocks' pixels together:
// 8192 x 8192, far above any picture these files hold, and checked before
// anything is allocated.
constexpr uint64_t kDefaultMaxPixels = uint64_t(64) << 20;
constexpr const char* kMaxPixelsVariable = "PIC2_PIXBUF_MAX_PIXELS";

uint64_t max_pixels() {
    const char* s = std::getenv(kMaxPixelsVariable);
    if (!s || !*s) return kDefaultMaxPixels;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || s[0] == '-') return kDefaultMaxPixels;
    return v;
}

struct LoadContext {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    int fd;  // the anonymous memory file holding the bytes so far
};

// What went wrong, for the GError.
struct Failure {
    GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    std::string what;
};

Failure library_failure(const std::string& where, int code) {
    Failure f;
    if (code == PIC2_ENOMEM) f.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    f.what = where + pic2_strerror(code);
    return f;
}

// The code a failure left: the handle's own when it has one.
int failure_code(const Pic2File* h) {
    const int code = h ? pic2_error(h) : 0;
    return code != 0 ? code : pic2_errno;
}

std::string block_name(int index, const Pic2BlockHeader& b) {
    return "block " + std::to_string(index) + " (" + std::string(b.tag, 4) + "): ";
}

struct HandleCloser {
    Pic2File* h;
    ~HandleCloser() {
        if (h) pic2_close(h);
    }
};

// A 5-bit field as a full-range 8-bit sample.
inline uint8_t widen5(uint32_t v) {
    v &= 31;
    return uint8_t(v << 3 | v >> 2);
}

// The canvas while the blocks are painted: 4 bytes a pixel, alpha 0 where
// nothing has been painted.
struct Canvas {
    int32_t width = 0;
    int32_t height = 0;
    guchar* rgba = nullptr;
    ~Canvas() { g_free(rgba); }
};

// Paints one decoded line of a block at canvas line cy, from canvas column x.
void paint_line(Canvas& c, int depth, const int32_t* line, int32_t count, int64_t x, int64_t cy,
                bool keyed, uint32_t key) {
    if (cy < 0 || cy >= c.height) return;
    const uint32_t mask = depth == 15 ? 0xFFFEu : 0xFFFFFFu;
    guchar* row = c.rgba + size_t(cy) * size_t(c.width) * 4;
    for (int32_t bx = 0; bx < count; ++bx) {
        const int64_t cx = x + bx;
        if (cx < 0 || cx >= c.width) continue;
        const uint32_t v = uint32_t(line[bx]);
        if (keyed && (v & mask) == key) continue;
        guchar* d = row + size_t(cx) * 4;
        if (depth == 15) {
            d[0] = widen5(v >> 6);
            d[1] = widen5(v >> 11);
            d[2] = widen5(v >> 1);
        } else {
            d[0] = guchar(v >> 8);
            d[1] = guchar(v >> 16);
            d[2] = guchar(v);
        }
        d[3] = 255;
    }
}

// Reads every line of the current block onto the canvas.
bool paint_block(Pic2File* h, int depth, int index, Canvas& c, Failure& fail) {
    const Pic2BlockHeader b = *pic2_block(h);
    const std::string name = block_name(index, b);
    pic2_errno = 0;
    if (pic2_begin_read(h) != 0) {
        fail = library_failure(name, failure_code(h));
        return false;
    }
    const bool keyed = (b.flags & 1) != 0;
    const uint32_t key = b.transparent & (depth == 15 ? 0xFFFEu : 0xFFFFFFu);
    int32_t expected = 0;
    for (;;) {
        int32_t* line = nullptr;
        const int16_t n = pic2_line(h, &line);
        if (n == -2) break;
        if (n < 0) {
            fail =
                library_failure(name + "line " + std::to_string(expected) + ": ", failure_code(h));
            return false;
        }
        if (n != expected || expected >= b.height || line == nullptr) {
            fail.what = name + "the decoder delivered line " + std::to_string(n) + " where line " +
                        std::to_string(expected) + " was due";
            return false;
        }
        paint_line(c, depth, line, b.width, b.x, int64_t(b.y) + n, keyed, key);
        ++expected;
    }
    if (expected != b.height) {
        fail.what = name + "the block ended after " + std::to_string(expected) + " of " +
                    std::to_string(b.height) + " lines";
        return false;
    }
    return true;
}

// What the first walk over the blocks finds, before anything is decoded.
struct Layout {
    int64_t extent_width = 0;
    int64_t extent_height = 0;
    uint64_t block_pixels = 0;
};

bool walk_blocks(Pic2File* h, Layout& layout, Failure& fail) {
    int index = 0;
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h)) {
        ++index;
        if (r != PIC2_BLOCK_KNOWN) continue;
        const Pic2BlockHeader& b = *pic2_block(h);
        if (b.width < 0 || b.height < 0) {
            fail.what = block_name(index, b) + "invalid size " + std::to_string(b.width) + " x " +
                        std::to_string(b.height);
            return false;
        }
        layout.block_pixels += uint64_t(b.width) * uint64_t(b.height);
        layout.extent_width =
            std::max<int64_t>(layout.extent_width, std::max<int64_t>(b.x, 0) + b.width);
        layout.extent_height =
            std::max<int64_t>(layout.extent_height, std::max<int64_t>(b.y, 0) + b.height);
    }
    if (r < 0) {
        fail = library_failure("block " + std::to_string(index + 1) + ": ", failure_code(h));
        return false;
    }
    return true;
}

Failure too_large(const std::string& what, uint64_t pixels, uint64_t limit) {
    Failure f;
    f.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    f.what = what + " " + std::to_string(pixels) + " pixels, more than the limit of " +
             std::to_string(limit) + " pixels (" + kMaxPixelsVariable + " sets it)";
    return f;
}

// Decodes the file at path and hands the pixbuf to gdk-pixbuf. True with no
// pixbuf when the caller asked for no pixels (a size of 0).
bool decode(LoadContext* ctx, const char* path, Failure& fail) {
    pic2_errno = 0;
    Pic2File* h = pic2_open(path);
    if (!h) {
        fail = library_failure("", pic2_errno);
        return false;
    }
    HandleCloser closer{h};
    const Pic2Header& header = *pic2_header(h);
    const int depth = header.depth;
    if (depth != 15 && depth != 24) {
        fail.what = "pixels of depth " + std::to_string(depth) + " cannot be decoded";
        return false;
    }
    Layout layout;
    if (!walk_blocks(h, layout, fail)) return false;

    const uint64_t limit = max_pixels();
    if (layout.block_pixels > limit) {
        fail = too_large("the blocks hold", layout.block_pixels, limit);
        return false;
    }
    int64_t w = header.width, ht = header.height;
    if (w <= 0) w = layout.extent_width;
    if (ht <= 0) ht = layout.extent_height;
    if (w <= 0 || ht <= 0) {
        fail.what =
            "the picture has no pixels (" + std::to_string(w) + " x " + std::to_string(ht) + ")";
        return false;
    }
    if (uint64_t(w) * uint64_t(ht) > limit) {
        fail =
            too_large("the picture of " + std::to_string(w) + " x " + std::to_string(ht) + " has",
                      uint64_t(w) * uint64_t(ht), limit);
        return false;
    }

    if (ctx->size_func) {
        gint sw = gint(w), sh = gint(ht);
        ctx->size_func(&sw, &sh, ctx->user_data);
        // A size of 0 asks for the size only (gdk_pixbuf_get_file_info).
        if (sw == 0 || sh == 0) return true;
    }

    Canvas canvas;
    canvas.width = int32_t(w);
    canvas.height = int32_t(ht);
    canvas.rgba = static_cast<guchar*>(g_try_malloc0(size_t(w) * size_t(ht) * 4));
    if (!canvas.rgba) {
        fail.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        fail.what =
            "not enough memory for a picture of " + std::to_string(w) + " x " + std::to_string(ht);
        return false;
    }
    int index = 0;
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h)) {
        ++index;
        if (r == PIC2_BLOCK_KNOWN && !paint_block(h, depth, index, canvas, fail)) return false;
    }
    if (r < 0) {
        fail = library_failure("block " + std::to_string(index + 1) + ": ", failure_code(h));
        return false;
    }

    const size_t count = size_t(w) * size_t(ht);
    bool opaque = true;
    for (size_t i = 0; i < count && opaque; ++i) opaque = canvas.rgba[i * 4 + 3] == 255;
    int rowstride = int(w) * 4;
    if (opaque) {
        // Drop the alpha bytes in place: each pixel moves to a lower address.
        for (size_t i = 0; i < count; ++i)
            std::memmove(canvas.rgba + i * 3, canvas.rgba + i * 4, 3);
        rowstride = int(w) * 3;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        canvas.rgba, GDK_COLORSPACE_RGB, !opaque, 8, int(w), int(ht), rowstride,
        [](guchar* pixels, gpointer) { g_free(pixels); }, nullptr);
    if (!pixbuf) {
        fail.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        fail.what = "cannot make a pixbuf of " + std::to_string(w) + " x " + std::to_string(ht);
        return false;
    }
    canvas.rgba = nullptr;  // the pixbuf owns the pixels now
    if (ctx->prepared_func) ctx->prepared_func(pixbuf, nullptr, ctx->user_data);
    if (ctx->updated_func) ctx->updated_func(pixbuf, 0, 0, int(w), int(ht), ctx->user_data);
    g_object_unref(pixbuf);
    return true;
}

void set_error(GError** error, const Failure& f) {
    g_set_error(error, GDK_PIXBUF_ERROR, f.code, "PIC2 image: %s", f.what.c_str());
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError** error) {
    const int fd = memfd_create("pic2-pixbuf", MFD_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "PIC2 image: cannot make a memory file for the data: %s", g_strerror(e));
        return nullptr;
    }
    LoadContext* ctx = g_new0(LoadContext, 1);
    ctx->size_func = size_func;
    ctx->prepared_func = prepared_func;
    ctx->updated_func = updated_func;
    ctx->user_data = user_data;
    ctx->fd = fd;
    return ctx;
}

gboolean load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
    auto* ctx = static_cast<LoadContext*>(data);
    while (size > 0) {
        const ssize_t n = write(ctx->fd, buf, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "PIC2 image: cannot hold the data: %s", g_strerror(e));
            return FALSE;
        }
        buf += n;
        size -= guint(n);
    }
    return TRUE;
}

gboolean stop_load(gpointer data, GError** error) {
    auto* ctx = static_cast<LoadContext*>(data);
    // The library opens files by name: the memory file's name in /proc.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", ctx->fd);
    Failure fail;
    const bool ok = decode(ctx, path, fail);
    if (!ok) set_error(error, fail);
    close(ctx->fd);
    g_free(ctx);
    return ok ? TRUE : FALSE;
}

// Signatures: the header at the start, or behind a 128-byte prefix of any
// bytes ('x' in the mask: any byte).
char kMagic[] = "P2DT";
char kPrefixedMagic[] =
    "                                                                "
    "                                                                P2DT";
char kPrefixedMask[] =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx    ";
static_assert(sizeof kPrefixedMagic == 128 + 4 + 1 &&
              sizeof kPrefixedMask == sizeof kPrefixedMagic);

GdkPixbufModulePattern kSignature[] = {
    {kMagic, nullptr, 100},
    {kPrefixedMagic, kPrefixedMask, 100},
    {nullptr, nullptr, 0},
};
char kName[] = "pic2";
char kDescription[] = "PIC2 image";
char kMimeType[] = "image/x-pic2";
char kExtension[] = "p2";
char kLicense[] = "MIT";
gchar* kMimeTypes[] = {kMimeType, nullptr};
gchar* kExtensions[] = {kExtension, nullptr};

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
    info->name = kName;
    info->signature = kSignature;
    info->description = kDescription;
    info->mime_types = kMimeTypes;
    info->extensions = kExtensions;
    // Not thread-safe: the library's state is process-wide.
    info->flags = 0;
    info->license = kLicense;
}

}  // extern "C"
