// pic2tool takes raw CG pictures with --from cg: decode gives the
// converter's PPM pixels, encode stores the converter's 15-bit words.
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// A raw CG picture of one of the table's sizes, every pixel word from `word`.
template <typename F>
std::string cg_bytes(size_t size, F word) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size / 2; ++i) {
        const uint16_t w = word(i);
        s[2 * i] = char(w >> 8);
        s[2 * i + 1] = char(w & 0xFF);
    }
    return s;
}

// The blocks of a PIC2 file, the 26-byte block headers and the pixel data
// with them: from the data offset to the terminator.
std::string block_bytes(const std::string& file) {
    if (file.size() < 132) return std::string();
    const size_t offset = size_t(uint8_t(file[106])) << 24 | size_t(uint8_t(file[107])) << 16 |
                          size_t(uint8_t(file[108])) << 8 | size_t(uint8_t(file[109]));
    if (offset + 8 > file.size()) return std::string();
    return file.substr(offset, file.size() - 8 - offset);
}

// The samples of a binary PPM whose header is "P6\nW H\n255\n".
std::vector<uint8_t> ppm_samples(const std::string& ppm) {
    size_t at = 0;
    for (int lines = 0; lines < 3 && at != std::string::npos; ++lines) at = ppm.find('\n', at) + 1;
    return std::vector<uint8_t>(ppm.begin() + long(at), ppm.end());
}

