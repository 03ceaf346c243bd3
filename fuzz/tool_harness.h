// Harness 4: pic2tool decode on arbitrary bytes, through the tool's own code
// (its main is compiled in as pic2tool_main).
#pragma once

#include <spng.h>

#include "fuzz/harnesses.h"

int pic2tool_main(int argc, char** argv);

namespace fuzz {

// A PNG written by the tool must be whole: libspng decodes all of it.
inline bool png_is_whole(const std::vector<uint8_t>& png) {
    spng_ctx* ctx = spng_ctx_new(0);
    if (!ctx) return false;
    size_t size = 0;
    bool ok = spng_set_png_buffer(ctx, png.data(), png.size()) == 0 &&
              spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
    if (ok) {
        std::vector<uint8_t> out(size);
        ok = spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, 0) == 0;
    }
    spng_ctx_free(ctx);
    return ok;
}

// The folder holds only the input and, after a success, the output: a failed
// or finished decode leaves no temporary file behind.
inline bool only_expected_files(const std::string& dir) {
    bool ok = true;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "in.p2" && name != "out.png") ok = false;
        }
        closedir(d);
    }
    return ok;
}

// The tool's own pixel limit, set low so that one run stays quick: a few
// bytes may declare a canvas or blocks of gigabytes, which the tool then
// refuses before it allocates anything (the blocks counted over the whole
// file, the canvas on its own).
inline constexpr int64_t kToolPixelBudget = int64_t(1) << 21;

inline const char* pic2tool_decode(const uint8_t* data, size_t size) {
    const std::string& dir = scratch_dir();
    const std::string in = dir + "/in.p2";
    const std::string out = dir + "/out.png";
    std::remove(out.c_str());
    if (!write_file(in, data, size)) return "cannot write the input file";
    std::vector<std::string> args = {
        "pic2tool", "decode", in, "-o", out, "--max-pixels", std::to_string(kToolPixelBudget)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status;
    {
        Quiet quiet;
        status = pic2tool_main(int(args.size()), argv.data());
    }
    if (status != 0 && status != 1) return "decode ended with a status other than 0 or 1";
    if (!only_expected_files(dir)) return "decode left a temporary file behind";
    const std::vector<uint8_t> png = slurp(out);
    // An output is complete or absent, and the status says which.
    if (status == 0 && png.empty()) return "decode succeeded without an output";
    if (status == 1 && !png.empty()) return "decode failed but left an output";
    if (!png.empty() && !png_is_whole(png)) return "decode wrote a damaged PNG";
    return nullptr;
}

}  // namespace fuzz
