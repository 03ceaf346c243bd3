/*
 * Wraps qoi.h for pictures in memory: each call copies the library's malloc'ed result into the
 * caller's vector, then frees it.
 */
#include "bench/qoi_codec.h"

#include <cstdlib>
#include <cstring>

#define QOI_IMPLEMENTATION
#include <qoi.h>

bool qoi_encode_rgb(const uint8_t* rgb, int width, int height, std::vector<uint8_t>& out) {
    const qoi_desc desc{unsigned(width), unsigned(height), 3, QOI_SRGB};
    int len = 0;
    void* data = qoi_encode(rgb, &desc, &len);
    if (!data) return false;
    out.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + len);
    std::free(data);
    return true;
}

bool qoi_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                    std::vector<uint8_t>& out) {
    qoi_desc desc{};
    // The 3 asks for RGB output whatever channel count the stream declares, so the copy below can
    // rely on three bytes per pixel.
    void* data = qoi_decode(in.data(), int(in.size()), &desc, 3);
    if (!data) return false;
    const bool ok = int(desc.width) == width && int(desc.height) == height;
    if (ok)
        out.assign(static_cast<uint8_t*>(data),
                   static_cast<uint8_t*>(data) + size_t(width) * height * 3);
    std::free(data);
    return ok;
}
