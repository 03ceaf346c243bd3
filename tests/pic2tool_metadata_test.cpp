// The header's author, text line, saver, comment and time travel with the
// pixels: decode writes them as PNG tEXt chunks (iTXt where Latin-1 cannot
// hold them), encode takes them back
// unless the command line gives them, and --strip leaves them out.
#include <ctime>

#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// The text is kept as the raw bytes of the chunk, Latin-1 for SPNG_TEXT and UTF-8 for SPNG_ITXT.
// The defaulted comparison makes two vectors equal only if their chunks also stand in the same
// order.
struct Chunk {
    std::string keyword;
    int type;
    std::string text;
    bool operator==(const Chunk&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Chunk& c) {
    return os << c.keyword << "(" << c.type << ")=" << c.text;
}

// Returns the chunks in the order libspng reports them. A file that cannot be opened gives an
// empty vector, just like a PNG without texts, so a test that expects none must also show that the
// file is readable.
std::vector<Chunk> png_text(const std::string& path) {
    std::vector<Chunk> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    size_t len = 0;
    // PNG allows text chunks after the image data too, so the pixels are decoded first and thrown
    // away; asking for the texts straight after opening would reach only those before the image.
    if (spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &len) == 0) {
        std::vector<uint8_t> px(len);
        spng_decode_image(ctx, px.data(), len, SPNG_FMT_RGBA8, 0);
    }
    uint32_t n = 0;
    if (spng_get_text(ctx, nullptr, &n) == 0 && n > 0) {
        std::vector<spng_text> t(n);
        spng_get_text(ctx, t.data(), &n);
        // The text pointers belong to the context, so the strings have to be copied before
        // spng_ctx_free.
        for (const spng_text& c : t)
            out.push_back({c.keyword, c.type, std::string(c.text, c.length)});
    }
    spng_ctx_free(ctx);
    std::fclose(f);
    return out;
}

// A 2 x 1 RGB PNG with the given text chunks, as another program writes them.
bool png_with_text(const std::string& path, std::vector<Chunk> chunks) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_png_file(ctx, f);
    spng_ihdr ihdr{};
    ihdr.width = 2;
    ihdr.height = 1;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    int r = spng_set_ihdr(ctx, &ihdr);
    std::vector<spng_text> t(chunks.size());
    // libspng takes these pointers as non-const char*, so a string literal will not do. chunks,
    // passed by value, likewise gives writable text buffers that last until the encode is done.
    char empty[1] = "";
    for (size_t i = 0; i < chunks.size(); ++i) {
        std::snprintf(t[i].keyword, sizeof t[i].keyword, "%s", chunks[i].keyword.c_str());
        t[i].type = chunks[i].type;
        t[i].length = chunks[i].text.size();
        t[i].text = chunks[i].text.data();
        t[i].language_tag = empty;
        t[i].translated_keyword = empty;
    }
    // r keeps the first failure: each later step runs only while it is 0, and control still
    // reaches the clean-up below. An empty list skips spng_set_text, so the PNG simply has no
    // texts.
    if (r == 0 && !t.empty()) r = spng_set_text(ctx, t.data(), uint32_t(t.size()));
    const uint8_t px[6] = {10, 20, 30, 40, 50, 60};
    if (r == 0) r = spng_encode_image(ctx, px, sizeof px, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    spng_ctx_free(ctx);
    // fclose stands first so that it runs even after a failed encode; its result matters because
    // buffered bytes may only fail to be written at this point.
    return std::fclose(f) == 0 && r == 0;
}

// Stamps a known time into the header (bytes 102-105, big-endian).
void set_time(const std::string& path, uint32_t t) {
    std::string s = read_text(path);
    // The file must hold at least 106 bytes, as the index is not checked. The highest byte goes
    // first: 1600000000 is 0x5F5E1000, stored as 5F 5E 10 00.
    for (int i = 0; i < 4; ++i) s[size_t(102 + i)] = char(t >> (24 - 8 * i));
    write_file(path, s);
}

