// Shift_JIS text to and from UTF-8: one converter, two policies for the
// bytes that form no character, and the way back for header fields.
#include <gtest/gtest.h>

#include <string>

#include "platform/sjis.h"

namespace {

struct Case {
    std::string sjis;
    std::string kept;      // SjisBadBytes::keep
    std::string replaced;  // SjisBadBytes::replace
};

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const Case kCases[] = {
    {"ascii \\~", "ascii \\~", "ascii \\~"},    // a backslash stays one
    {"\x95\\\x8e\xa6", "表示", "表示"},         // 0x5C as a second byte
    {"\xb1\xb2", "ｱｲ", "ｱｲ"},                   // one-byte katakana
    {"a\x80z", "a\x80z", "a\xEF\xBF\xBDz"},     // no character starts with 0x80
    {"\x83Z\x83", "セ\x83", "セ\xEF\xBF\xBD"},  // a lead byte cut off at the end
    {std::string("\0x", 2), std::string("\0x", 2), std::string("\0x", 2)},
    // Longer than the converter's output chunks, with a bad byte at the end.
    {repeated("\x82\xa0", 400) + "\x80", repeated("あ", 400) + "\x80",
     repeated("あ", 400) + "\xEF\xBF\xBD"},
};

TEST(Sjis, EachPolicyTreatsBadBytesItsWay) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.sjis);
        EXPECT_EQ(sjis_to_utf8(c.sjis, SjisBadBytes::keep), c.kept);
        EXPECT_EQ(sjis_to_utf8(c.sjis, SjisBadBytes::replace), c.replaced);
    }
}

TEST(Sjis, Utf8BackToShiftJis) {
    std::string sjis;
    ASSERT_TRUE(utf8_to_sjis("表示 ｱ\\", sjis));
    EXPECT_EQ(sjis, "\x95\\\x8e\xa6 \xb1\\");
    EXPECT_FALSE(utf8_to_sjis("\xF0\x9F\x98\x80", sjis));  // no code for an emoji
    EXPECT_FALSE(utf8_to_sjis("\xC3", sjis));              // not UTF-8
}

// A text that must be stored whatever it holds: '?' for each character
// Shift_JIS lacks; only a text that is no UTF-8 at all is refused.
TEST(Sjis, Utf8ToShiftJisReplacingWhatItCannotHold) {
    struct Case {
        std::string utf8;
        bool ok;
        std::string sjis;
    };
    const Case cases[] = {
        {"表示 ｱ\\", true, "\x95\\\x8e\xa6 \xb1\\"},
        {"a\xF0\x9F\x98\x80"
         "b",
         true, "a?b"},                         // an emoji
        {"\xC2\xA9\xE2\x82\xAC", true, "??"},  // ©, €: none in the table
        {"\xEF\xBF\xBF", true, "?"},           // U+FFFF is a character too
        {"\xF4\x8F\xBF\xBF", true, "?"},       // U+10FFFF, the last
        {"", true, ""},
        {"ok\xC3", false, ""},            // cut off
        {"\xC0\xAF", false, ""},          // overlong '/'
        {"\xED\xA0\x80", false, ""},      // a surrogate
        {"\xF4\x90\x80\x80", false, ""},  // past U+10FFFF
        {"\x8e\x84\x82\xcc", false, ""},  // Shift_JIS already
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        std::string sjis = "stale";
        EXPECT_EQ(utf8_to_sjis_replacing(c.utf8, sjis), c.ok);
        EXPECT_EQ(sjis, c.sjis);
    }
}

TEST(Sjis, FitNeverSplitsACharacter) {
    const std::string text = "a\x95\\\x8e\xa6";  // a 表示
    EXPECT_EQ(sjis_fit(text, 2), "a");
    EXPECT_EQ(sjis_fit(text, 3), "a\x95\\");
    EXPECT_EQ(sjis_fit(text, 10), text);
    // Every lead byte of a two-byte character, at the edges of its ranges,
    // against the one-byte characters beside them: cut at 2, "a" and the
    // lead byte's character either fit or the lead byte goes.
    struct Case {
        unsigned char byte;
        bool leads;
    };
    const Case cases[] = {{0x80, false}, {0x81, true}, {0x9F, true},  {0xA0, false},
                          {0xDF, false}, {0xE0, true}, {0xEF, true},  {0xF0, true},
                          {0xF9, true},  {0xFC, true}, {0xFD, false}, {0x7F, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        const std::string two = std::string("a") + char(c.byte) + "\x40";
        EXPECT_EQ(sjis_fit(two, 2), c.leads ? "a" : two.substr(0, 2));
        EXPECT_EQ(sjis_fit(two, 3), two);
    }
}

}  // namespace
