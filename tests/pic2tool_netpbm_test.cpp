// pic2tool reads what netpbm writes: PBM, PGM and PPM, binary and plain,
// and PAM with its tuple types, at any maxval up to 65535. Pictures are made
// here byte by byte, and also by the netpbm programs themselves.
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// The picture a file becomes: encoded at depth 24 without loss, decoded to
// PNG and read back as RGBA (a transparent pixel reads as 0, 0, 0, 0).
struct Decoded {
    // Kept so that a caller can check status and messages; after a failed encode the other members
    // stay empty.
    RunResult encode;
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
};

// Returns early when the encode fails and leaves the verdict to the caller, who must check
// encode.status before using the pixels. out.p2 and out.png are overwritten by each call in the
// same directory.
Decoded through_pic2(const ScratchDir& dir, const std::string& input) {
    Decoded d;
    d.encode = tool({"encode", input, "-o", dir / "out.p2", "--codec", "P2BM"});
    if (d.encode.status != 0) return d;
    const RunResult dec = tool({"decode", dir / "out.p2", "-o", dir / "out.png"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(read_png(dir / "out.png", d.width, d.height, d.rgba));
    return d;
}

// The length must be a multiple of 3, since each step reads three samples without a check.
std::vector<uint8_t> opaque(const std::vector<uint8_t>& rgb) {
    std::vector<uint8_t> rgba;
    for (size_t i = 0; i < rgb.size(); i += 3)
        rgba.insert(rgba.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    return rgba;
}

std::vector<uint8_t> grey(const std::vector<uint8_t>& v) {
    std::vector<uint8_t> rgba;
    for (const uint8_t g : v) rgba.insert(rgba.end(), {g, g, g, 255});
    return rgba;
}

// Takes ints so that values above 127 can stand in a brace list without narrowing, and appends
// them one by one so that zero bytes are kept, which a C string would end at.
std::string bytes(const std::vector<int>& v) {
    std::string s;
    for (const int b : v) s += char(b);
    return s;
}

// Every kind of netpbm file, made by hand: the samples, the maxvals, the
// padding of PBM rows, comments and the lack of spaces where the formats allow.
TEST(Pic2toolNetpbm, EveryVariantReadsAsItsPixels) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string file;
        uint32_t width, height;
        // A pixel of alpha 0 is expected as four zeros whatever colour the file gives it: 4, 5, 6,
        // 0 in rgba.pam becomes 0, 0, 0, 0.
        std::vector<uint8_t> rgba;
        std::string note;  // expected on standard error, or empty for none
    };
    // 10 pixels a row: the second byte of each P4 row holds 2 pixels and 6
    // bits of padding, which are set to show they are ignored.
    const std::vector<uint8_t> pbm_row = {0, 255, 0, 0, 255, 255, 255, 255, 255, 0};
    // Samples are scaled to 0-255 and rounded to the nearest: 7 of 15 gives 119, 500 of 1000 gives
    // 127.5 and so 128, 16 of 31 gives 131.6 and so 132. The note about reduced samples is
    // expected for the maxvals above 255 and not for smaller ones such as 15 or 31. In PBM a 1 is
    // black: 0xB0 is 10110000 and gives 0, 255, 0, 0 and four times 255; of 0x7F just the top bits
    // 01 count, giving 255, 0.
    const std::vector<Case> cases = {
        {"plain.pbm", "P1\n# a comment\n3 2\n010\n1 1\t0", 3, 2, grey({255, 0, 255, 0, 0, 255}),
         ""},
        {"plain-packed.pbm", "P1 3 2 010110", 3, 2, grey({255, 0, 255, 0, 0, 255}), ""},
        {"binary.pbm", "P4\n10 1\n" + bytes({0xB0, 0x7F}), 10, 1, grey(pbm_row), ""},
        {"plain.pgm", "P2\n3 1\n15\n0 15\n7", 3, 1, grey({0, 255, 119}), ""},
        {"binary.pgm", "P5 2 1 255 " + bytes({9, 250}), 2, 1, grey({9, 250}), ""},
        {"wide.pgm", "P5\n2 1\n65535\n" + bytes({0x00, 0x00, 0xFF, 0xFF}), 2, 1, grey({0, 255}),
         "samples of maxval 65535 reduced to 8 bits"},
        {"plain.ppm", "P3\n# made by hand\n2 1 # two pixels\n255\n1 2 3  250 251 252\n", 2, 1,
         opaque({1, 2, 3, 250, 251, 252}), ""},
        {"plain16.ppm", "P3 1 1 1000 1000 500 0", 1, 1, opaque({255, 128, 0}),
         "samples of maxval 1000 reduced to 8 bits"},
        {"binary.ppm", "P6\n1 2\n255\n" + bytes({10, 20, 30, 40, 50, 60}), 1, 2,
         opaque({10, 20, 30, 40, 50, 60}), ""},
        {"binary31.ppm", "P6 1 1 31\n" + bytes({31, 16, 1}), 1, 1, opaque({255, 132, 8}), ""},
        {"binary16.ppm", "P6 1 1 65535\n" + bytes({0x80, 0x00, 0x00, 0xFF, 0xFF, 0x00}), 1, 1,
         opaque({128, 1, 254}), "samples of maxval 65535 reduced to 8 bits"},
        {"rgb.pam",
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" +
             bytes({1, 2, 3, 4, 5, 6}),
         2, 1, opaque({1, 2, 3, 4, 5, 6}), ""},
        {"rgba.pam",
         "P7\n# alpha\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
             bytes({1, 2, 3, 255, 4, 5, 6, 0}),
         2,
         1,
         {1, 2, 3, 255, 0, 0, 0, 0},
         ""},
        {"rgba16.pam",
         "P7\nWIDTH 1\nHEIGHT 2\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n" +
             bytes({0xFF, 0xFF, 0, 0, 0x80, 0, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 0, 0}),
         1,
         2,
         {255, 0, 128, 255, 0, 0, 0, 0},
         "samples of maxval 65535 reduced to 8 bits"},
        {"grey-alpha.pam",
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 3\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
             bytes({1, 3, 2, 0}),
         2,
         1,
         {85, 85, 85, 255, 0, 0, 0, 0},
         ""},
        {"bw.pam",
         "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n" +
             bytes({0, 1}),
         2, 1, grey({0, 255}), ""},
        {"untyped.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nENDHDR\n" + bytes({7, 8, 9}),
         1, 1, opaque({7, 8, 9}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.file);
        const Decoded d = through_pic2(dir, dir / c.name);
        ASSERT_EQ(d.encode.status, 0) << d.encode.err;
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        EXPECT_EQ(d.rgba, c.rgba);
        // The whole of standard error is compared, so an unexpected note fails the case as well.
        const std::string expected_err =
            c.note.empty() ? "" : "pic2tool: " + (dir / c.name) + ": " + c.note + "\n";
        EXPECT_EQ(d.encode.err, expected_err);
    }
}

// Netpbm files that are not pictures this tool can take: each is refused
// with a message naming the file and what is wrong, and nothing is written.
TEST(Pic2toolNetpbm, DamagedFilesAreRefused) {
    ScratchDir dir;
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    };
    // Some files are just short of what is needed: 9 pixels of PBM take 2 bytes a row, so 2 rows
    // need 4 bytes and get 3; a 16-bit RGB pixel needs 6 and gets 5. wide.pgm and empty.pbm hold
    // no samples at all, so their messages show that the dimensions are judged before the data is
    // missed.
    const std::vector<Case> cases = {
        {"zero.pgm", "P5 1 1 0 " + bytes({0}), "maxval 0 is out of range (1 to 65535)"},
        {"huge.pgm", "P5 1 1 65536 " + bytes({0, 0}), "maxval 65536 is out of range"},
        {"above.pgm", "P5 2 1 100 " + bytes({50, 101}), "a sample of 101 is above the maxval 100"},
        {"above.ppm", "P3 1 1 255 1 2 256", "a sample of 256 is above the maxval 255"},
        {"letter.ppm", "P3 1 1 255 1 x 3", "'x' among the samples"},
        {"digit.pbm", "P1 2 1 12", "'2' among the pixels"},
        {"short.pgm", "P2 2 2 255 1 2 3", "truncated PGM"},
        {"short.pbm", "P4 9 2 " + bytes({0, 0, 0}), "truncated PBM: 9 x 2 needs at least 4 bytes"},
        {"short16.ppm", "P6 1 1 65535 " + bytes({0, 0, 0, 0, 0}), "truncated PPM"},
        {"noend.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", "no ENDHDR"},
        {"nodepth.pam", "P7\nWIDTH 1\nHEIGHT 1\nMAXVAL 255\nENDHDR\n" + bytes({0}),
         "WIDTH, HEIGHT, DEPTH and MAXVAL are all needed"},
        {"cmyk.pam",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n" +
             bytes({0, 0, 0, 0}),
         "PAM tuple type 'CMYK' is not supported"},
        {"mismatch.pam",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" + bytes({0}),
         "PAM tuple type RGB with depth 1"},
        {"deep.pam",
         "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n" + bytes({0, 0, 0, 0, 0}),
         "PAM of depth 5 without a tuple type"},
        {"badline.pam", "P7\nWIDTH 1\nCOLOURS 3\nENDHDR\n", "unknown line 'COLOURS'"},
        {"badnumber.pam", "P7\nWIDTH -1\nENDHDR\n", "WIDTH '-1'"},
        {"junk.ppm", "P6\n2 x\n255\n", "damaged PPM header"},
        {"wide.pgm", "P5 40000 1 255 ", "40000 pixels wide"},
        {"empty.pbm", "P4 0 3 ", "the picture is empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.file);
        // Listed after the input is written, so the comparison at the end finds out.p2 as well as
        // any temporary file that a refused encode left behind.
        const std::set<std::string> before = list_dir(dir.path());
        const RunResult r = tool({"encode", dir / c.name, "-o", dir / "out.p2"});
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        // rfind from position 0 can match only at the start, so the message must begin with the
        // tool and the file.
        EXPECT_EQ(r.err.rfind("pic2tool: " + (dir / c.name) + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(list_dir(dir.path()), before);
    }
}

// A block appended from a netpbm file: PGM and PAM with alpha.
TEST(Pic2toolNetpbm, AppendTakesNetpbmPictures) {
    ScratchDir dir;
    write_file(dir / "base.ppm", ppm(2, 1, {8, 16, 24, 32, 40, 48}));
    ASSERT_EQ(tool({"encode", dir / "base.ppm", "-o", dir / "pic.p2"}).status, 0);
    write_file(dir / "grey.pgm", "P2 1 1 255 200");
    write_file(dir / "alpha.pam",
               "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n" +
                   bytes({100, 255, 50, 0}));
    // Placed right of the 2 x 1 base picture, the block widens the canvas to 3 pixels; the next
    // one, at 0,1, adds the second row.
    RunResult r = tool({"append", dir / "pic.p2", dir / "grey.pgm", "--at", "2,0"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"append", dir / "pic.p2", dir / "alpha.pam", "--at", "0,1"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = tool({"decode", dir / "pic.p2", "-o", dir / "out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
    ASSERT_TRUE(read_png(dir / "out.png", w, h, rgba));
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);
    // The last two pixels are transparent for different reasons: the one at 1,1 has alpha 0 in
    // alpha.pam, the one at 2,1 is covered by no block.
    const std::vector<uint8_t> expected = {8,   16,  24,  255, 32, 40, 48, 255, 200, 200, 200, 255,
                                           100, 100, 100, 255, 0,  0,  0,  0,   0,   0,   0,   0};
    EXPECT_EQ(rgba, expected);
}

// The netpbm programs' own output (the netpbm package is a test
// dependency): every variant of one picture reads as the pixels netpbm
// itself gives when it turns that variant back into 8-bit PPM.
TEST(Pic2toolNetpbm, NetpbmProgramsOutputReads) {
    ScratchDir dir;
    ASSERT_EQ(
        run_program("/bin/sh", {"-c",
                                "command -v pamtopnm pnmtoplainpnm pamdepth ppmtopgm pgmtopbm "
                                "pamtopam pamstack ppmtoppm"})
            .status,
        0)
        << "the netpbm programs are missing: run scripts/setup-deps.sh";
    // A width of 7 leaves one bit of padding in each row of a binary PBM.
    const int w = 7, h = 5;
    std::vector<uint8_t> rgb;
    std::string mask = "P5 7 5 255\n";
    for (int i = 0; i < w * h; ++i) {
        // The casts keep the low 8 bits, so the first and third samples wrap: i = 7 gives 259 and
        // so 3 for red. The second runs from 255 down to 85.
        rgb.insert(rgb.end(), {uint8_t(i * 37), uint8_t(255 - i * 5), uint8_t(i * i)});
        // Alpha 0 for every third pixel and 255 for the rest, with nothing between, so no pixel is
        // partly transparent. The expectation below repeats this i % 3 rule and must change with
        // it.
        mask += char(i % 3 == 0 ? 0 : 255);
    }
    write_file(dir / "base.ppm", ppm(w, h, rgb));
    write_file(dir / "mask.pgm", mask);
    // Runs again before each case's command and makes the files that the commands name, with the
    // test's directory as the current one; && ends the chain at the first failure.
    const std::string sh = "cd '" + dir.path() +
                           "' && pamtopam < mask.pgm > mask.pam && pamtopam < base.ppm > rgb.pam "
                           "&& ppmtopgm base.ppm > grey.pgm && pamtopam < grey.pgm > grey.pam && ";
    struct Case {
        const char* name;
        const char* command;  // writes the variant to standard output
        bool alpha;
    };
    const std::vector<Case> cases = {
        {"plain.ppm", "pnmtoplainpnm base.ppm", false},
        {"deep.ppm", "pamdepth 65535 base.ppm", false},
        {"deep-plain.ppm", "pamdepth 65535 base.ppm | pnmtoplainpnm", false},
        {"odd.ppm", "pamdepth 1023 base.ppm", false},
        {"binary.pgm", "cat grey.pgm", false},
        {"plain.pgm", "pnmtoplainpnm grey.pgm", false},
        {"deep.pgm", "pamdepth 65535 grey.pgm", false},
        {"bits.pbm", "pgmtopbm -threshold grey.pgm", false},
        {"plain.pbm", "pgmtopbm -threshold grey.pgm | pnmtoplainpnm", false},
        {"binary-rgb.pam", "cat rgb.pam", false},
        {"binary-grey.pam", "cat grey.pam", false},
        {"rgba.pam", "pamstack -tupletype RGB_ALPHA rgb.pam mask.pam", true},
        {"rgba16.pam", "pamstack -tupletype RGB_ALPHA rgb.pam mask.pam | pamdepth 65535", true},
        {"grey-alpha.pam", "pamstack -tupletype GRAYSCALE_ALPHA grey.pam mask.pam", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference is made from the variant itself and not from base.ppm, so what the variant
        // lost, such as the colours in grey or the levels in a thresholded bitmap, is missing from
        // both sides. pamtopnm drops an alpha plane, and ppmtoppm turns PGM and PBM into the PPM
        // that parse_ppm reads.
        const RunResult made =
            run_program("/bin/sh", {"-c", sh + c.command + " > " + c.name + " && pamdepth 255 < " +
                                              c.name + " | pamtopnm | ppmtoppm > ref.ppm"});
        ASSERT_EQ(made.status, 0) << made.err;
        int rw = 0, rh = 0;
        std::vector<uint8_t> ref;
        ASSERT_TRUE(parse_ppm(read_text(dir / "ref.ppm"), rw, rh, ref));
        std::vector<uint8_t> expected = opaque(ref);
        // Transparent pixels read back as four zeros, so their colour from ref.ppm is cleared
        // along with the alpha.
        if (c.alpha)
            for (int i = 0; i < w * h; ++i)
                if (i % 3 == 0)
                    for (int k = 0; k < 4; ++k) expected[size_t(i) * 4 + size_t(k)] = 0;
        const Decoded d = through_pic2(dir, dir / c.name);
        // The messages are not compared here, as the variants with a maxval above 255 bring a note
        // about reduced samples.
        ASSERT_EQ(d.encode.status, 0) << d.encode.err;
        EXPECT_EQ(d.width, uint32_t(w));
        EXPECT_EQ(d.height, uint32_t(h));
        EXPECT_EQ(d.rgba, expected);
    }
}

}  // namespace