// The header fields of info --json, one "key=value" line each.
std::string header_fields(const std::string& p2) {
    // The checks in here are EXPECT because ASSERT needs a function that returns void.
    const RunResult info = tool({"info", "--json", p2});
    EXPECT_EQ(info.status, 0) << info.err;
    ScratchDir tmp;
    write_file(tmp / "i.json", info.out);
    // A JSON null prints as None, which is how a missing comment shows in the expected strings. A
    // comment with a line break spreads over two lines of the result.
    const RunResult r = python(
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "for k in ['author', 'text_line', 'saver', 'comment', 'time']:\n"
        "    print(k + '=' + str(d[k]))\n",
        {}, stdin_from(tmp / "i.json"));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

constexpr uint32_t kTime = 1600000000;  // 2020-09-13 12:26:40 UTC
constexpr int kItxt = SPNG_ITXT;
constexpr int kText = SPNG_TEXT;

// A PIC2 file's texts to PNG chunks and back into a new PIC2 file.
TEST(Pic2toolMetadata, HeaderTextsRoundTripThroughPng) {
    struct Case {
        const char* name;
        const char* author;     // Shift_JIS
        const char* text_line;  // Shift_JIS
        const char* saver;      // Shift_JIS
        const char* comment;    // Shift_JIS or null for none
        std::vector<Chunk> chunks;
    };
    // The type is chosen for each text by itself: in the first case the title is tEXt while the
    // author beside it needs iTXt. The full fields are 18 bytes of author, 30 of text line and 15
    // x 2 = 30 of saver. Literals are split before a digit such as the 5 of ±5, as the hex escape
    // would swallow it.
    const std::vector<Case> cases = {
        {"everything",
         "\x8d\xec\x8e\xd2\x95\x73\x8f\xda",  // 作者不詳
         "TEXT LINE 1",
         "quor.x v0.02\x83\xc0/X68K/Tolvenaris",
         "first\nsecond \x93\xfa\x96\x7b",  // second 日本
         {{"Author", kItxt, "作者不詳"},
          {"Title", kText, "TEXT LINE 1"},
          {"Software", kItxt, "quor.x v0.02β/X68K/Tolvenaris"},
          {"Comment", kItxt, "first\nsecond 日本"},
          {"Creation Time", kText, "2020-09-13T12:26:40Z"}}},
        // Empty fields and no comment give no chunk.
        {"sparse",
         "",
         "",
         "saver only",
         nullptr,
         {{"Software", kText, "saver only"}, {"Creation Time", kText, "2020-09-13T12:26:40Z"}}},
        // Shift_JIS characters that Latin-1 has are stored in Latin-1.
        {"latin-1",
         "90\x81\x8b \x81\x7d"
         "5",           // 90° ±5
         "\x81\x7e 2",  // × 2
         "tool",
         "\x81\x80",  // ÷
         {{"Author", kText,
           "90\xb0 \xb1"
           "5"},
          {"Title", kText, "\xd7 2"},
          {"Software", kText, "tool"},
          {"Comment", kText, "\xf7"},
          {"Creation Time", kText, "2020-09-13T12:26:40Z"}}},
        // Fields filled to their last byte stay whole.
        {"full fields",
         "ABCDEFGHIJKLMNOPQR",
         "abcdefghijklmnopqrstuvwxyz0123",
         "\x82\xa0\x82\xa2\x82\xa4\x82\xa6\x82\xa8\x82\xa9\x82\xab\x82\xad\x82\xaf\x82\xb1\x82"
         "\xb3\x82\xb5\x82\xb7\x82\xb9\x82\xbb",  // 15 two-byte characters
         "line 1\nline 2\n",
         {{"Author", kText, "ABCDEFGHIJKLMNOPQR"},
          {"Title", kText, "abcdefghijklmnopqrstuvwxyz0123"},
          {"Software", kItxt, "あいうえおかきくけこさしすせそ"},
          {"Comment", kText, "line 1\nline 2\n"},
          {"Creation Time", kText, "2020-09-13T12:26:40Z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        Fixture f;
        f.depth = 24;
        f.author = c.author;
        f.text_line = c.text_line;
        f.saver = c.saver;
        f.comment = c.comment;
        f.blocks.push_back({"P2BM", 0, 0, 2, 1, -1, {0x102030, 0x405060}});
        ASSERT_TRUE(write_fixture(dir / "orig.p2", f));
        set_time(dir / "orig.p2", kTime);

        RunResult r = tool({"decode", dir / "orig.p2", "-o", dir / "a.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(png_text(dir / "a.png"), c.chunks);

        // No text option is given, so the fields compared below, the time among them, have to come
        // from the chunks to match the original.
        r = tool({"encode", dir / "a.png", "-o", dir / "back.p2"}, {});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(header_fields(dir / "back.p2"), header_fields(dir / "orig.p2"));
        // And once more: the second generation PNG says the same.
        r = tool({"decode", dir / "back.p2", "-o", dir / "b.png"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(png_text(dir / "b.png"), c.chunks);
    }
}

// What encode does with the chunks: the command line wins, --strip ignores
// them, other programs' tEXt (Latin-1) is read, and texts or times that do
// not fit are left out or cut with a note.
TEST(Pic2toolMetadata, EncodeTakesChunksUnlessTold) {
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<std::string> options;
        // SAVER and TIME in capitals are placeholders that the loop below fills in or masks. It
        // looks for the first match, so a case's own texts must not contain them.
        std::string fields;  // header_fields of the result; TIME: a new time
        std::string notes;   // standard error, after "pic2tool: IN.png: "
    };
    const std::vector<Chunk> all = {{"Author", kItxt, "作者"},
                                    {"Title", kItxt, "title"},
                                    {"Software", kItxt, "maker 1.0"},
                                    {"Comment", kItxt, "a\nb"},
                                    {"Creation Time", kItxt, "2020-09-13T12:26:40Z"}};
    // A field without a usable chunk falls back on its own: the author to PIC2_USER, the saver to
    // the tool's name and version, the time to the clock. In the second case no option sets the
    // time, so the chunk's 1600000000 stays. Cutting is counted in Shift_JIS bytes: 40 digits
    // become 30, and an author of two-byte characters keeps 9 of them, 18 bytes.
    const std::vector<Case> cases = {
        {"taken",
         all,
         {},
         "author=作者\ntext_line=title\nsaver=maker 1.0\ncomment=a\nb\ntime=1600000000\n",
         ""},
        {"command line wins",
         all,
         {"--author", "me", "--text-line", "mine", "--comment", "c", "--saver", "tool"},
         "author=me\ntext_line=mine\nsaver=tool\ncomment=c\ntime=1600000000\n",
         ""},
        {"stripped",
         all,
         {"--strip"},
         "author=env user\ntext_line=\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         ""},
        {"latin-1 tEXt",
         {{"Title", kText,
           "90\xb0 \xb1"
           "5"},
          {"Author", kText, "plain"}},
         {},
         "author=plain\ntext_line=90° ±5\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         ""},
        {"first of a keyword counts",
         {{"Author", kItxt, "first"}, {"Author", kItxt, "second"}},
         {},
         "author=first\ntext_line=\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         ""},
        {"no Shift_JIS for it",
         {{"Author", kItxt, "smile \xf0\x9f\x98\x80"}, {"Title", kItxt, "ok"}},
         {},
         "author=env user\ntext_line=ok\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         "Author: the text cannot be written in Shift_JIS; left out\n"},
        {"too long",
         {{"Title", kItxt, "0123456789012345678901234567890123456789"},
          {"Author", kItxt, "ああああああああああ"}},
         {},
         "author=あああああああああ\ntext_line=012345678901234567890123456789\nsaver=SAVER\n"
         "comment=None\ntime=TIME\n",
         "Title: cut to 30 bytes\nAuthor: cut to 18 bytes\n"},
        {"RFC 1123 time",
         {{"Creation Time", kText, "Sun, 13 Sep 2020 12:26:40 GMT"}},
         {},
         "author=env user\ntext_line=\nsaver=SAVER\ncomment=None\ntime=1600000000\n",
         ""},
        {"unreadable time",
         {{"Creation Time", kItxt, "yesterday"}},
         {},
         "author=env user\ntext_line=\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         "Creation Time: 'yesterday' is not a time this tool reads; left out\n"},
        {"other keywords ignored",
         {{"Description", kItxt, "d"}, {"Copyright", kText, "c"}},
         {},
         "author=env user\ntext_line=\nsaver=SAVER\ncomment=None\ntime=TIME\n",
         ""},
    };
    // The default saver is built from the --version output: its first 19 characters give way to
    // the tool's name, and its last character, still attached here, is dropped where SAVER is
    // replaced.
    const std::string saver = "pic2tool " + tool({"--version"}).out.substr(19);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ASSERT_TRUE(png_with_text(dir / "in.png", c.chunks));
        std::vector<std::string> args = {"encode", dir / "in.png", "-o", dir / "out.p2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOptions env;
        // A fixed user makes the fallback author predictable. SOURCE_DATE_EPOCH is removed because
        // a value inherited from the caller would replace the clock and break the cases that
        // expect a new time.
        env.env = {{"PIC2_USER", "env user"}, {"SOURCE_DATE_EPOCH", kUnset}};
        const uint32_t before = uint32_t(std::time(nullptr));
        const RunResult r = tool(args, env);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected_err;
        // Puts the prefix before each line of the notes. A note must end in a line break: without
        // one nl is npos, nl + 1 wraps to 0 and the loop would never end.
        for (size_t at = 0; at < c.notes.size();) {
            const size_t nl = c.notes.find('\n', at);
            expected_err +=
                "pic2tool: " + (dir / "in.png") + ": " + c.notes.substr(at, nl + 1 - at);
            at = nl + 1;
        }
        EXPECT_EQ(r.err, expected_err);
        std::string fields = header_fields(dir / "out.p2");
        std::string expected = c.fields;
        const size_t s = expected.find("SAVER");
        if (s != std::string::npos) expected.replace(s, 5, saver.substr(0, saver.size() - 1));
        const size_t t = expected.find("TIME");
        // The exact second is unknown, so the time is checked as a range, with 60 seconds of room
        // for a slow run, and then masked in the actual output. Time is the last field, so all
        // that follows its equals sign can be replaced.
        if (t != std::string::npos) {
            // A new time: the moment of the encode.
            const size_t at = fields.find("time=");
            ASSERT_NE(at, std::string::npos);
            const long long stamped = std::atoll(fields.c_str() + at + 5);
            EXPECT_GE(stamped, before);
            EXPECT_LE(stamped, before + 60);
            fields = fields.substr(0, at + 5) + "TIME\n";
        }
        EXPECT_EQ(fields, expected);
    }
}

// --strip on decode writes no chunk at all; PPM never has any.
TEST(Pic2toolMetadata, StripLeavesTheChunksOut) {
    ScratchDir dir;
    // The saver is not set, yet five chunks are expected below; since an empty field gives no
    // chunk, this relies on the fixture's default saver being non-empty.
    Fixture f;
    f.author = "someone";
    f.text_line = "line";
    f.comment = "comment";
    f.blocks.push_back({"P2BM", 0, 0, 1, 1, -1, {word15(1, 2, 3)}});
    ASSERT_TRUE(write_fixture(dir / "in.p2", f));
    ASSERT_EQ(tool({"decode", dir / "in.p2", "-o", dir / "full.png"}).status, 0);
    ASSERT_EQ(png_text(dir / "full.png").size(), 5u);
    ASSERT_EQ(tool({"decode", "--strip", dir / "in.p2", "-o", dir / "bare.png"}).status, 0);
    EXPECT_EQ(png_text(dir / "bare.png"), std::vector<Chunk>{});
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> a, b;
    // Reading both files shows that bare.png is a real picture and not just a file without texts,
    // and that --strip leaves the pixels alone.
    ASSERT_TRUE(read_png(dir / "full.png", w, h, a));
    ASSERT_TRUE(read_png(dir / "bare.png", w, h, b));
    EXPECT_EQ(a, b);
    ASSERT_EQ(tool({"decode", dir / "in.p2", "-o", dir / "x.ppm"}).status, 0);
    // The header takes 3 + 4 + 4 = 11 bytes and the single pixel 3 more, so a size of 14 leaves no
    // room for a comment line.
    EXPECT_EQ(read_text(dir / "x.ppm").substr(0, 11), "P6\n1 1\n255\n");
    EXPECT_EQ(read_text(dir / "x.ppm").size(), 14u);
}

// Readers that know only tEXt see the five fields of a decoded PNG: libpng's
// pngcheck, ImageMagick and Pillow, as Debian ships them.
TEST(Pic2toolMetadata, OtherPngReadersShowTheTexts) {
    ScratchDir dir;
    Fixture f;
    // The degree sign lies outside ASCII but inside Latin-1, so the author is still a tEXt chunk
    // that these readers can show.
    f.author = "90\x81\x8b west";  // 90° west
    f.text_line = "a title";
    f.saver = "a saver 1.0";
    f.comment = "line one\nline two";
    f.blocks.push_back({"P2BM", 0, 0, 2, 1, -1, {0x102030, 0x405060}});
    ASSERT_TRUE(write_fixture(dir / "in.p2", f));
    set_time(dir / "in.p2", kTime);
    const RunResult d = tool({"decode", dir / "in.p2", "-o", dir / "out.png"});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string png = dir / "out.png";
    RunOptions c_locale;
    c_locale.env = {{"LC_ALL", "C"}, {"LANG", kUnset}};
    struct Reader {
        const char* exe;
        std::vector<std::string> args;
        // What its output holds for the five fields (Latin-1 as raw bytes).
        std::vector<std::string> shows;
    };
    // pngcheck and identify pass the degree sign on as the Latin-1 byte B0. Pillow decodes it and
    // the script writes UTF-8, hence C2 B0, and repr turns the line break into a backslash and an
    // n.
    const std::vector<Reader> readers = {
        {"/usr/bin/pngcheck",
         {"-t", png},
         {"Author:\n    90\xb0 west\n", "Title:\n    a title\n", "Software:\n    a saver 1.0\n",
          "Comment:\n    line one\n    line two\n", "Creation Time:\n    2020-09-13T12:26:40Z\n"}},
        {"/usr/bin/identify",
         {"-verbose", png},
         {"    Author: 90\xb0 west\n", "    Title: a title\n", "    Software: a saver 1.0\n",
          "    Comment: line one\nline two\n", "    Creation Time: 2020-09-13T12:26:40Z\n"}},
        {"/usr/bin/python3",
         {"-c",
          "import sys\nfrom PIL import Image\n"
          "for k, v in Image.open(sys.argv[1]).text.items():\n"
          "    sys.stdout.buffer.write((k + '=' + repr(v) + '\\n').encode())\n",
          png},
         {"Author='90\xc2\xb0 west'\n", "Title='a title'\n", "Software='a saver 1.0'\n",
          "Comment='line one\\nline two'\n", "Creation Time='2020-09-13T12:26:40Z'\n"}},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.exe);
        // A missing program fails the test, but without ASSERT, so that the remaining readers are
        // still tried.
        if (access(r.exe, X_OK) != 0) {
            ADD_FAILURE() << r.exe << " is not installed (scripts/setup-deps.sh test)";
            continue;
        }
        const RunResult out = run_program(r.exe, r.args, c_locale);
        EXPECT_EQ(out.status, 0) << out.err;
        for (const std::string& s : r.shows) EXPECT_NE(out.out.find(s), std::string::npos) << s;
    }
}

}  // namespace
