// pic2tool encode in horizontal bands (--bands, and by default for large
// compressed pictures) and decode on several threads (--threads): the bands
// are ordinary blocks that give back the one-block picture's pixels.
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pic2tool_support.h"

using namespace pic2tool_test;

namespace {

// (x, y, width, height) of each block of a PIC2 file; empty when it cannot
// be read.
std::vector<std::array<int, 4>> blocks_of(const std::string& path) {
    std::vector<std::array<int, 4>> out;
    Pic2File* h = pic2_open(path.c_str());
    if (!h) return out;
    for (int r = pic2_first_block(h); r > 0; r = pic2_next_block(h)) {
        const Pic2BlockHeader* b = pic2_block(h);
        out.push_back({b->x, b->y, b->width, b->height});
    }
    pic2_close(h);
    return out;
}

// An RGBA picture with colour in every pixel and a few transparent ones.
PngPicture busy_png(uint32_t w, uint32_t h) {
    PngPicture p;
    p.width = w;
    p.height = h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t v = (x * 7 + y * 13 + (x * y) % 29) * 2654435761u;
            p.data.insert(p.data.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(x * 9 + y),
                                         uint8_t((x + 2 * y) % 17 == 0 ? 0 : 255)});
        }
    return p;
}

TEST(Pic2toolBands, BandsDecodeToTheOneBlockPictureOnAnyThreads) {
    ScratchDir dir;
    ASSERT_TRUE(write_png(dir / "in.png", busy_png(45, 37)));
    for (const char* codec : {"P2SS", "P2SF", "P2BM", "P2BI"})
        for (const char* depth : {"15", "24"}) {
            SCOPED_TRACE(std::string(codec) + "-" + depth);
            const std::vector<std::string> enc = {"encode",  dir / "in.png", "--codec", codec,
                                                  "--depth", depth,          "--strip"};
            auto with = [&](std::vector<std::string> more) {
                std::vector<std::string> a = enc;
                a.insert(a.end(), more.begin(), more.end());
                return a;
            };
            ASSERT_EQ(tool(with({"-o", dir / "one.p2"})).status, 0);
            const RunResult banded = tool(with({"-o", dir / "bands.p2", "--bands", "3"}));
            ASSERT_EQ(banded.status, 0) << banded.err;
            // 37 lines in three bands of uneven height, edge to edge.
            const std::vector<std::array<int, 4>> want_blocks = {
                {0, 0, 45, 12}, {0, 12, 45, 12}, {0, 24, 45, 13}};
            EXPECT_EQ(blocks_of(dir / "bands.p2"), want_blocks);
            EXPECT_EQ(blocks_of(dir / "one.p2").size(), 1u);

            ASSERT_EQ(tool({"decode", dir / "one.p2", "-o", dir / "one.png", "--strip"}).status, 0);
            const std::string want = read_text(dir / "one.png");
            for (const char* threads : {"1", "2", "4"}) {
                const RunResult dec = tool({"decode", dir / "bands.p2", "-o", dir / "bands.png",
                                            "--strip", "--threads", threads});
                ASSERT_EQ(dec.status, 0) << dec.err;
                EXPECT_TRUE(read_text(dir / "bands.png") == want) << threads << " threads";
            }
            // The default: the CPUs the tool may use.
            ASSERT_EQ(tool({"decode", dir / "bands.p2", "-o", dir / "bands.png", "--strip"}).status,
                      0);
            EXPECT_TRUE(read_text(dir / "bands.png") == want);
            EXPECT_EQ(tool({"verify", dir / "bands.p2"}).status, 0);
        }
    // More bands than lines: one band a line.
    ASSERT_TRUE(write_png(dir / "low.png", busy_png(9, 2)));
    ASSERT_EQ(tool({"encode", dir / "low.png", "-o", dir / "low.p2", "--bands", "5"}).status, 0);
    EXPECT_EQ(blocks_of(dir / "low.p2").size(), 2u);
}

// Above 4 Mi pixels a compressed codec writes four bands unless told; the
// uncompressed codecs and smaller pictures keep one block.
TEST(Pic2toolBands, LargeCompressedPicturesGetFourBandsByDefault) {
    ScratchDir dir;
    const auto gradient = [&](const std::string& name, int w, int h) {
        std::vector<uint8_t> rgb;
        rgb.reserve(size_t(w) * size_t(h) * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), {uint8_t(x), uint8_t(y), 7});
        write_file(dir / name, ppm(w, h, rgb));
    };
    gradient("at.ppm", 2048, 2048);     // 4 Mi pixels exactly
    gradient("above.ppm", 2049, 2048);  // one line of pixels more
    struct Case {
        const char* in;
        std::vector<std::string> options;
        std::vector<int> heights;
    };
    const std::vector<Case> cases = {
        {"at.ppm", {"--codec", "P2SF"}, {2048}},
        {"above.ppm", {"--codec", "P2SF"}, {512, 512, 512, 512}},
        {"above.ppm", {"--codec", "P2SS"}, {512, 512, 512, 512}},
        {"above.ppm", {"--codec", "P2BM"}, {2048}},
        {"above.ppm", {"--codec", "P2SF", "--bands", "1"}, {2048}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> a = {"encode", dir / c.in, "-o", dir / "out.p2"};
        a.insert(a.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(std::string(c.in) + " " + c.options[1] +
                     (c.options.size() > 2 ? " --bands 1" : ""));
        const RunResult r = tool(a);
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> heights;
        for (const auto& b : blocks_of(dir / "out.p2")) heights.push_back(b[3]);
        EXPECT_EQ(heights, c.heights);
    }
}

TEST(Pic2toolBands, BandAndThreadCountsOutsideTheirRangeAreUsageErrors) {
    ScratchDir dir;
    ASSERT_TRUE(write_png(dir / "in.png", busy_png(8, 8)));
    ASSERT_EQ(tool({"encode", dir / "in.png", "-o", dir / "in.p2"}).status, 0);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"encode", dir / "in.png", "-o", dir / "x.p2", "--bands", "0"}, "--bands"},
        {{"encode", dir / "in.png", "-o", dir / "x.p2", "--bands", "1025"}, "--bands"},
        {{"encode", dir / "in.png", "-o", dir / "x.p2", "--bands", "two"}, "--bands"},
        {{"decode", dir / "in.p2", "-o", dir / "x.png", "--threads", "0"}, "--threads"},
        {{"decode", dir / "in.p2", "-o", dir / "x.png", "--threads", "256"}, "--threads"},
        {{"decode", dir / "in.p2", "-o", dir / "x.png", "--threads", "-3"}, "--threads"},
    };
    for (const auto& [args, word] : cases) {
        const RunResult r = tool(args);
        EXPECT_EQ(r.status, 2) << args[4] << " " << args[5];
        EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
        EXPECT_FALSE(exists(dir / "x.p2") || exists(dir / "x.png"));
    }
    // A PIC2 input keeps its blocks: bands cannot be applied to it.
    const RunResult r = tool({"encode", dir / "in.p2", "-o", dir / "x.p2", "--bands", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--bands"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "x.p2"));
}

}  // namespace
