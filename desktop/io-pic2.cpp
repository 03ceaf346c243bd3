// gdk-pixbuf loader module for PIC2 images (libpixbufloader-pic2.so).
//
// The library composes the blocks (pic2_decode_rgba, full range: 31 gives
// 255), as `pic2tool decode --full-range` does, straight into the pixels
// the pixbuf takes over. The pixbuf is RGB when every pixel is opaque, RGBA
// otherwise.
//
// Memory stays bounded by the picture. A file load (gdk_pixbuf_new_from_file)
// reads through the FILE* it is given, so nothing of the file is copied. A
// load fed in pieces holds the bytes, but the header's size is checked
// against the pixel limit as soon as it has come, an unknown block is held
// as its 26-byte header alone, and nothing behind the terminator is kept.
//
// The library keeps no state shared between threads: the module is
// thread-safe.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pic2lib/pic2.h"

namespace {

constexpr const char* kMaxPixelsVariable = "PIC2_PIXBUF_MAX_PIXELS";

// The most pixels a picture may have: PIC2_PIXBUF_MAX_PIXELS, or the
// library's default (8192 x 8192) when that is unset, empty, 0 or not a
// number. 0 cannot mean "no picture at all", and a user who clears the
// limit means the usual one.
uint64_t max_pixels() {
    const char* s = std::getenv(kMaxPixelsVariable);
    if (!s || !*s || s[0] == '-') return PIC2_DEFAULT_MAX_PIXELS;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > uint64_t(INT64_MAX))
        return PIC2_DEFAULT_MAX_PIXELS;
    return v;
}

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

Failure too_large(const std::string& what, uint64_t pixels, uint64_t limit) {
    Failure f;
    f.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    f.what = what + " " + std::to_string(pixels) + " pixels, more than the limit of " +
             std::to_string(limit) + " pixels (" + kMaxPixelsVariable + " sets it)";
    return f;
}

void set_error(GError** error, const Failure& f) {
    g_set_error(error, GDK_PIXBUF_ERROR, f.code, "PIC2 image: %s", f.what.c_str());
}

// The code a failure left: the handle's own when it has one.
int failure_code(const Pic2File* h) {
    const int code = h ? pic2_error(h) : 0;
    return code != 0 ? code : pic2_errno;
}

struct HandleCloser {
    Pic2File* h;
    ~HandleCloser() {
        if (h) pic2_close(h);
    }
};

// The size a canvas of w x ht may have, or the failure.
bool check_canvas(int64_t w, int64_t ht, uint64_t limit, Failure& fail) {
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
    return true;
}

// The known blocks' pixels together, which must not pass the limit either:
// a picture within it may be made of a great many blocks, each of which is
// decoded.
bool check_blocks(Pic2File* h, uint64_t limit, Failure& fail) {
    uint64_t total = 0;
    int index = 0;
    int r = pic2_first_block(h);
    for (; r > 0; r = pic2_next_block(h)) {
        ++index;
        if (r != PIC2_BLOCK_KNOWN) continue;
        const Pic2BlockHeader& b = *pic2_block(h);
        if (b.width < 0 || b.height < 0) {
            fail.what = "block " + std::to_string(index) + " (" + std::string(b.tag, 4) +
                        "): invalid size " + std::to_string(b.width) + " x " +
                        std::to_string(b.height);
            return false;
        }
        total += uint64_t(b.width) * uint64_t(b.height);
    }
    if (r < 0) {
        fail = library_failure("block " + std::to_string(index + 1) + ": ", failure_code(h));
        return false;
    }
    if (total > limit) {
        fail = too_large("the blocks hold", total, limit);
        return false;
    }
    return true;
}

