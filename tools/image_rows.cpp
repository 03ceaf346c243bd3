/*
 * Tests a picture's stated size against the caller's limits and words the refusal. The first test
 * that fails sets the error, so an empty picture is reported before a too wide one, and the pixel
 * count comes last.
 */
#include "tools/image_rows.h"

namespace {

std::string size_text(uint64_t w, uint64_t h) {
    return std::to_string(w) + " x " + std::to_string(h);
}

}  // namespace

bool image_size_ok(uint64_t w, uint64_t h, const ImageLimits& limits, std::string& error) {
    if (w == 0 || h == 0) {
        error = "the picture is empty (" + size_text(w, h) + ")";
        return false;
    }
    if (w > limits.max_width) {
        error = "the picture is " + std::to_string(w) +
                " pixels wide; a PIC2 block holds at most " + std::to_string(limits.max_width);
        return false;
    }
    if (h > limits.max_height) {
        error = "the picture is " + std::to_string(h) + " lines high; a PIC2 block holds at most " +
                std::to_string(limits.max_height);
        return false;
    }
    // Both sides have passed 32-bit limits by now, so the product fits in 64 bits. Tested earlier,
    // two large numbers could wrap to a small product.
    if (w * h > limits.max_pixels) {
        error = "the picture (" + size_text(w, h) + ") holds " + std::to_string(w * h) +
                " pixels, more than the limit of " + std::to_string(limits.max_pixels) +
                " (--max-pixels N sets another)";
        return false;
    }
    return true;
}
