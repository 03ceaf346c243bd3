// Writes the seed corpora of the harnesses: small valid PIC2 files of every
// codec for the reader, picture descriptions for the codec round trip, and
// raw CG inputs for the converter. Run as: make_seeds fuzz/corpus
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/memfs.h"
#include "pic2lib/pic2.h"

namespace {

std::string g_root;

void save(const std::string& harness, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string dir = g_root + "/" + harness;
    mkdir(dir.c_str(), 0777);
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

// A small picture with runs, repeats from the line above and a few colours
// that come back, so every kind of code of the compressed codecs appears.
int32_t seed_pixel(int x, int y, int depth) {
    static const uint32_t colours[5] = {0x000000, 0x7C3A18, 0x0F0F0F, 0xFFFFFF, 0x123456};
    const uint32_t c = colours[((x / 3) + (y / 2) + (x == y ? 2 : 0)) % 5];
    if (depth == 24) return int32_t(c);
    const uint16_t w =
        uint16_t(((c >> 19 & 31) << 11) | ((c >> 11 & 31) << 6) | ((c >> 3 & 31) << 1));
    return int16_t(w);
}

struct Block {
    const char* tag;
    int16_t x, y, width, height;
    int32_t transparent;
};

// Writes a file of the given blocks into memory and returns its bytes.
std::vector<uint8_t> pic2_file(int depth, const std::vector<Block>& blocks, const char* comment,
                               int palette_count) {
    memfs::Scope fs;
    std::vector<uint8_t> pal(size_t(palette_count) * 3);
    for (size_t i = 0; i < pal.size(); ++i) pal[i] = uint8_t(i * 37);
    pic2_set_palette(int16_t(palette_count), 8, palette_count ? pal.data() : nullptr);
    pic2_set_saver("seed", int16_t(depth), -1, -1, 1, 1, 0);
    Pic2File* h = pic2_create("seed.p2", "text", comment, "fuzz", 1);
    if (!h) std::exit(2);
    for (const Block& b : blocks) {
        int32_t* buf = nullptr;
        if (pic2_begin_write(h, &buf, b.x, b.y, b.width, b.height, b.tag, b.transparent) != 0) {
            std::fprintf(stderr, "make_seeds: %.4s at depth %d is refused\n", b.tag, depth);
            std::exit(2);
        }
        for (int16_t y = 0;;) {
            for (int x = 0; x < b.width; ++x) buf[x] = seed_pixel(x, y, depth);
            const int16_t r = pic2_line(h, &buf);
            if (r == -2) break;
            if (r < 0) std::exit(2);
            y = r;
        }
    }
    if (pic2_close(h) != 0) std::exit(2);
    pic2_set_palette(0, 0, nullptr);
    return *memfs::get("seed.p2");
}

// The reader's seeds serve pic2tool decode as well.
void save_pic2(const std::string& name, const std::vector<uint8_t>& bytes) {
    save("read_fuzzer", name, bytes);
    save("tool_fuzzer", name, bytes);
}

void reader_seeds() {
    const char* tags[4] = {"P2BM", "P2BI", "P2SS", "P2SF"};
    for (int depth : {15, 24}) {
        for (const char* tag : tags) {
            const std::string name = std::string(tag) + "-" + std::to_string(depth) + ".p2";
            save_pic2(name, pic2_file(depth, {{tag, 0, 0, 13, 6, -1}}, nullptr, 0));
        }
    }
    // Several blocks, a palette, a comment and a transparent colour.
    std::vector<uint8_t> multi = pic2_file(
        15, {{"P2SS", 0, 0, 9, 4, 0x0842}, {"P2SF", 9, 0, 7, 5, -1}, {"P2BM", -2, 3, 4, 2, -1}},
        "seed\ncomment", 4);
    save_pic2("blocks-palette-comment.p2", multi);
    // The same behind a 128-byte prefix.
    std::vector<uint8_t> prefixed(128, 'x');
    prefixed.insert(prefixed.end(), multi.begin(), multi.end());
    save_pic2("prefixed.p2", prefixed);
    // An unknown block between two known ones.
    std::vector<uint8_t> a = pic2_file(24, {{"P2SF", 0, 0, 5, 3, -1}}, nullptr, 0);
    std::vector<uint8_t> unknown = {'X', 'X', 'X', 'X', 0, 0, 0, 12, 1, 2, 3, 4};
    std::vector<uint8_t> with_unknown(a.begin(), a.end() - 8);
    with_unknown.insert(with_unknown.end(), unknown.begin(), unknown.end());
    std::vector<uint8_t> b = pic2_file(24, {{"P2SS", 0, 0, 5, 3, -1}}, nullptr, 0);
    with_unknown.insert(with_unknown.end(), b.begin() + 124, b.end());
    save_pic2("unknown-block.p2", with_unknown);
}

void push16(std::vector<uint8_t>& v, int x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

// Input of the codec harness: flags, width (2 bytes, low first), height,
// then optional transparent colour, palette and the pixel bytes.
std::vector<uint8_t> picture(uint8_t flags, int width, int height, std::vector<uint8_t> rest) {
    std::vector<uint8_t> v = {flags};
    push16(v, width);
    v.push_back(uint8_t(height));
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
}

void codec_seeds() {
    std::vector<uint8_t> noise;
    for (int i = 0; i < 96; ++i) noise.push_back(uint8_t(i * 97 + (i >> 3) * 13));
    save("codec_fuzzer", "noise-15.bin", picture(0x00, 11, 7, noise));
    save("codec_fuzzer", "noise-24.bin", picture(0x01, 11, 7, noise));
    // Three colours in runs: a palette of 3 and nibble indices.
    std::vector<uint8_t> pal3 = {2,    0,    0,    0x12, 0x34, 0,    0,    0xF8, 0x3E, 0,   0,
                                 0x07, 0xC0, 0x00, 0x00, 0x11, 0x11, 0x12, 0x22, 0x00, 0x21};
    save("codec_fuzzer", "palette-15.bin", picture(0x02, 17, 9, pal3));
    save("codec_fuzzer", "palette-24-work-area.bin", picture(0x07, 17, 9, pal3));
    save("codec_fuzzer", "transparent-zero-extended.bin",
         picture(0x1A, 5, 4, {0, 0, 0x55, 0x55, 1, 0, 0, 0, 0, 0, 0, 0x55, 0x55, 0x01, 0x10}));
    save("codec_fuzzer", "width-1.bin", picture(0x00, 1, 20, noise));
    save("codec_fuzzer", "height-1.bin", picture(0x01, 40, 1, noise));
    save("codec_fuzzer", "height-0.bin", picture(0x00, 8, 0, {}));
    save("codec_fuzzer", "width-0.bin", picture(0x00, 0, 5, {}));
    save("codec_fuzzer", "depth-8.bin", picture(0x20, 6, 3, noise));
    // Alternating columns 2100 wide: marked pixels all the way, escapes.
    save("codec_fuzzer", "alternating-2100.bin",
         picture(0x02, 2100, 4, {1, 0, 0, 0, 0, 0, 0, 0x14, 0x10}));
    // A change every 1024 pixels: runs about 1023 long, across line ends.
    std::vector<uint8_t> sparse = {1, 0, 0, 0, 0, 0, 0, 0x7F, 0xFE, 0x01};
    sparse.resize(9 + 512, 0);
    save("codec_fuzzer", "long-runs.bin", picture(0x02, 1023, 3, sparse));
}

void glimcon_seeds() {
    std::vector<uint8_t> words;
    for (int i = 0; i < 64; ++i) {
        words.push_back(uint8_t(i < 32 ? 0x7F : i));
        words.push_back(uint8_t(i * 5));
    }
    std::vector<uint8_t> first = {0};  // 111 x 223
    first.insert(first.end(), words.begin(), words.end());
    save("glimcon_fuzzer", "cg-111x223.bin", first);
    std::vector<uint8_t> wide = {11};  // 501 x 168
    wide.insert(wide.end(), words.begin(), words.begin() + 6);
    save("glimcon_fuzzer", "cg-501x168.bin", wide);
    save("glimcon_fuzzer", "unknown-size.bin", {0xFF, 1, 2, 3, 4, 5});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    g_root = argv[1];
    mkdir(g_root.c_str(), 0777);
    reader_seeds();
    codec_seeds();
    glimcon_seeds();
    return 0;
}