// Decodes an open file into a new pixbuf. With size_func, asks it first
// (true and no pixbuf when it wants no pixels).
bool decode(Pic2File* h, GdkPixbufModuleSizeFunc size_func, gpointer user_data, GdkPixbuf** result,
            Failure& fail) {
    *result = nullptr;
    const int depth = pic2_header(h)->depth;
    if (depth != 15 && depth != 24) {
        fail.what = "pixels of depth " + std::to_string(depth) + " cannot be decoded";
        return false;
    }
    const uint64_t limit = max_pixels();
    int32_t w = 0, ht = 0;
    const Pic2Header& header = *pic2_header(h);
    // A size in the header is checked before the blocks are walked.
    if (header.width > 0 && header.height > 0 &&
        !check_canvas(header.width, header.height, limit, fail))
        return false;
    if (!check_blocks(h, limit, fail)) return false;
    if (pic2_canvas_size(h, &w, &ht) != 0) {
        fail = library_failure("", failure_code(h));
        return false;
    }
    if (!check_canvas(w, ht, limit, fail)) return false;
    if (size_func) {
        gint sw = w, sh = ht;
        size_func(&sw, &sh, user_data);
        // A size of 0 asks for the size only (gdk_pixbuf_get_file_info).
        if (sw == 0 || sh == 0) return true;
    }

    const size_t count = size_t(w) * size_t(ht);
    guchar* pixels = static_cast<guchar*>(g_try_malloc(count * 4));
    if (!pixels) {
        fail.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        fail.what =
            "not enough memory for a picture of " + std::to_string(w) + " x " + std::to_string(ht);
        return false;
    }
    pic2_errno = 0;
    // A picture of several blocks (pic2tool's bands) is decoded on every
    // CPU the viewer may use.
    if (pic2_decode_rgba(h, pixels, size_t(w) * 4, PIC2_DECODE_FULL_RANGE | PIC2_DECODE_THREADS,
                         int64_t(limit)) != 0) {
        g_free(pixels);
        fail = library_failure("", failure_code(h));
        return false;
    }
    bool opaque = true;
    for (size_t i = 3; i < count * 4 && opaque; i += 4) opaque = pixels[i] == 255;
    int rowstride = w * 4;
    if (opaque) {
        // Each pixel's three samples move down to their RGB place, four bytes
        // at a time: the fourth lands where the next pixel's first goes, and
        // never past the pixel just read.
        const guchar* s = pixels;
        guchar* d = pixels;
        for (size_t i = 0; i < count; ++i, s += 4, d += 3) {
            uint32_t v;
            std::memcpy(&v, s, 4);
            std::memcpy(d, &v, 4);
        }
        rowstride = w * 3;
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels, GDK_COLORSPACE_RGB, !opaque, 8, w, ht, rowstride,
        [](guchar* p, gpointer) { g_free(p); }, nullptr);
    if (!pixbuf) {
        g_free(pixels);
        fail.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        fail.what = "cannot make a pixbuf of " + std::to_string(w) + " x " + std::to_string(ht);
        return false;
    }
    *result = pixbuf;
    return true;
}

// --- gdk_pixbuf_new_from_file: through the FILE* ---

long file_read(void* user, void* buf, size_t count) {
    FILE* f = static_cast<FILE*>(user);
    const size_t n = std::fread(buf, 1, count, f);
    return n == 0 && std::ferror(f) ? -1 : long(n);
}

int64_t file_seek(void* user, int64_t offset, int whence) {
    FILE* f = static_cast<FILE*>(user);
    if (fseeko(f, off_t(offset), whence) != 0) return -1;
    return int64_t(ftello(f));
}

GdkPixbuf* load(FILE* f, GError** error) {
    const Pic2Io io = {file_read, nullptr, file_seek, nullptr, nullptr, nullptr};
    pic2_errno = 0;
    Pic2File* h = pic2_open_io(&io, f);
    Failure fail;
    if (!h) {
        set_error(error, library_failure("", pic2_errno));
        return nullptr;
    }
    HandleCloser closer{h};
    GdkPixbuf* pixbuf = nullptr;
    if (!decode(h, nullptr, nullptr, &pixbuf, fail)) set_error(error, fail);
    return pixbuf;
}

// --- Loads fed in pieces ---

// Where the bytes so far stand in the file's layout, so that only what the
// library will read is held.
enum class Stage { front, block_header, block_data, skipping, done };

struct LoadContext {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
    GByteArray* held;  // the file as the library will read it
    uint64_t limit;    // pixels
    Stage stage;
    uint64_t header_at;  // file offset of the header: 0, or 128 behind a prefix
    uint64_t next;       // held offset where the current record ends
    uint64_t skip;       // bytes of an unknown block's data still to drop
    bool size_only;      // the caller wants the size alone: nothing more is held
    bool size_told;      // size_func has been called with the header's size
};

