/*
 * Plots a picture pixel by pixel on the board's screen, converting each word to a board value,
 * then polls until a key is waiting. If the board cannot be initialised, messages go to stderr and
 * the pixels are never read.
 */
#include "front/export_display.h"

#include <cstdio>

#include "ga/ga.h"
#include "platform/console.h"
#include "platform/keywait.h"
#include "rawcg/rawcg.h"
#include "sim/simboard.h"

namespace {

// "IO-DATA製のGA-1024A(L)またはGA-1280A(L)がありません。"
constexpr char kNoBoard1[] =
    "IO-DATA\x90\xbb\x82\xcc"
    "GA-1024A(L)\x82\xdc\x82\xbd\x82\xcd"
    "GA-1280A(L)"
    "\x82\xaa\x82\xa0\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x81"
    "B\n";
// "もしくはGAINIT(GABIOS.SYS)が常駐していません。"
constexpr char kNoBoard2[] =
    "\x82\xe0\x82\xb5\x82\xad\x82\xcd"
    "GAINIT(GABIOS.SYS)"
    "\x82\xaa\x8f\xed\x92\x93\x82\xb5\x82\xc4\x82\xa2\x82\xdc\x82\xb9\x82\xf1\x81"
    "B\n";
// "実行を中止します。"
constexpr char kNoBoard3[] =
    "\x8e\xc0\x8d"
    "s\x82\xf0\x92\x86\x8e~\x82\xb5\x82\xdc\x82\xb7\x81"
    "B\n";

}  // namespace

int show_on_board(const uint8_t* pixels, int16_t width, int16_t height) {
    if (ga_init(15) != 0) {
        console_write(stderr, kNoBoard1);
        console_write(stderr, kNoBoard2);
        console_write(stderr, kNoBoard3);
        if (sim_missing_for_want_of_display())
            std::fputs(
                "glimcon: no display could be opened for the board's screen: set DISPLAY, or "
                "GLIMCON_BOARD=png:FILE to have it written to FILE\n",
                stderr);
        return -1;
    }
    ga_clear();
    ga_display(true);
    // Runs on from row to row without a reset, so rows must be packed at width * 2 bytes. Bytes
    // 0x12, 0x34 form the word 0x1234 before conversion.
    const uint8_t* at = pixels;
    for (int16_t y = 0; y < height; ++y) {
        for (int16_t x = 0; x < width; ++x, at += 2)
            ga_put_pixel(uint16_t(x), uint16_t(y), cg_to_board_value(uint16_t(at[0] << 8 | at[1])));
    }
    key_wait_begin();
    while (!key_waiting()) {
    }
    // The result is dropped: which key ended the wait makes no difference.
    key_read();
    return 0;
}
