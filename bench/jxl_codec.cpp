/*
 * Compresses one packed 8-bit RGB picture to a lossless JPEG XL stream in memory, and expands such
 * a stream back. Each call creates its own libjxl object, which a unique_ptr destroys on every
 * return, so nothing is kept between calls. The decoder is told the dimensions to expect and
 * refuses a stream that declares others.
 */
#include "bench/jxl_codec.h"

#include <jxl/decode.h>
#include <jxl/encode.h>

#include <memory>

namespace {
struct EncoderFree {
    void operator()(JxlEncoder* e) const { JxlEncoderDestroy(e); }
};
struct DecoderFree {
    void operator()(JxlDecoder* d) const { JxlDecoderDestroy(d); }
};
}  // namespace

bool jxl_encode_rgb(const uint8_t* rgb, int width, int height, int effort,
                    std::vector<uint8_t>& out) {
    std::unique_ptr<JxlEncoder, EncoderFree> enc(JxlEncoderCreate(nullptr));
    if (!enc) return false;
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(width);
    info.ysize = uint32_t(height);
    info.bits_per_sample = 8;
    info.num_color_channels = 3;
    info.uses_original_profile = JXL_TRUE;  // lossless needs the samples untransformed
    // libjxl wants the basic info before the colour encoding, and both before the frame is added.
    if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS) return false;
    JxlColorEncoding colour;
    JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
    if (JxlEncoderSetColorEncoding(enc.get(), &colour) != JXL_ENC_SUCCESS) return false;
    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!frame || JxlEncoderSetFrameLossless(frame, JXL_TRUE) != JXL_ENC_SUCCESS ||
        JxlEncoderFrameSettingsSetOption(frame, JXL_ENC_FRAME_SETTING_EFFORT, effort) !=
            JXL_ENC_SUCCESS)
        return false;
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    if (JxlEncoderAddImageFrame(frame, &format, rgb, size_t(width) * height * 3) != JXL_ENC_SUCCESS)
        return false;
    // Declares that no frame follows, so the encoder can finish the stream with this one.
    JxlEncoderCloseInput(enc.get());
    // Only a first guess, since the loop doubles the buffer when it runs out: 640 x 480 starts
    // with 153600 + 4096 = 157696 bytes, against 921600 raw.
    out.resize(size_t(width) * height / 2 + 4096);
    size_t used = 0;
    for (;;) {
        // Rebuilt on each pass because resize may move the buffer; the offset in used stays valid.
        uint8_t* next = out.data() + used;
        size_t avail = out.size() - used;
        const JxlEncoderStatus s = JxlEncoderProcessOutput(enc.get(), &next, &avail);
        used = size_t(next - out.data());
        if (s == JXL_ENC_SUCCESS) break;
        if (s != JXL_ENC_NEED_MORE_OUTPUT) return false;
        out.resize(out.size() * 2);
    }
    out.resize(used);
    return true;
}

bool jxl_decode_rgb(const std::vector<uint8_t>& in, int width, int height,
                    std::vector<uint8_t>& out) {
    std::unique_ptr<JxlDecoder, DecoderFree> dec(JxlDecoderCreate(nullptr));
    if (!dec ||
        JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE) !=
            JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), in.data(), in.size()) != JXL_DEC_SUCCESS)
        return false;
    JxlDecoderCloseInput(dec.get());
    const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    out.resize(size_t(width) * height * 3);
    bool image = false;
    for (;;) {
        switch (JxlDecoderProcessInput(dec.get())) {
            case JXL_DEC_BASIC_INFO: {
                JxlBasicInfo info;
                // This event comes before the output buffer is asked for, so a wrong size returns
                // before a pixel is written.
                if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS ||
                    info.xsize != uint32_t(width) || info.ysize != uint32_t(height))
                    return false;
                break;
            }
            case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
                if (JxlDecoderSetImageOutBuffer(dec.get(), &format, out.data(), out.size()) !=
                    JXL_DEC_SUCCESS)
                    return false;
                break;
            case JXL_DEC_FULL_IMAGE:
                image = true;
                break;
            case JXL_DEC_SUCCESS:
                // A stream that ends without a complete image counts as a failure.
                return image;
            // A truncated stream ends here too: the whole input was handed over at the start.
            default:
                return false;
        }
    }
}
