/*
 * Runs libwebp's lossless encoder and its decoder on packed RGB in memory. The encoder's output
 * gathers in a memory writer and is copied out only on success.
 */
#include "bench/webp_codec.h"

#include <webp/decode.h>
#include <webp/encode.h>

bool webp_encode_rgb(const uint8_t* rgb, int width, int height, int level,
                     std::vector<uint8_t>& out) {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return false;
    if (level < 0)
        config.lossless = 1;
    else if (!WebPConfigLosslessPreset(&config, level))
        return false;
    config.exact = 1;  // keep every pixel's value as it is
    WebPPicture pic;
    if (!WebPPictureInit(&pic)) return false;
    // Must be set before the import, which would otherwise convert the samples to YUV and lose
    // exact values.
    pic.use_argb = 1;
    pic.width = width;
    pic.height = height;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    bool ok = WebPPictureImportRGB(&pic, rgb, width * 3) && WebPEncode(&config, &pic);
    if (ok) out.assign(writer.mem, writer.mem + writer.size);
    // Reached on success and failure alike, as both objects may hold memory by now.
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return ok;
}

bool webp_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                     std::vector<uint8_t>& out) {
    int w = 0, h = 0;
    // The size is checked from the header alone, before the output is allocated.
    if (!WebPGetInfo(in.data(), in.size(), &w, &h) || w != width || h != height) return false;
    out.resize(size_t(width) * height * 3);
    return WebPDecodeRGBInto(in.data(), in.size(), out.data(), out.size(), width * 3) != nullptr;
}