TEST(Pic2toolCg, DecodeGivesTheConvertersPpmPixels) {
    ScratchDir dir;
    for (const char* sample : {"COFFEE", "HILLS", "PALADIN"}) {
        SCOPED_TRACE(sample);
        const std::string bin = source_dir() + "/samples/" + sample + ".BIN";
        ASSERT_EQ(run_program(glimcon_path(), {"-p", "-o" + dir.path() + "/", bin}).status, 0);
        const std::string expected = read_text(dir / (std::string(sample) + ".ppm"));
        ASSERT_GT(expected.size(), 100000u);

        RunResult r = tool({"decode", "--from", "cg", bin, "-o", dir / "out.ppm"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_text(dir / "out.ppm") == expected);

        r = tool({"decode", "--from", "cg", bin, "-o", dir / "out.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<uint8_t> rgb = ppm_samples(expected);
        uint32_t pw = 0, ph = 0;
        std::vector<uint8_t> rgba;
        int colour_type = -1;
        ASSERT_TRUE(read_png(dir / "out.png", pw, ph, rgba, &colour_type));
        EXPECT_EQ(colour_type, SPNG_COLOR_TYPE_TRUECOLOR);
        ASSERT_EQ(size_t(pw) * ph * 3, rgb.size());
        bool same = true, full_same = true;
        std::vector<uint8_t> full;
        r = tool({"decode", "--from", "cg", "--full-range", bin, "-o", dir / "full.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(read_png(dir / "full.png", pw, ph, full));
        for (size_t i = 0; i < size_t(pw) * ph; ++i) {
            for (size_t c = 0; c < 3; ++c) {
                const uint8_t v = rgb[3 * i + c];
                same = same && rgba[4 * i + c] == v;
                // The top three bits of the 5-bit field fill the low bits.
                full_same = full_same && full[4 * i + c] == uint8_t(v | v >> 5);
            }
            same = same && rgba[4 * i + 3] == 255;
        }
        EXPECT_TRUE(same);
        EXPECT_TRUE(full_same);
    }
}

// encode --from cg at depth 15 stores the words glimcon -2 stores, whatever
// the codec: the blocks read back as P2BM are the converter's byte for byte.
TEST(Pic2toolCg, EncodeStoresTheConvertersWords) {
    ScratchDir dir;
    // Every 15-bit colour that fits in a 288 x 227 picture, bit 15 set on
    // every other pixel.
    write_file(dir / "ALL.BIN", cg_bytes(130752, [](size_t i) {
                   return uint16_t((i * 40503u) & 0x7FFF) | uint16_t(i % 2 ? 0x8000 : 0);
               }));
    const std::vector<std::string> inputs = {source_dir() + "/samples/COFFEE.BIN",
                                             source_dir() + "/samples/PALADIN.BIN",
                                             dir / "ALL.BIN"};
    for (const std::string& bin : inputs) {
        SCOPED_TRACE(bin);
        ASSERT_EQ(run_program(glimcon_path(), {"-2", "-o" + dir.path() + "/", bin}).status, 0);
        const std::string name = bin.substr(bin.rfind('/') + 1);
        const std::string converted =
            block_bytes(read_text(dir / (name.substr(0, name.find('.')) + ".p2")));
        ASSERT_GT(converted.size(), 100000u);
        for (const char* codec : {"P2SS", "P2SF", "P2BM"}) {
            SCOPED_TRACE(codec);
            RunResult r = tool({"encode", "--from", "cg", bin, "-o", dir / "t.p2", "--codec", codec,
                                "--depth", "15"});
            ASSERT_EQ(r.status, 0) << r.err;
            r = tool({"recode", dir / "t.p2", "-o", dir / "back.p2", "--codec", "P2BM"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(block_bytes(read_text(dir / "back.p2")) == converted);
        }
    }
    // At depth 24 the samples are the converter's PPM samples.
    const std::string coffee = source_dir() + "/samples/COFFEE.BIN";
    ASSERT_EQ(run_program(glimcon_path(), {"-p", "-o" + dir.path() + "/", coffee}).status, 0);
    ASSERT_EQ(tool({"encode", "--from", "cg", coffee, "-o", dir / "deep.p2"}).status, 0);
    ASSERT_EQ(tool({"decode", dir / "deep.p2", "-o", dir / "deep.ppm"}).status, 0);
    EXPECT_TRUE(read_text(dir / "deep.ppm") == read_text(dir / "COFFEE.ppm"));
}

TEST(Pic2toolCg, BitFifteenIsIgnored) {
    ScratchDir dir;
    const auto word = [](size_t i) { return uint16_t((i * 7919u) & 0x7FFF); };
    write_file(dir / "clear.bin", cg_bytes(49506, word));
    write_file(dir / "set.bin",
               cg_bytes(49506, [&](size_t i) { return uint16_t(word(i) | 0x8000); }));
    ASSERT_EQ(tool({"decode", "--from", "cg", dir / "clear.bin", "-o", dir / "a.ppm"}).status, 0);
    ASSERT_EQ(tool({"decode", "--from", "cg", dir / "set.bin", "-o", dir / "b.ppm"}).status, 0);
    const std::string a = read_text(dir / "a.ppm");
    EXPECT_EQ(a.size(), 15u + 111 * 223 * 3);
    EXPECT_TRUE(a == read_text(dir / "b.ppm"));
}

// Sizes outside the table are errors naming the file; standard input works
// too, its size measured once it has been read.
TEST(Pic2toolCg, SizesOutsideTheTableAreRefused) {
    ScratchDir dir;
    struct Case {
        const char* name;
        size_t size;
    };
    for (const Case& c : std::vector<Case>{
             {"empty.bin", 0}, {"odd.bin", 49507}, {"small.bin", 2}, {"big.bin", 307202}}) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, std::string(c.size, '\x12'));
        for (const char* command : {"decode", "encode"}) {
            const std::string out = std::string(command) == "decode" ? "out.png" : "out.p2";
            const RunResult r = tool({command, "--from", "cg", dir / c.name, "-o", dir / out});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "pic2tool: " + (dir / c.name) + ": " + std::to_string(c.size) +
                                 " bytes is not the size of a raw CG picture (the converter knows "
                                 "21 sizes, from 49506 to 307200 bytes)\n");
        }
        EXPECT_EQ(list_dir(dir.path()), std::set<std::string>{c.name});
        std::remove((dir / c.name).c_str());
    }
    write_file(dir / "in.bin", read_text(source_dir() + "/samples/COFFEE.BIN"));
    const RunResult r =
        tool({"decode", "--from", "cg", "-", "-o", dir / "out.ppm"}, stdin_from(dir / "in.bin"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(tool({"decode", "--from", "cg", dir / "in.bin", "-o", dir / "ref.ppm"}).status, 0);
    EXPECT_TRUE(read_text(dir / "out.ppm") == read_text(dir / "ref.ppm"));
    const RunResult bad = tool({"decode", "--from", "bmp", dir / "in.bin", "-o", dir / "x.png"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--from"), std::string::npos) << bad.err;
}

}  // namespace
