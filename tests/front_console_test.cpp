// Console text as a library user meets it: without glimcon_main having set
// anything up, the locale in force at each write decides the encoding.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "platform/console.h"

namespace {

std::string written(const char* sjis) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    console_write(f, sjis);
    std::string out(size_t(std::ftell(f)), '\0');
    std::rewind(f);
    out.resize(std::fread(out.data(), 1, out.size(), f));
    std::fclose(f);
    return out;
}

class ConsoleWrite : public testing::Test {
  protected:
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

struct Case {
    const char* sjis;
    const char* utf8;
};

const Case kCases[] = {
    {"plain ascii\t\\~\n", "plain ascii\t\\~\n"},  // ASCII stays ASCII, backslash included
    {"\x95\\\x8e\xa6", "表示"},                    // second byte 0x5C is not a backslash
    {"\x83Z\x83K", "セガ"},
    {"\xb1\xb2", "ｱｲ"},  // one-byte katakana
    {"", ""},
    // Bytes that are no Shift_JIS go out as they are, around converted text.
    {"a\x80"
     "b",
     "a\x80"
     "b"},
    {"\x83Z\x83", "セ\x83"},  // a lead byte cut off at the end
};

TEST_F(ConsoleWrite, ConvertedInAUtf8Locale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    for (const Case& c : kCases) EXPECT_EQ(written(c.sjis), c.utf8) << c.utf8;
}

TEST_F(ConsoleWrite, UnchangedInTheCLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
    for (const Case& c : kCases) EXPECT_EQ(written(c.sjis), c.sjis) << c.utf8;
}

// The check is made at each write, not once: switching the locale between
// writes switches the encoding.
TEST_F(ConsoleWrite, FollowsTheLocaleOfTheMoment) {
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    EXPECT_EQ(written("\x83Z"), "セ");
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(written("\x83Z"), "\x83Z");
    std::setlocale(LC_ALL, "C.UTF-8");
    EXPECT_EQ(written("\x83Z"), "セ");
}

}  // namespace
