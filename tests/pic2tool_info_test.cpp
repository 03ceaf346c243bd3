// pic2tool info: every header field, the palette, the comment and one row per
// block, as text and as JSON, with the Shift_JIS texts shown in UTF-8.
#include "tests/support/pic2tool_support.h"

namespace {

using namespace pic2tool_test;

// Author 作者不詳, a saver string with β, a comment of two lines with
// Japanese text, a palette, and two blocks, one with a transparent colour.
Fixture rich_fixture() {
    Fixture f;
    // A hex escape takes in every hex digit that follows it. The slash ends \xc0 here; a letter
    // from a to f in its place would become part of the number.
    f.saver = "quor.x v0.02\x83\xc0/X68K/Tolvenaris";
    f.depth = 15;
    f.aux1 = 7;
    f.aux2 = -3;
    f.text_line = "TEXT LINE 1";
    f.comment = "first\nsecond \x93\xfa\x96\x7b";
    f.author = "\x8d\xec\x8e\xd2\x95\x73\x8f\xda";
    f.user_word = 0x1234;
    f.palette_count = 2;
    f.palette_bits = 4;
    f.palette = {1, 2, 3, 250, 251, 252};
    // In depth 15 the lowest bit of a word is not part of a colour, so the samples are shifted
    // left by one: 2, 4, 6 and so on. The -1 stands for no transparent colour, which info shows as
    // none.
    f.blocks.push_back({"P2BM", 0, 0, 3, 2, -1, {1 << 1, 2 << 1, 3 << 1, 4 << 1, 5 << 1, 6 << 1}});
    // This block sets the picture size shown by info: 5 + 2 = 7 wide and 1 + 2 = 3 high. Its
    // transparent colour is also the value of two of its pixels.
    f.blocks.push_back({"P2BI",
                        5,
                        1,
                        2,
                        2,
                        int32_t(word15(1, 2, 3)),
                        {word15(1, 2, 3), 0, word15(31, 31, 31), word15(1, 2, 3)}});
    return f;
}

// Stamps a known time into the header (bytes 102-105, big-endian).
void set_time(const std::string& path, uint32_t t, size_t prefix = 0) {
    std::string s = read_text(path);
    // The highest byte goes first. 1600000000 is 0x5F5E1000, so the bytes become 5F 5E 10 00. The
    // file must already hold a whole header, as the indexes are not checked.
    for (int i = 0; i < 4; ++i) s[prefix + 102 + i] = char(t >> (24 - 8 * i));
    write_file(path, s);
}

// The line with the file's name is left out, because each test puts its own before this text. The
// block sizes follow from two bytes a pixel: 38 = 26 + 3 * 2 * 2 and 34 = 26 + 2 * 2 * 2.
const char kRichText[] =
    "  author:       作者不詳\n"
    "  file name:    rich\n"
    "  text line:    TEXT LINE 1\n"
    "  saver:        quor.x v0.02β/X68K/Tolvenaris\n"
    "  time:         2020-09-13 12:26:40 UTC\n"
    "  depth:        15\n"
    "  size:         7 x 3\n"
    "  flags:        0x0001 (palette)\n"
    "  user word:    4660 (0x1234)\n"
    "  aux:          7, -3\n"
    "  data offset:  152\n"
    "  prefix:       none\n"
    "  palette:      2 entries, bits 4\n"
    "  comment:\n"
    "    first\n"
    "    second 日本\n"
    "  blocks:       2\n"
    "    #   tag    position      pixels             bytes  transparent\n"
    "    1   P2BM   0, 0          3 x 2                 38  none\n"
    "    2   P2BI   5, 1          2 x 2                 34  0x0886\n";

TEST(Pic2toolInfo, TextShowsEveryFieldInUtf8) {
    ScratchDir dir;
    const std::string path = dir / "rich.p2";
    ASSERT_TRUE(write_fixture(path, rich_fixture()));
    // A fixed time makes the time row the same on each run, so that the whole output can be
    // compared.
    set_time(path, 1600000000);
    const RunResult r = tool({"info", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, path + ":\n" + kRichText);
    EXPECT_EQ(r.err, "");
}

TEST(Pic2toolInfo, PrefixedFileReadsLikeThePlainOneFromStandardInput) {
    ScratchDir dir;
    const std::string path = dir / "rich.p2";
    ASSERT_TRUE(write_fixture(path, rich_fixture()));
    set_time(path, 1600000000);
    // The time is stamped before the prefix is added, so set_time works with its default prefix of
    // 0.
    write_file(dir / "prefixed.p2", std::string(128, '\x55') + read_text(path));
    const RunResult r = tool({"info", "-"}, stdin_from(dir / "prefixed.p2"));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected = std::string("-:\n") + kRichText;
    const std::string none = "  prefix:       none\n";
    // Just this row changes. The data offset stays 152, so it is counted from the start of the
    // header and not from the start of the input.
    expected.replace(expected.find(none), none.size(), "  prefix:       128 bytes\n");
    EXPECT_EQ(r.out, expected);
}

TEST(Pic2toolInfo, JsonParsesAndHoldsTheValues) {
    ScratchDir dir;
    const std::string path = dir / "rich.p2";
    ASSERT_TRUE(write_fixture(path, rich_fixture()));
    set_time(path, 1600000000);
    const RunResult r = tool({"info", "--json", path});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(dir / "info.json", r.out);
    // Python reads the JSON on its own and prints the values in a fixed form.
    const RunResult py = python(
        "import json, sys\n"
        "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
        "for k in ['author', 'file_name', 'text_line', 'saver', 'time', 'time_utc', 'depth',\n"
        "          'width', 'height', 'flags', 'user_word', 'aux1', 'aux2', 'data_offset',\n"
        "          'prefixed', 'palette_size', 'comment']:\n"
        "    print(k, repr(d[k]))\n"
        "print('palette', d['palette']['bits'], d['palette']['entries'])\n"
        "for b in d['blocks']:\n"
        "    print('block', b['index'], b['tag'], b['known'], b['offset'], b['bytes'], b['x'],\n"
        "          b['y'], b['width'], b['height'], b['transparent'])\n",
        {dir / "info.json"});
    // The JSON is printed along with Python's error, so that text it could not parse can be read
    // in the failure.
    ASSERT_EQ(py.status, 0) << py.err << r.out;
    // Block 2 starts at 190, which is 152 + 38, right after block 1. Its transparent colour 2182
    // is the 0x0886 of the text listing: 2048 + 128 + 6, from 1, 2 and 3 shifted by 11, 6 and 1.
    // Python prints a JSON null as None.
    EXPECT_EQ(py.out,
              "author '作者不詳'\n"
              "file_name 'rich'\n"
              "text_line 'TEXT LINE 1'\n"
              "saver 'quor.x v0.02β/X68K/Tolvenaris'\n"
              "time 1600000000\n"
              "time_utc '2020-09-13T12:26:40Z'\n"
              "depth 15\n"
              "width 7\n"
              "height 3\n"
              "flags 1\n"
              "user_word 4660\n"
              "aux1 7\n"
              "aux2 -3\n"
              "data_offset 152\n"
              "prefixed False\n"
              "palette_size 2\n"
              "comment 'first\\nsecond 日本'\n"
              "palette 4 [[1, 2, 3], [250, 251, 252]]\n"
              "block 1 P2BM True 152 38 0 0 3 2 None\n"
              "block 2 P2BI True 190 34 5 1 2 2 2182\n");
}

TEST(Pic2toolInfo, JsonOfSeveralFilesIsAnArrayAndKeepsTheDamagedOne) {
    ScratchDir dir;
    Fixture plain;
    plain.blocks.push_back({"P2BM", 0, 0, 1, 1, -1, {0}});
    ASSERT_TRUE(write_fixture(dir / "a.p2", plain));
    // Controls and quotes in a text field must come out escaped.
    Fixture odd = plain;
    // Python's parser refuses a raw control character inside a string, so a \x01 written as it is
    // would already fail the load.
    odd.author = "a\"b\\c\x01";
    odd.comment = nullptr;
    ASSERT_TRUE(write_fixture(dir / "b.p2", odd));
    write_file(dir / "c.p2", "not a picture");
    const RunResult r = tool({"info", "--json", dir / "a.p2", dir / "b.p2", dir / "c.p2"});
    // One unreadable file makes the status 1, but the other two must still be listed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pic2tool: " + (dir / "c.p2") + ": not a PIC2 file"), std::string::npos)
        << r.err;
    write_file(dir / "info.json", r.out);
    const RunResult py = python(
        "import json, sys\n"
        "d = json.load(open(sys.argv[1]))\n"
        "print(len(d), d[0]['comment'], repr(d[1]['author']), d[2]['error'], 'depth' in d[2])\n",
        {dir / "info.json"});
    ASSERT_EQ(py.status, 0) << py.err << r.out;
    // The damaged file keeps its place as the third element, with an error text and no header
    // fields such as depth.
    EXPECT_EQ(py.out,
              "3 None 'a\"b\\\\c\\x01' not a PIC2 file or a damaged header (format unknown or "
              "invalid) False\n");
}

// A file name may hold any bytes: an escape sequence, a bell, a newline,
// bytes that are no UTF-8. The listing and the messages show them escaped,
// never raw, and the JSON stays valid.
TEST(Pic2toolInfo, NamesWithAnyBytesAreShownSafely) {
    ScratchDir dir;
    ASSERT_TRUE(write_fixture(dir / "plain.p2", rich_fixture()));
    // The literal is split after \x9b because the 2 would otherwise be read as a third hex digit.
    // 0x9B alone and 0xFF are not valid UTF-8, while C2 9B is the valid form of the control
    // character U+009B.
    const std::string odd =
        "a\x1b]0;title\x07\x9b"
        "2J\n\xff\xc2\x9b.p2";
    const std::string path = dir / odd;
    ASSERT_EQ(rename((dir / "plain.p2").c_str(), path.c_str()), 0);
    const std::string missing = dir / "\x1b[2Jgone.p2";
    // The cast is needed where char is signed: 0x9B would be negative there and match none of
    // these values. The newline is not tested because the listing has line ends of its own.
    const auto raw_control = [](const std::string& text) {
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if (b == 0x1B || b == 0x07 || b == 0x9B || b == 0xFF) return true;
        }
        return false;
    };
    const RunResult text = tool({"info", path, missing});
    EXPECT_EQ(text.status, 1);
    EXPECT_FALSE(raw_control(text.out)) << text.out;
    EXPECT_FALSE(raw_control(text.err)) << text.err;
    // The newline in the name comes out as \x0A, so the heading stays on one line. C2 9B is
    // escaped too, although it is valid UTF-8.
    EXPECT_NE(text.out.find("/a\\x1B]0;title\\x07\\x9B2J\\x0A\\xFF\\xC2\\x9B.p2:\n  author:"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.err.find("/\\x1B[2Jgone.p2: "), std::string::npos) << text.err;
    const RunResult v = tool({"verify", path});
    EXPECT_FALSE(raw_control(v.out)) << v.out;

    // The decoding to UTF-8 in the script is strict, so a raw byte from the name that is not UTF-8
    // would make Python fail.
    const RunResult json = tool({"info", "--json", path, missing});
    write_file(dir / "info.json", json.out);
    const RunResult py = python(
        "import json, sys\n"
        "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
        "print(repr(d[0]['file'].rsplit('/', 1)[1]), d[0]['author'], 'error' in d[1])\n",
        {dir / "info.json"});
    EXPECT_EQ(py.status, 0) << py.err << json.out;
    // JSON treats the name differently from the text listing: 0x9B alone and 0xFF each become
    // U+FFFD, while C2 9B stays the character U+009B, which repr prints as \x9b.
    EXPECT_EQ(py.out, "'a\\x1b]0;title\\x07\ufffd2J\\n\ufffd\\x9b.p2' 作者不詳 True\n");
}

// A palette record may say it has more entries than the 256 the library
// keeps: info gives the count the record has, and recode says that it
// keeps only 256.
TEST(Pic2toolInfo, APaletteOfMoreThan256EntriesShowsItsCount) {
    ScratchDir dir;
    // The length 3 is given because a string built from the literal alone would stop at the zero
    // byte and lose it.
    ASSERT_TRUE(write_oversized_palette_file(dir / "pal.p2", std::string("hi\0", 3)));
    const RunResult text = tool({"info", dir / "pal.p2"});
    EXPECT_NE(text.out.find("  palette:      300 entries (the first 256 read), bits 4\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("  comment:\n    hi\n"), std::string::npos) << text.out;
    const RunResult json = tool({"info", "--json", dir / "pal.p2"});
    EXPECT_NE(json.out.find("\"palette_size\": 300"), std::string::npos) << json.out;
    const RunResult r = tool({"recode", dir / "pal.p2", "-o", dir / "new.p2", "--codec", "P2SF"});
    // Dropping the last 44 of 300 entries is a warning and not a failure, so the status stays 0
    // and the note goes to the error stream.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pal.p2: its palette record has 300 entries; the new file keeps the "
                         "first 256"),
              std::string::npos)
        << r.err;
    // The new record counts what it really holds, so the remark about the first 256 is gone.
    EXPECT_NE(tool({"info", dir / "new.p2"}).out.find("  palette:      256 entries, bits 4\n"),
              std::string::npos);
}

}  // namespace
