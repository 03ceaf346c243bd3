/*
 * Converts the whole text in a single iconv call into a buffer sized beforehand for the worst
 * case.
 */
#include "tests/support/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

std::string convert_charset(const std::string& text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << from << " to " << to;
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    // Four bytes a character at most either way between UTF-8 and Shift_JIS.
    std::string out(text.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* dst = out.data();
    size_t out_left = out.size();
    EXPECT_NE(iconv(cd, &in, &in_left, &dst, &out_left), size_t(-1)) << text;
    iconv_close(cd);
    // iconv lowers out_left by what it wrote, so a conversion that stops early returns the part
    // done.
    out.resize(out.size() - out_left);
    return out;
}
