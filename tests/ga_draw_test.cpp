// The drawing operations: the command each one sends, and what the board
// then holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "front/export_display.h"
#include "ga/ga.h"
#include "sim/pcops.h"
#include "sim/simboard.h"
#include "tests/support/ga_testing.h"

namespace {

// Runs the drawing operations against a simulated board and checks them from two sides: the exact
// sequence of port accesses and the words left in video memory. A fixture test calls start, which
// installs a machine and sets the mode, then opens a TraceCapture so that the set-up stays out of
// the trace, then draws and compares. The driver's state is the global ga_state, so it is reset
// before each fixture test, and the base and machine are put back afterwards. The tests without
// the fixture do that housekeeping themselves. They cover commands written straight to the ports
// and the picture as it appears on the screen.
class GaDraw : public ::testing::Test {
  protected:
    void SetUp() override { ga_state = GaState{}; }
    // The base lives in the driver, not in the machine, so a test that passes another base to
    // start would otherwise leave it set for the next one.
    void TearDown() override {
        ga_set_base(0xD8);
        sim_remove();
    }
    // Sets up a fresh machine in a mode; the trace starts after it.
    SimBoard& start(uint16_t mode, bool large = false, uint8_t base = 0xD8) {
        SimConfig config;
        config.boards[0].large = large;
        config.boards[0].base = base;
        sim_install(config);
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in
        // a function that returns a reference.
        EXPECT_EQ(ga_init(mode), 0);
        // The reference points into the installed machine, so take it again after each start and
        // do not use it after sim_remove.
        return sim_machine()->boards[0];
    }
    // Rows are vram_width words apart, whatever the visible width of the mode. There is no range
    // check, so x and y must lie inside the memory.
    uint16_t at(const SimBoard& b, int x, int y) { return b.vram[size_t(y) * b.vram_width + x]; }
};

TEST_F(GaDraw, PutPixelSendsOneFillCommand) {
    struct Case {
        uint16_t mode;
        uint16_t value;
        const char* mask;
        const char* op;
        const char* flags;
    };
    // Two commands are possible here: op 0c with flags 1000, or op 06 with flags 0000. The same
    // value can go either way: 0xFFFF takes 0c in mode 15 but 06 in mode 2, and 0xFFDF takes 06 in
    // mode 15 but 0c in mode 4.
    const Case cases[] = {
        {15, 0xA464, "ffff", "0c", "1000"},
        {15, 0xFFFF, "ffff", "0c", "1000"},  // the bytes 7F FF: not the set operation
        {15, 0xFFDF, "ffff", "06", "0000"},
        {2, 0xFFFF, "00ff", "06", "0000"},
        {2, 0x00FF, "00ff", "0c", "1000"},
        {4, 0xFFDF, "000f", "0c", "1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        start(c.mode);
        TraceCapture trace;
        ga_put_pixel(300, 200, c.value);
        char value[8];
        std::snprintf(value, sizeof value, "%04x", c.value);
        // 300 is 012c and 200 is 00c8. The two size registers hold the size less one, so 0000 by
        // 0000 is a single pixel. The value goes out in full even where the mask is narrower; the
        // mask register alone limits what is stored.
        EXPECT_EQ(trace.lines(),
                  (std::vector<std::string>{
                      std::string("out16 03d8 ") + c.mask, "in8 1dd8 10",
                      std::string("out16 09d8 ") + value, std::string("out8 14d8 ") + c.op,
                      "out16 0ada 012c", "out16 0bda 00c8", "out16 04da 0000", "out16 05da 0000",
                      std::string("out16 1eda ") + c.flags, "out16 1fda 6fe8"}));
    }
}

// The picture's words in file order, each converted to the board's value,
// row by row from the top left.
TEST_F(GaDraw, ShowOnBoardDrawsEveryPixelConverted) {
    // Only the machine is installed, without ga_init, so show_on_board has to set the mode itself.
    SimConfig config;
    sim_install(config);
    const uint8_t pixels[16] = {0x7F, 0xFF, 0x00, 0x1F, 0x03, 0xE0, 0x7C, 0x00,
                                0x80, 0x00, 0x12, 0x34, 0x00, 0x00, 0xFF, 0xFF};
    // The bytes are read high byte first. 0x1234 has red 20, green 17 and blue 4, which gives 20
    // << 11 | 17 << 6 | 0x20 | 4 = 0xA464. The last word, 0xFFFF, gives the same as 0x7FFF because
    // bit 15 does not count.
    const uint16_t want[8] = {0xFFFF, 0xF820, 0x07E0, 0x003F, 0x0020, 0xA464, 0x0020, 0xFFFF};
    // The key wait reads standard input: at its end, the wait is over at once.
    const int result = [&] {
        const ScopedStdin null_in("/dev/null");
        return show_on_board(pixels, 4, 2);
    }();
    EXPECT_EQ(result, 0);
    const SimBoard& b = sim_machine()->boards[0];
    for (int i = 0; i < 8; ++i) EXPECT_EQ(at(b, i % 4, i / 4), want[i]) << "pixel " << i;
    EXPECT_EQ(at(b, 4, 0), 0);  // nothing beside the picture
}

TEST_F(GaDraw, PixelsLandUnderTheMaskAndReadBack) {
    struct Case {
        uint16_t mode;
        uint16_t value;
        uint16_t stored;  // what the board holds afterwards
        uint16_t read;    // what ga_get_pixel returns
    };
    // Outside mode 15 only the bits under the mode's mask survive: 0x1234 keeps 0x34 in mode 2,
    // 0xA7 keeps 7 in mode 4, and 3 keeps 1 in mode 8.
    const Case cases[] = {
        {15, 0xA464, 0xA464, 0xA464}, {15, 0x0020, 0x0020, 0x0020},
        {15, 0xFFDF, 0xFFFF, 0xFFFF},  // set operation: all bits under the mask
        {2, 0x1234, 0x0034, 0x0034},  {4, 0x00A7, 0x0007, 0x0007},
        {8, 0x0003, 0x0001, 0x0001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        SimBoard& b = start(c.mode);
        // The neighbours are compared with 0 below, so the memory needs known contents first.
        ga_clear();
        ga_put_pixel(7, 5, c.value);
        EXPECT_EQ(at(b, 7, 5), c.stored);
        EXPECT_EQ(at(b, 6, 5), 0);
        EXPECT_EQ(at(b, 8, 5), 0);
        EXPECT_EQ(ga_get_pixel(7, 5), c.read);
        EXPECT_EQ(ga_get_pixel(6, 5), 0);
    }
}

TEST_F(GaDraw, GetPixelReadsFourWordsOrEightInDirectColour) {
    for (uint16_t mode : {15, 2}) {
        SCOPED_TRACE(mode);
        start(mode);
        TraceCapture trace;
        ga_get_pixel(0x123, 0x45);
        std::vector<std::string> want = {"in8 1dd8 10",     "out8 14d8 0c",    "out16 08da 0123",
                                         "out16 09da 0045", "out16 04da 0006", "out16 05da 0000",
                                         "out16 1eda 1000", "out16 1fda 20e8"};
        // The command is the same in both modes; only the number of words taken from the data port
        // differs. Nothing has been drawn, so each word reads 0.
        for (int i = 0; i < (mode == 15 ? 8 : 4); ++i) want.push_back("in16 1cda 0000");
        EXPECT_EQ(trace.lines(), want);
    }
}

TEST_F(GaDraw, ClearFillsTheDrawingAreaWithColour0) {
    struct Case {
        uint16_t mode;
        bool large;
        const char* width;
        const char* height;
        const char* mask_after;  // nullptr: no mask write after the fill
    };
    const Case cases[] = {
        {15, false, "03ff", "02ff", nullptr},  // 640 x 480 clears 1024 x 768
        {1, false, "03ff", "02ff", "out16 03d8 00ff"},
        {20, true, "04ff", "03ff", "out16 03d8 00ff"},
        {16, true, "04ff", "03bf", "out16 03d8 00ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SimBoard& b = start(c.mode, c.large);
        // A pattern that is not 0, so that a 0 found later can only come from the clear.
        std::fill(b.vram.begin(), b.vram.end(), 0x5555);
        TraceCapture trace;
        ga_clear();
        std::vector<std::string> want = {"in8 1dd8 " + std::string(c.large ? "13" : "10"),
                                         "out16 15d8 4000",
                                         "in8 1dd8 " + std::string(c.large ? "13" : "10"),
                                         "out16 03d8 ffff",
                                         "out8 14d8 0c",
                                         "out16 09d8 0000",
                                         "out16 0ada 0000",
                                         "out16 0bda 0000",
                                         std::string("out16 04da ") + c.width,
                                         std::string("out16 05da ") + c.height,
                                         "out16 1eda 1000",
                                         "out16 1fda 6fe8",
                                         "in8 1dd8 " + std::string(c.large ? "13" : "10"),
                                         "out16 15d8 4001"};
        // The fill runs with mask ffff. Modes with a narrower mask must get it back, or later
        // drawing would touch bits outside it; mode 15 uses ffff anyway.
        if (c.mask_after) want.push_back(c.mask_after);
        EXPECT_EQ(trace.lines(), want);
        // The registers hold the last column and row, so 03ff by 02ff means 1024 by 768.
        unsigned w = std::stoul(c.width, nullptr, 16) + 1,
                 h = std::stoul(c.height, nullptr, 16) + 1;
        EXPECT_EQ(at(b, int(w) - 1, int(h) - 1), 0);
        EXPECT_EQ(at(b, 0, 0), 0);
        // The first row below the area must keep the pattern. Where the area reaches the bottom of
        // the memory there is no such row, and the index would run past the end.
        if (h < unsigned(b.vram_height)) {
            EXPECT_EQ(at(b, 0, int(h)), 0x5555);
        }
    }
}

TEST_F(GaDraw, CursorOperationsOnBothKindsOfBoard) {
    struct Case {
        const char* what;
        bool large;
        int op;  // 0 move, 1 on, 2 off
        int16_t x, y;
        std::vector<std::string> trace;
    };
    // The small board takes no negative position: x = -5 is sent as position 0 with 5 in index 24,
    // and y = -3 as 0 with 3 in index 25. The large board adds 32 instead: 1000 becomes 0x0408,
    // sent as 08 then 04, and -40 becomes -8, sent as f8 then ff.
    const Case cases[] = {
        {"small, negative x",
         false,
         0,
         -5,
         7,
         {"out8 1ed8 24", "out8 1fd8 05", "out8 1ed8 25", "out8 1fd9 00", "out8 1ed8 20",
          "out16 1fd8 0000", "out8 1ed8 22", "out16 1fd8 0007", "out8 1ed8 26", "out16 1fd8 ffff",
          "out8 1ed8 2e", "out16 1fd8 0000", "out8 1ed8 39", "out8 1fd9 01"}},
        {"small, negative y",
         false,
         0,
         300,
         -3,
         {"out8 1ed8 24", "out8 1fd8 00", "out8 1ed8 25", "out8 1fd9 03", "out8 1ed8 20",
          "out16 1fd8 012c", "out8 1ed8 22", "out16 1fd8 0000", "out8 1ed8 26", "out16 1fd8 ffff",
          "out8 1ed8 2e", "out16 1fd8 0000", "out8 1ed8 39", "out8 1fd9 01"}},
        {"small, on", false, 1, 0, 0, {"out8 1ed8 39", "out8 1fd9 01"}},
        {"small, off", false, 2, 0, 0, {"in8 1dd8 10", "out8 1ed8 39", "out8 1fd9 00"}},
        {"large, move",
         true,
         0,
         1000,
         -40,
         {"in8 1dd8 13", "out8 18d9 03", "out8 18d8 08", "out8 1ad8 04", "out8 1bd8 f8",
          "out8 19d8 ff", "out8 18d9 00"}},
        {"large, off",
         true,
         2,
         0,
         0,
         {"in8 1dd8 13", "out8 18d9 03", "out8 18d8 20", "out8 1ad8 05", "out8 1bd8 20",
          "out8 19d8 04", "out8 18d9 00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimBoard& b = start(15, c.large);
        TraceCapture trace;
        if (c.op == 0) ga_cursor_move(c.x, c.y);
        if (c.op == 1) ga_cursor_on();
        if (c.op == 2) ga_cursor_off();
        std::vector<std::string> want = c.trace;
        // A move on the small board starts with this read, left out of the lists above; the lists
        // for on and off are complete.
        if (c.op == 0 && !c.large) want.insert(want.begin(), "in8 1dd8 10");
        EXPECT_EQ(trace.lines(), want);
        if (c.large) {
            // Off on the large board is a move to 0x520, 0x420, which is 1280 + 32 and 1024 + 32,
            // just past the largest picture.
            EXPECT_EQ(b.dac_cursor_x, c.op == 2 ? 0x520 : uint16_t(c.x + 32));
            EXPECT_EQ(b.dac_cursor_y, c.op == 2 ? 0x420 : uint16_t(c.y + 32));
            EXPECT_EQ(b.dac_group, 0);
        } else {
            // A move also leaves the cursor switched on, so only off expects 0.
            EXPECT_EQ(b.indexed[0x39], c.op == 2 ? 0 : 1);
        }
    }
}

}  // namespace

namespace {

// Commands no driver operation sends, straight to the ports: the board keeps
// to its memory and its FIFO.
TEST(GaBoardLimits, OversizedCommandsStayInsideTheBoard) {
    sim_install(SimConfig{});
    SimBoard& b = sim_machine()->boards[0];
    b.direct_colour = true;
    std::fill(b.vram.begin(), b.vram.end(), 0x1111);
    // Sets both the fill position (0ADA, 0BDA) and the read position (08DA, 09DA), so it serves
    // either command. The command register comes last because writing it starts the operation. w1
    // and h1 are the size less one.
    auto command = [](uint16_t x, uint16_t y, uint16_t w1, uint16_t h1, uint16_t cmd) {
        pc_out16(0x0ADA, x);
        pc_out16(0x0BDA, y);
        pc_out16(0x08DA, x);
        pc_out16(0x09DA, y);
        pc_out16(0x04DA, w1);
        pc_out16(0x05DA, h1);
        pc_out16(0x1FDA, cmd);
    };
    pc_out16(0x03D8, 0xFFFF);
    pc_out16(0x09D8, 0x2222);
    pc_out8(0x14D8, 0x0C);
    command(1020, 766, 0xFFFF, 0xFFFF, 0x6FE8);  // runs off the right and bottom edges
    EXPECT_EQ(b.vram[766 * 1024 + 1023], 0x2222);
    // Had the fill wrapped at the right edge, it would have gone on into the start of the next row
    // and reached this pixel.
    EXPECT_EQ(b.vram[767 * 1024 + 1019], 0x1111);
    EXPECT_EQ(b.vram[765 * 1024 + 1023], 0x1111);
    command(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x6FE8);  // wholly outside
    command(1020, 0, 0xFFFF, 0xFFFF, 0x20E8);
    // The request is for 65536 by 65536 pixels, but the FIFO stops at 64 words.
    EXPECT_EQ(b.readback.size(), 64u);
    // Row 0 from x = 1020: four pixels inside, then 0 past the right edge.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pc_in16(0x1CDA), 0x1111) << i;
    EXPECT_EQ(pc_in16(0x1CDA), 0x0000);
    // Five words are already read; these 59 empty the FIFO, so the next read is the 65th.
    for (int i = 5; i < 64; ++i) pc_in16(0x1CDA);
    EXPECT_EQ(pc_in16(0x1CDA), 0x0000);  // past the FIFO
    // Outside the memory the read-back gives 0.
    command(1023, 0, 1, 0, 0x20E8);
    EXPECT_EQ(pc_in16(0x1CDA), 0x1111);
    EXPECT_EQ(pc_in16(0x1CDA), 0x0000);
    sim_remove();
}

}  // namespace

namespace {

struct Px {
    int r, g, b;
    bool operator==(const Px&) const = default;
};

// Renders the whole picture anew at each call, so it shows the board's state at that moment. x and
// y must lie inside the visible size of the mode.
Px visible_at(int x, int y) {
    int w, h;
    std::vector<uint8_t> rgb;
    sim_visible_rgb(*sim_machine(), w, h, rgb);
    const uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
    return {p[0], p[1], p[2]};
}

TEST(GaScreen, VisiblePictureFollowsTheModeAndTheDisplaySwitch) {
    struct Case {
        uint16_t mode;
        uint16_t value;
        Px shown;
    };
    // In mode 15 each field is widened to 8 bits by repeating its top bits: 0x8410 has red 16,
    // giving 128 + 4 = 132, and green 32, giving 128 + 2 = 130. The other modes look the value up
    // as a colour number after masking, so 0x0031 in mode 4 shows colour 1.
    const Case cases[] = {
        {15, 0xF800, {255, 0, 0}},       {15, 0x07E0, {0, 255, 0}}, {15, 0x001F, {0, 0, 255}},
        {15, 0x8410, {132, 130, 132}},   {2, 0x0004, {0, 0, 255}},  {2, 0x00FF, {255, 255, 255}},
        {2, 0x000F, {0xC4, 0xC4, 0xC4}}, {4, 0x0031, {255, 0, 0}},  {6, 0x0002, {255, 255, 0}},
        {8, 0x0001, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " value " << c.value);
        // Each case starts from fresh driver state and a new machine, so no mode or display switch
        // carries over from the one before.
        ga_state = GaState{};
        sim_install(SimConfig{});
        ASSERT_EQ(ga_init(c.mode), 0);
        ga_clear();
        ga_put_pixel(10, 20, c.value);
        EXPECT_EQ(visible_at(10, 20), (Px{0, 0, 0}));  // display still off
        ga_display(true);
        EXPECT_EQ(visible_at(10, 20), c.shown);
        EXPECT_EQ(visible_at(11, 20), (Px{0, 0, 0}));
        ga_display(false);
        EXPECT_EQ(visible_at(10, 20), (Px{0, 0, 0}));
    }
    ga_set_base(0xD8);
    sim_remove();
}

}  // namespace