uint32_t be32(const guint8* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
int16_t be16(const guint8* p) {
    return int16_t(uint16_t(p[0] << 8 | p[1]));
}

// Takes what the held bytes now allow: the header and its size, then each
// block header in turn. False with the failure when the load cannot go on.
bool advance(LoadContext* c, Failure& fail) {
    for (;;) {
        guint8* d = c->held->data;
        const uint64_t n = c->held->len;
        switch (c->stage) {
            case Stage::front: {
                if (n >= 4 && std::memcmp(d, "P2DT", 4) != 0) c->header_at = PIC2_PREFIX_SIZE;
                if (n < c->header_at + PIC2_HEADER_SIZE) return true;
                const guint8* hd = d + c->header_at;
                if (std::memcmp(hd, "P2DT", 4) != 0) {
                    c->stage = Stage::done;  // no PIC2 file: the library says so
                    return true;
                }
                const int16_t w = be16(hd + 116), ht = be16(hd + 118);
                if (w > 0 && ht > 0) {
                    if (!check_canvas(w, ht, c->limit, fail)) return false;
                    if (c->size_func) {
                        gint sw = w, sh = ht;
                        c->size_told = true;
                        c->size_func(&sw, &sh, c->user_data);
                        c->size_only = sw == 0 || sh == 0;
                        if (c->size_only) return true;
                    }
                }
                c->next = c->header_at + be32(hd + 106);  // data_offset
                c->stage = Stage::block_header;
                break;
            }
            case Stage::block_header: {
                if (n < c->next + 8) return true;
                const guint8* b = d + c->next;
                if (b[0] == 0) {
                    // The terminator: the library reads nothing behind it.
                    if (n > c->next + 8) g_byte_array_set_size(c->held, guint(c->next + 8));
                    c->stage = Stage::done;
                    return true;
                }
                const uint32_t size = be32(b + 4);
                if (size < PIC2_BLOCK_HEADER_SIZE) {
                    c->stage = Stage::done;  // the library reports the damage
                    return true;
                }
                char tag[5] = {char(b[0]), char(b[1]), char(b[2]), char(b[3]), 0};
                if (pic2_has_codec(tag)) {
                    c->next += size;
                    c->stage = Stage::block_data;
                    break;
                }
                // An unknown block is stepped over: its header alone, its
                // size saying so, is what the walk needs.
                if (n < c->next + PIC2_BLOCK_HEADER_SIZE) return true;
                guint8* own = d + c->next;
                own[4] = own[5] = own[6] = 0;
                own[7] = PIC2_BLOCK_HEADER_SIZE;
                c->skip = size - PIC2_BLOCK_HEADER_SIZE;
                const uint64_t behind = n - (c->next + PIC2_BLOCK_HEADER_SIZE);
                const uint64_t drop = behind < c->skip ? behind : c->skip;
                // What came behind the header belongs to the block, up to its size.
                std::memmove(own + PIC2_BLOCK_HEADER_SIZE, own + PIC2_BLOCK_HEADER_SIZE + drop,
                             size_t(behind - drop));
                g_byte_array_set_size(c->held, guint(n - drop));
                c->skip -= drop;
                c->next += PIC2_BLOCK_HEADER_SIZE;
                c->stage = c->skip > 0 ? Stage::skipping : Stage::block_header;
                break;
            }
            case Stage::block_data:
                if (n < c->next) return true;
                c->stage = Stage::block_header;
                break;
            case Stage::skipping:
            case Stage::done:
                return true;
        }
    }
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError**) {
    LoadContext* c = g_new0(LoadContext, 1);
    c->size_func = size_func;
    c->prepared_func = prepared_func;
    c->updated_func = updated_func;
    c->user_data = user_data;
    c->held = g_byte_array_new();
    c->limit = max_pixels();
    c->stage = Stage::front;
    return c;
}

// The most bytes a load fed in pieces holds: far more than a picture within
// the limit needs (8 bytes a pixel, and 16 MiB for the rest), and never more
// than the positions of a PIC2 file reach.
uint64_t held_cap(uint64_t limit) {
    const uint64_t cap = limit > uint64_t(INT32_MAX) / 8 ? uint64_t(INT32_MAX) : limit * 8;
    return std::min<uint64_t>(cap + (uint64_t(16) << 20), uint64_t(INT32_MAX));
}

gboolean load_increment(gpointer data, const guchar* buf, guint size, GError** error) {
    auto* c = static_cast<LoadContext*>(data);
    Failure fail;
    while (size > 0 && !c->size_only && c->stage != Stage::done) {
        guint take = size;
        if (c->stage == Stage::skipping) {
            // An unknown block's data is dropped as it comes.
            take = c->skip < size ? guint(c->skip) : size;
            c->skip -= take;
            if (c->skip == 0) c->stage = Stage::block_header;
            buf += take;
            size -= take;
            continue;
        }
        if (c->stage == Stage::block_data && c->next > c->held->len)
            take = guint(std::min<uint64_t>(size, c->next - c->held->len));
        else if (c->stage != Stage::block_data)
            take = std::min<guint>(size, 4096);  // a header at a time
        if (uint64_t(c->held->len) + take > held_cap(c->limit)) {
            fail.code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
            fail.what = "more data than a picture of at most " + std::to_string(c->limit) +
                        " pixels needs (" + kMaxPixelsVariable + " sets the limit)";
            set_error(error, fail);
            return FALSE;
        }
        g_byte_array_append(c->held, buf, take);
        buf += take;
        size -= take;
        if (!advance(c, fail)) {
            set_error(error, fail);
            return FALSE;
        }
    }
    return TRUE;
}

gboolean stop_load(gpointer data, GError** error) {
    auto* c = static_cast<LoadContext*>(data);
    bool ok = true;
    if (!c->size_only) {
        Failure fail;
        pic2_errno = 0;
        Pic2File* h = pic2_open_memory(c->held->data, c->held->len);
        GdkPixbuf* pixbuf = nullptr;
        if (!h) {
            fail = library_failure("", pic2_errno);
            ok = false;
        } else {
            ok = decode(h, c->size_told ? nullptr : c->size_func, c->user_data, &pixbuf, fail);
            pic2_close(h);
        }
        if (!ok) set_error(error, fail);
        if (pixbuf) {
            const int w = gdk_pixbuf_get_width(pixbuf), ht = gdk_pixbuf_get_height(pixbuf);
            if (c->prepared_func) c->prepared_func(pixbuf, nullptr, c->user_data);
            if (c->updated_func) c->updated_func(pixbuf, 0, 0, w, ht, c->user_data);
            g_object_unref(pixbuf);
        }
    }
    g_byte_array_unref(c->held);
    g_free(c);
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
    module->load = load;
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
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = kLicense;
}

}  // extern "C"
