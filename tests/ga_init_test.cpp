// ga_init, ga_wait_ready and ga_load_cursor against the port traces they
// must produce. The expected traces are written here step by step from the
// board's documented start-up sequence, with the simulated machine's answers
// (status 0x10 small / 0x13 large, window registers reading 0, the BIOS
// driver keeping AH) filled in.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "ga/ga.h"
#include "sim/simboard.h"
#include "tests/support/ga_testing.h"

namespace {

// Sixteen characters holding a single '.', stored from that dot on. scan() indexes them modulo 16,
// so the terminating NUL is not part of the cycle, and a text without a dot would keep its search
// loop running for ever.
constexpr char kId[] = ".O DATA DEVICE I";

// The register number forms the high byte and the base plus sub-port the low byte: port(0x0E, 1,
// 0xD8) = 0x0E00 + 0xD8 + 1 = 0x0ED9.
unsigned port(unsigned r, unsigned s, unsigned base) {
    return r * 256 + base + s;
}

std::string hex(const char* fmt, unsigned a, unsigned b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Builds the expected trace as text, one line per operation. The tests compare whole vectors of
// strings, so order, spacing, lower-case hex and digit widths must match the real trace exactly.
struct Expect {
    std::vector<std::string> l;
    void in8(unsigned p, unsigned v) { l.push_back(hex("in8 %04x %02x", p, v)); }
    void out8(unsigned p, unsigned v) { l.push_back(hex("out8 %04x %02x", p, v)); }
    void in16(unsigned p, unsigned v) { l.push_back(hex("in16 %04x %04x", p, v)); }
    void out16(unsigned p, unsigned v) { l.push_back(hex("out16 %04x %04x", p, v)); }
    // ax holds the function in its high byte and the argument in its low byte; ax_out and dx_out
    // are the answers the simulated driver is expected to give.
    void bios(unsigned n, unsigned ax, unsigned ax_out, unsigned dx_out) {
        char buf[80];
        std::snprintf(buf, sizeof buf, "int %02x ax=%04x -> ax=%04x dx=%04x", n, ax, ax_out,
                      dx_out);
        l.push_back(buf);
    }
    void poke(unsigned seg, unsigned off, unsigned v) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "poke16 %04x:%04x %04x", seg, off, v);
        l.push_back(buf);
    }
};

// phase is the index in kId of the first character the board gives when it is read; base is the
// low byte of its ports. large decides the status value, the highest BIOS mode accepted and the
// cursor path.
struct Board {
    unsigned base;
    unsigned phase;
    bool large;
};

// What the machine under test looks like, for writing the expected trace.
struct Machine {
    std::vector<Board> boards;
    unsigned bios_mode = 2;
};

SimConfig config_of(const Machine& s) {
    SimConfig c;
    // A default SimConfig already holds one board, which would otherwise answer next to the ones
    // listed in the test.
    c.boards.clear();
    for (const Board& b : s.boards)
        c.boards.push_back({uint8_t(b.base), b.large, uint8_t(b.phase)});
    c.bios_mode = uint8_t(s.bios_mode);
    return c;
}

unsigned status(const Board& b) {
    return b.large ? 0x13 : 0x10;
}

// Step 3: each base is read for the '.' (at most 16 times), then 15 more times.
void scan(Expect& e, const Machine& s) {
    // Eight bases are tried in ascending order, whatever the order of s.boards, so a machine
    // listed as 0xE8, 0xD4 is still traced with 0xD4 first.
    for (unsigned base = 0xD0; base <= 0xEC; base += 4) {
        const Board* b = nullptr;
        for (const Board& c : s.boards)
            if (c.base == base) b = &c;
        // Register 0x1D, sub-port 1: base 0xD8 gives 0x1DD9.
        unsigned id = 0x1D01 + base;
        if (!b) {
            // With no board the port floats at 0xFF, so the search for the dot uses up its 16
            // reads and the 15 further reads are left out. Eight empty bases make the 128 reads
            // that MissingBiosDriverOrBoardFails counts.
            for (int i = 0; i < 16; ++i) e.in8(id, 0xFF);
            continue;
        }
        // The index runs past 15 and is reduced at each use. Phase 9 reads kId[9] to kId[15],
        // seven characters, then the dot at index 16 % 16 = 0, then 15 more: 23 reads. Phase 1 is
        // the longest search, with the dot on the 16th read.
        unsigned at = b->phase;
        while (kId[at % 16] != '.') e.in8(id, uint8_t(kId[at++ % 16]));
        e.in8(id, '.');
        ++at;
        for (int i = 0; i < 15; ++i) e.in8(id, uint8_t(kId[at++ % 16]));
    }
}

struct ModeRow {
    unsigned width, height, format;
};
// The index is not checked, so mode must be 0 to 23. Row 15, for example, is 640 x 480 in format
// 4. Row 0 is all zeros, which gives expected_init() format 0 for mode 0.
ModeRow mode_row(unsigned mode) {
    static const ModeRow rows[24] = {
        {0, 0, 0},       {1024, 768, 0},  {640, 480, 0},   {1024, 768, 1},  {640, 480, 1},
        {1024, 768, 2},  {640, 480, 2},   {1024, 768, 3},  {640, 480, 3},   {800, 600, 0},
        {800, 600, 1},   {800, 600, 2},   {800, 600, 3},   {1024, 768, 4},  {800, 600, 4},
        {640, 480, 4},   {1280, 960, 0},  {1280, 960, 1},  {1280, 960, 2},  {1280, 960, 3},
        {1280, 1024, 0}, {1280, 1024, 1}, {1280, 1024, 2}, {1280, 1024, 3},
    };
    return rows[mode];
}

using Colour = std::array<unsigned, 3>;
// Each triple is in the order its bytes go to the palette data port. The position in the table is
// the pixel value, so pixel value 7 is white in the 4-bit format.
const std::vector<Colour> k16 = {
    {0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
    {0x80, 0x80, 0x80}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC4, 0xC4, 0xC4}};
const std::vector<Colour> k4 = {
    {0x00, 0x00, 0x00}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF}};
const std::vector<Colour> k2 = {{0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}};

// Palette index -> colour, as the ramps are meant to fill the palette.
Colour palette_index(unsigned f, unsigned i) {
    switch (f) {
        case 0:
            // ga_init writes only indexes 0-15 and 255 in this format. The black expected for
            // 16-254 is what a newly installed board holds, so this answer suits a fresh machine
            // only.
            return i == 255 ? Colour{0xFF, 0xFF, 0xFF} : i < 16 ? k16[i] : Colour{0, 0, 0};
        case 1:
            // From 16 on the high four bits choose the colour: 0x70 to 0x7F all give k16[7], the
            // same white as index 7.
            return i < 16 ? k16[i] : k16[i / 16];
        case 2:
            // The highest non-zero pair of bits chooses the colour, so 1, 4, 16 and 64 all give
            // k4[1], and 200 gives k4[200 / 64] = k4[3].
            return i < 4 ? k4[i] : i < 16 ? k4[i / 4] : i < 64 ? k4[i / 16] : k4[i / 64];
        default:
            return i == 0 ? k2[0] : k2[1];
    }
}

// Expects the palette index to be 0 on entry, which board_setup() arranges by writing 0 to
// register 0x18 first. The index moves on after every three data bytes, so consecutive entries
// need no further index write.
void palette_writes(Expect& e, unsigned f, unsigned base) {
    unsigned data = port(0x1A, 0, base);
    auto entry = [&](Colour c) {
        for (unsigned v : c) e.out8(data, v);
    };
    if (f == 0) {
        entry(k16[0]);
        e.out8(port(0x18, 0, base), 0xFF);
        entry({0xFF, 0xFF, 0xFF});
        // Entry 255 has just been written, so the index must go back to 1 for the remaining 15
        // colours; entry 0 is already done.
        e.out8(port(0x18, 0, base), 1);
        for (int i = 1; i < 16; ++i) entry(k16[i]);
        return;
    }
    // Indexes 0-255 in order, each written once, as the passes produce them.
    for (unsigned i = 0; i < 256; ++i) entry(palette_index(f, i));
}

// Step 9 for one board, its 16/0 and 16/1 reading 0 before the first set-up.
void board_setup(Expect& e, unsigned mode, unsigned base, const Board& b, unsigned bios, unsigned f,
                 unsigned m) {
    // Mode 0 skips the palette index, the format call and the palette, but still sets up the
    // window and the masks below.
    if (mode != 0) {
        // Modes 13 to 15 are exactly the rows with format 4, which load no palette and so need no
        // index reset.
        if (mode < 13 || mode > 15) e.out8(port(0x18, 0, base), 0);
        unsigned al = f == 4 ? 1 : 0;
        // Function 0x0A gets 1 for format 4 and 0 for the palette formats. The driver hands AX
        // back unchanged here.
        e.bios(bios, 0x0A00 | al, 0x0A00 | al, 0);
        if (f != 4) palette_writes(e, f, base);
    }
    // Each window byte is read before it is written. The zeros hold only for a machine that has
    // not been set up yet, so a trace comparison needs a fresh sim_install(). The bytes written
    // form the word 0x10E1 that cursor_load() reads back.
    e.in8(port(0x16, 0, base), 0x00);
    e.out8(port(0x16, 0, base), 0xE1);
    e.in8(port(0x16, 1, base), 0x00);
    e.out8(port(0x16, 1, base), 0x10);
    e.in8(port(0x1D, 0, base), status(b));
    e.out16(port(0x05, 0, base), 0xFFFF);
    // Format 4 writes only register 0x03, with all bits open. The other formats put the same mask
    // in 0x1B as well. Mode 0 also takes the second branch, with format 0 and mask 0xFFFF.
    if (f == 4) {
        e.out16(port(0x03, 0, base), 0xFFFF);
    } else {
        e.out16(port(0x1B, 0, base), m);
        e.out16(port(0x03, 0, base), m);
    }
    e.out8(port(0x0E, 0, base), 1);
}

// cursor_load() uses the tables before they are defined. A const array must be initialised where
// it is defined, so extern is needed to make these plain declarations.
extern const unsigned kMaskRows[32];
extern const unsigned kShapeRows[32];

// The large board takes the pattern byte by byte through its registers, the small one as words
// poked into a memory window. f selects the small board's layout, and m is the mask to put back at
// the end.
void cursor_load(Expect& e, unsigned f, unsigned m, unsigned base, const Board& b) {
    unsigned k = status(b);
    e.in8(port(0x1D, 0, base), k);  // ga_wait_ready
    // The second read tells the kind of board; it is a separate access from the ready check,
    // although both return the same value.
    e.in8(port(0x1D, 0, base), k);
    if (b.large) {
        e.out8(port(0x18, 1, base), 1);
        // Index 1 is set once, so the six bytes fill cursor colours 1 (black) and 2 (white).
        e.out8(port(0x18, 0, base), 1);
        for (unsigned v : {0, 0, 0, 0xFF, 0xFF, 0xFF}) e.out8(port(0x1A, 0, base), v);
        e.out8(port(0x18, 1, base), 0);
        e.out8(port(0x18, 0, base), 0);
        e.out8(port(0x18, 1, base), 2);
        // Shape rows go first, four bytes each from the top byte down, filling bytes 0-127 of the
        // cursor RAM. The mask rows follow without a new index and land at 128-255.
        for (unsigned r = 0; r < 32; ++r)
            for (int i = 3; i >= 0; --i)
                e.out8(port(0x19, 0, base), (kShapeRows[r] >> (8 * i)) & 0xFF);
        for (unsigned r = 0; r < 32; ++r)
            for (int i = 3; i >= 0; --i)
                e.out8(port(0x19, 0, base), (kMaskRows[r] >> (8 * i)) & 0xFF);
        e.out8(port(0x18, 1, base), 0);
        return;
    }
    // Formats 1 to 3 run with masks of 0x0F or less, so the mask is opened to a full byte for the
    // copy. The last write of this function puts m back.
    e.out16(port(0x03, 0, base), f == 4 ? 0xFFFF : 0x00FF);
    unsigned q = 0x10E1;  // 16/0 = 0xE1, 16/1 = 0x10 after the set-up
    e.in16(port(0x16, 0, base), q);
    // Bit 12 switches a window on. It is cleared in register 0x16 before the full word 0x10E1 goes
    // to 0x17, so the video window and the cursor window are not on together; the way back keeps
    // the same order.
    e.out16(port(0x16, 0, base), q & 0x0FFF);
    e.out16(port(0x17, 0, base), q);
    // d is the byte offset of the pattern and n - 1 goes to register 0x01: offset 0x400 with 0x3FF
    // in format 4, offset 0 with 0x7FF otherwise.
    unsigned d = f == 4 ? 0x400 : 0, n = f == 4 ? 0x400 : 0x800;
    e.out16(port(0x01, 0, base), n - 1);
    // Blanks 256 x 4 = 1024 bytes, that is 64 rows of 16 bytes, with shape 0 and mask all ones.
    // The arrow then overwrites only the first 8 bytes of the first 32 rows.
    for (unsigned i = 0; i < 256; ++i) {
        e.poke(0xE000, d + 4 * i, 0x0000);
        e.poke(0xE000, d + 4 * i + 2, 0xFFFF);
    }
    // Bytes 0-1 and 2-3 of each row; the first byte of a pair lands at the lower address.
    auto pair = [](unsigned row, int first) {
        // For mask row 0x1FFFFFFF and first = 0, b0 is 0x1F and b1 is 0xFF, so the word is 0xFF1F
        // and a little-endian store puts 0x1F at the lower address.
        unsigned b0 = (row >> (24 - 8 * first)) & 0xFF, b1 = (row >> (16 - 8 * first)) & 0xFF;
        return b0 | b1 << 8;
    };
    // Mask words are poked before shape words although they lie at higher offsets (2 and 6, then 0
    // and 4). The trace comparison depends on this order.
    for (unsigned r = 0; r < 32; ++r) {
        e.poke(0xE000, d + 16 * r + 2, pair(kMaskRows[r], 0));
        e.poke(0xE000, d + 16 * r + 6, pair(kMaskRows[r], 2));
        e.poke(0xE000, d + 16 * r, pair(kShapeRows[r], 0));
        e.poke(0xE000, d + 16 * r + 4, pair(kShapeRows[r], 2));
    }
    e.in16(port(0x17, 0, base), q);
    e.out16(port(0x17, 0, base), q & 0x0FFF);
    e.out16(port(0x16, 0, base), q);
    e.out16(port(0x03, 0, base), m);
}

// One 32-bit word per row, top byte first in cursor memory. Wherever a shape bit is set the mask
// bit is clear; row 1, for example, has mask 0x0FFFFFFF and shape 0x40000000. Keep the two tables
// in step when changing a row.
const unsigned kMaskRows[32] = {
    0x1FFFFFFF, 0x0FFFFFFF, 0x07FFFFFF, 0x03FFFFFF, 0x01FFFFFF, 0x00FFFFFF, 0x007FFFFF, 0x003FFFFF,
    0x001FFFFF, 0x000FFFFF, 0x0007FFFF, 0x0003FFFF, 0x0001FFFF, 0x0000FFFF, 0x00007FFF, 0x00003FFF,
    0x00001FFF, 0x00000FFF, 0x000007FF, 0x000003FF, 0x0003FFFF, 0x0001FFFF, 0x0201FFFF, 0x0600FFFF,
    0x0F00FFFF, 0x1F007FFF, 0x3F807FFF, 0x7F803FFF, 0xFFC03FFF, 0xFFC03FFF, 0xFFE07FFF, 0xFFE1FFFF};
const unsigned kShapeRows[32] = {
    0x00000000, 0x40000000, 0x60000000, 0x70000000, 0x78000000, 0x7C000000, 0x7E000000, 0x7F000000,
    0x7F800000, 0x7FC00000, 0x7FE00000, 0x7FF00000, 0x7FF80000, 0x7FFC0000, 0x7FFE0000, 0x7FFF0000,
    0x7FFF8000, 0x7FFFC000, 0x7FFFE000, 0x7FF80000, 0x7FF80000, 0x78F80000, 0x70FC0000, 0x607C0000,
    0x407E0000, 0x003E0000, 0x003F0000, 0x001F0000, 0x001F8000, 0x000F0000, 0x000C0000, 0x00000000};

// Gives the AL for BIOS function 6, where c is the mode the driver reports now. A current mode
// that already suits the wanted height is kept; otherwise the height picks a fixed number. Mode 0
// must not come here: its height of 0 would be taken for 480 lines.
unsigned set_mode_al(unsigned mode, unsigned c) {
    // From 3 to 5 the wanted mode number is passed straight on: mode 15 with c = 5 gives AL 0x0F.
    if (c >= 3 && c <= 5) return mode;
    switch (mode_row(mode).height) {
        case 1024:
            return 0x11;
        case 960:
            return c == 0x0C ? 0x0C : 0x0D;
        case 768:
            return (c == 7 || c == 8 || c == 9) ? c : 1;
        case 600:
            return c == 6 ? 6 : 0x0A;
        default:
            return c == 2 ? 2 : 0x0B;
    }
}

// The whole of ga_init for a machine whose BIOS driver sits at vector 0x7D.
std::vector<std::string> expected_init(unsigned mode, const Machine& s) {
    Expect e;
    const unsigned bios = 0x7D;
    scan(e, s);
    // Collected in scan order, so found[0] is the lowest base and not the first board listed.
    std::vector<Board> found;
    for (unsigned base = 0xD0; base <= 0xEC; base += 4)
        for (const Board& b : s.boards)
            if (b.base == base) found.push_back(b);
    // Needs at least one board in s; the tests without a board write their expectations by hand.
    const Board& first = found[0];
    unsigned base = first.base;
    e.in8(port(0x1D, 0, base), status(first));  // ga_wait_ready
    e.in8(port(0x1D, 0, base), status(first));  // board kind
    unsigned limit = first.large ? 0x11 : 0x10;
    // The refusal comes after the two status reads and before the first BIOS call, so the trace
    // ends here.
    if (!first.large && mode >= 16) return e.l;
    unsigned c = s.bios_mode;
    e.bios(bios, 0x0700, 0x0700 | c, 0);
    // A current mode above the limit means neither a size query nor a mode set, yet the board
    // set-up below still happens.
    if (c <= limit) {
        if (mode == 0) {
            // 640 and 480 are the answer for BIOS mode 2, so a mode 0 case compared through this
            // function must leave bios_mode at its default.
            e.bios(bios, 0x0B00, 640, 480);
        } else if (!(c >= 14 && c <= 16)) {
            unsigned al = set_mode_al(mode, c);
            e.bios(bios, 0x0600 | al, 0x0600 | al, 0);
        }
    }
    // Mode 0 keeps the format and mask in force: at start format 0 with mask 0xFFFF.
    unsigned f = mode_row(mode).format;
    // The mask covers the bits of one pixel: 8, 4, 2 or 1 low bits for formats 0 to 3, and 16 for
    // format 4.
    unsigned m = mode == 0 ? 0xFFFF
                 : f == 4  ? 0xFFFF
                 : f == 0  ? 0xFF
                 : f == 1  ? 0x0F
                 : f == 2  ? 0x03
                           : 0x01;
    board_setup(e, mode, base, first, bios, f, m);
    if (found.size() >= 2) {
        const Board& second = found[1];
        board_setup(e, mode, second.base, second, bios, f, m);
        // The set-up has just written 0x10 here, so this read returns 0x10, and writing 0 switches
        // the second board's window off again. Only the first board gets the cursor and the final
        // writes.
        e.in8(port(0x16, 1, second.base), 0x10);
        e.out8(port(0x16, 1, second.base), 0x00);
    }
    cursor_load(e, f, m, base, first);
    e.in8(port(0x1D, 0, base), status(first));
    for (unsigned w : {0x0000, 0x1000, 0x27FF, 0x37FF, 0x4001}) e.out16(port(0x15, 0, base), w);
    return e.l;
}

// The blank in the prefix keeps "in8" and "in16" lines out; only BIOS calls are left.
std::vector<std::string> only_int_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind("int ", 0) == 0) out.push_back(l);
    return out;
}

class GaInit : public ::testing::Test {
  protected:
    void SetUp() override {
        // ga_state is global and mode 0 keeps the format and mask it finds there, so each test
        // starts from the default state. Tests that loop over machines call SetUp() again for the
        // same reason.
        ga_state = GaState{};
        ga_set_base(0xD8);
    }
    void TearDown() override { sim_remove(); }
};

TEST_F(GaInit, Mode15OnTheDefaultMachineFollowsTheStartUpSequence) {
    Machine s{{{0xD8, 0, false}}};
    sim_install(SimConfig{});
    TraceCapture trace;
    ASSERT_EQ(ga_init(15), 0);
    EXPECT_EQ(trace.lines(), expected_init(15, s));
    EXPECT_EQ(ga_state.format, 4);
    EXPECT_EQ(ga_state.mask, 0xFFFF);
    EXPECT_EQ(ga_state.last_column, 639);
    EXPECT_EQ(ga_state.last_line, 479);
    EXPECT_EQ(ga_state.window_segment, 0xE000);
    EXPECT_EQ(ga_ports[GA_0E_1], 0x0ED9);
}

TEST_F(GaInit, FullSequencesForOtherMachines) {
    struct Case {
        const char* what;
        unsigned mode;
        Machine machine;
    };
    const Case cases[] = {
        {"two boards, the second one set up and its window switched off",
         15,
         {{{0xE8, 9, false}, {0xD4, 3, false}}}},
        {"large board in a palette mode with the large-board cursor path",
         20,
         {{{0xEC, 15, true}}}},
        {"small board, 8-bit palette", 2, {{{0xD0, 1, false}}, 0x0B}},
        {"small board, 4-bit palette ramps", 4, {{{0xD8, 0, false}}}},
        {"small board, 2-bit palette ramps", 6, {{{0xD8, 0, false}}}},
        {"small board, 1-bit palette ramps", 12, {{{0xD8, 0, false}}, 6}},
        {"mode 0 keeps the BIOS mode and asks for its size", 0, {{{0xDC, 2, false}}}},
    };
    // The mode 0 case comes straight after a 1-bit one. Without the SetUp() in the loop it would
    // inherit format 3 and mask 0x01 instead of the starting values expected_init() assumes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        sim_install(config_of(c.machine));
        TraceCapture trace;
        ASSERT_EQ(ga_init(uint16_t(c.mode)), 0);
        EXPECT_EQ(trace.lines(), expected_init(c.mode, c.machine));
    }
}

TEST_F(GaInit, BiosModeSetChoosesItsNumberFromTheCurrentMode) {
    struct Case {
        unsigned current;
        std::vector<std::string> calls;
    };
    // Written out by hand and not taken from set_mode_al(), so they also check that helper's
    // rules: 2 is kept, 5 passes on 15 as 0x0F, 7 falls back to 0x0B, and 15 lies in the 14-16
    // range that sets no mode.
    const Case cases[] = {
        {2,
         {"int 7d ax=0700 -> ax=0702 dx=0000", "int 7d ax=0602 -> ax=0602 dx=0000",
          "int 7d ax=0a01 -> ax=0a01 dx=0000"}},
        {5,
         {"int 7d ax=0700 -> ax=0705 dx=0000", "int 7d ax=060f -> ax=060f dx=0000",
          "int 7d ax=0a01 -> ax=0a01 dx=0000"}},
        {7,
         {"int 7d ax=0700 -> ax=0707 dx=0000", "int 7d ax=060b -> ax=060b dx=0000",
          "int 7d ax=0a01 -> ax=0a01 dx=0000"}},
        {15, {"int 7d ax=0700 -> ax=070f dx=0000", "int 7d ax=0a01 -> ax=0a01 dx=0000"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        SimConfig config;
        config.bios_mode = uint8_t(c.current);
        sim_install(config);
        TraceCapture trace;
        ASSERT_EQ(ga_init(15), 0);
        EXPECT_EQ(only_int_lines(trace.lines()), c.calls);
    }
}

TEST_F(GaInit, CurrentModeAboveTheBoardsLimitKeepsTheExtentsAndSetsNoMode) {
    for (bool large : {false, true}) {
        SCOPED_TRACE(large ? "large" : "small");
        SetUp();
        SimConfig config;
        config.boards[0].large = large;
        // One above each limit: 0x10 + 1 for the small board, 0x11 + 1 for the large one.
        config.bios_mode = large ? 0x12 : 0x11;
        sim_install(config);
        TraceCapture trace;
        ASSERT_EQ(ga_init(15), 0);
        char get[40];
        std::snprintf(get, sizeof get, "int 7d ax=0700 -> ax=07%02x dx=0000", config.bios_mode);
        EXPECT_EQ(only_int_lines(trace.lines()),
                  (std::vector<std::string>{get, "int 7d ax=0a01 -> ax=0a01 dx=0000"}));
        // 1023 and 767 are the extents of a default GaState. Mode 15 would have made them 639 and
        // 479, so they show that the mode's size was not taken over, while its format 4 was.
        EXPECT_EQ(ga_state.last_column, 1023);
        EXPECT_EQ(ga_state.last_line, 767);
        EXPECT_EQ(ga_state.format, 4);
        EXPECT_EQ(sim_machine()->bios_mode, config.bios_mode);
    }
}

TEST_F(GaInit, SmallBoardRefusesTheLargeModesBeforeAnySetUp) {
    // The first, a middle and the last of the 1280-wide modes.
    for (unsigned mode : {16u, 19u, 23u}) {
        SCOPED_TRACE(mode);
        Machine s{{{0xD8, 0, false}}};
        sim_install(config_of(s));
        TraceCapture trace;
        EXPECT_EQ(ga_init(uint16_t(mode)), -1);
        EXPECT_EQ(trace.lines(), expected_init(mode, s));
    }
    // The same mode 16 must succeed on a large board, which shows that the refusal depends on the
    // board and not on the mode alone.
    Machine large{{{0xD8, 0, true}}};
    sim_install(config_of(large));
    EXPECT_EQ(ga_init(16), 0);
    EXPECT_EQ(ga_state.last_column, 1279);
    EXPECT_EQ(ga_state.last_line, 959);
}

TEST_F(GaInit, IdentificationTextMayStartAnywhereInItsCycle) {
    for (unsigned phase = 0; phase < 16; ++phase) {
        SCOPED_TRACE(phase);
        SetUp();
        Machine s{{{0xE4, phase, false}}};
        sim_install(config_of(s));
        TraceCapture trace;
        ASSERT_EQ(ga_init(15), 0);
        EXPECT_EQ(trace.lines(), expected_init(15, s));
        EXPECT_EQ(ga_state.board_count, 1);
        EXPECT_EQ(ga_state.boards[0], 0xE4);
    }
}

TEST_F(GaInit, ModesAbove23ActAsMode0) {
    // 24 is the first number past the table and 0xFFFF the largest a uint16_t holds.
    // expected_init() cannot serve here, since mode_row() has only 24 rows and the size answer is
    // now 0x320 x 0x258.
    for (unsigned mode : {0u, 24u, 0xFFFFu}) {
        SCOPED_TRACE(mode);
        SetUp();
        SimConfig config;
        config.bios_mode = 0x0A;  // 800 x 600
        sim_install(config);
        TraceCapture trace;
        ASSERT_EQ(ga_init(uint16_t(mode)), 0);
        EXPECT_EQ(only_int_lines(trace.lines()),
                  (std::vector<std::string>{"int 7d ax=0700 -> ax=070a dx=0000",
                                            "int 7d ax=0b00 -> ax=0320 dx=0258"}));
        EXPECT_EQ(ga_state.last_column, 799);
        EXPECT_EQ(ga_state.last_line, 599);
        EXPECT_EQ(ga_state.format, 0);  // kept from before
    }
}

TEST_F(GaInit, MissingBiosDriverOrBoardFails) {
    struct Case {
        const char* what;
        SimConfig config;
        size_t reads;  // all of them identification reads finding nothing
    };
    SimConfig no_bios;
    no_bios.bios = false;
    SimConfig no_board;
    no_board.boards.clear();
    SimConfig wrong_text;
    wrong_text.bios = false;
    wrong_text.decoys = {{0xFF, {'$', 'G', 'A', '-', '1', '0', '2', '3'}},
                         {0x7D, {'$', 'g', 'A', '-', '1', '0', '2', '4'}}};
    // No reads without a driver means that the signature search comes before the port scan. In the
    // near-miss case one text differs in its last digit and the other in the case of a letter.
    for (const auto& [what, config, reads] :
         {Case{"no BIOS", no_bios, 0}, Case{"no board", no_board, 128},
          Case{"near-miss signatures", wrong_text, 0}}) {
        SCOPED_TRACE(what);
        sim_install(config);
        TraceCapture trace;
        EXPECT_EQ(ga_init(15), -1);
        std::vector<std::string> lines = trace.lines();
        EXPECT_EQ(lines.size(), reads);
        for (const std::string& l : lines) {
            EXPECT_EQ(l.rfind("in8 1d", 0), 0u) << l;
            EXPECT_EQ(l.substr(l.size() - 3), " ff") << l;
        }
    }
    // With no machine installed at all, the call must fail without touching a port.
    sim_remove();
    TraceCapture trace;
    EXPECT_EQ(ga_init(15), -1);
    EXPECT_TRUE(trace.lines().empty());
}

TEST_F(GaInit, HighestVectorCarryingTheSignatureIsTheBiosDriver) {
    SimConfig config;
    // The '$' is not compared, so the handler at 0xF0 counts; 0xFE's differs in its last byte.
    config.decoys = {{0xFE, {'$', 'G', 'A', '-', '1', '0', '2', '5'}},
                     {0xF0, {'X', 'G', 'A', '-', '1', '0', '2', '4'}}};
    // The simulated driver at 0x7D is still present, so a search that started from the lowest
    // vector would find that one instead of 0xF0.
    sim_install(config);
    TraceCapture trace;
    ASSERT_EQ(ga_init(15), 0);
    EXPECT_EQ(ga_state.bios_int, 0xF0);
    std::vector<std::string> calls = only_int_lines(trace.lines());
    ASSERT_FALSE(calls.empty());
    // That handler just returns: AL stays 0, which reads as BIOS mode 0.
    EXPECT_EQ(calls[0], "int f0 ax=0700 -> ax=0700 dx=0000");
}

TEST_F(GaInit, PaletteRampsFillTheBoardsPalette) {
    // The four 640 x 480 palette modes, formats 0 to 3 in turn. The colours are read from the
    // board itself, so this checks where the writes land and not just their order.
    for (unsigned mode : {2u, 4u, 6u, 8u}) {
        SCOPED_TRACE(mode);
        SetUp();
        sim_install(SimConfig{});
        ASSERT_EQ(ga_init(uint16_t(mode)), 0);
        const SimBoard& b = sim_machine()->boards[0];
        unsigned f = mode_row(mode).format;
        for (unsigned i = 0; i < 256; ++i) {
            Colour c = palette_index(f, i);
            ASSERT_EQ((Colour{b.palette[i][0], b.palette[i][1], b.palette[i][2]}), c) << i;
        }
        unsigned m = f == 0 ? 0xFF : f == 1 ? 0x0F : f == 2 ? 0x03 : 0x01;
        EXPECT_EQ(ga_state.mask, m);
        EXPECT_EQ(b.read_mask, m);
        EXPECT_EQ(b.mask, m);
        EXPECT_FALSE(b.direct_colour);
    }
}

TEST_F(GaInit, CursorPatternReachesTheBoard) {
    // Small board in direct colour: 64 rows of 16 bytes from 0x400 in cursor
    // memory, the arrow's rows interleaved shape, mask, shape, mask.
    sim_install(SimConfig{});
    ASSERT_EQ(ga_init(15), 0);
    const SimBoard& small = sim_machine()->boards[0];
    for (unsigned r = 0; r < 64; ++r) {
        const uint8_t* row = &small.cursor_memory[0x400 + 16 * r];
        unsigned shape = r < 32 ? kShapeRows[r] : 0, mask = r < 32 ? kMaskRows[r] : 0xFFFFFFFF;
        // Row 1 (shape 0x40000000, mask 0x0FFFFFFF) must read 40 00 0F FF 00 00 FF FF. Rows 32 to
        // 63 have no arrow and must still hold the blank pattern.
        const uint8_t want[8] = {uint8_t(shape >> 24), uint8_t(shape >> 16), uint8_t(mask >> 24),
                                 uint8_t(mask >> 16),  uint8_t(shape >> 8),  uint8_t(shape),
                                 uint8_t(mask >> 8),   uint8_t(mask)};
        for (int i = 0; i < 8; ++i) ASSERT_EQ(row[i], want[i]) << "row " << r << " byte " << i;
        const uint8_t rest[8] = {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF};
        for (int i = 0; i < 8; ++i) ASSERT_EQ(row[8 + i], rest[i]) << "row " << r;
    }
    // The video window is on again afterwards, the cursor window off.
    EXPECT_EQ(small.video_window[1] & 0x10, 0x10);
    EXPECT_EQ(small.cursor_window[1] & 0x10, 0);

    SetUp();
    SimConfig large;
    large.boards[0].large = true;
    sim_install(large);
    ASSERT_EQ(ga_init(15), 0);
    const SimBoard& b = sim_machine()->boards[0];
    for (unsigned r = 0; r < 32; ++r) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(b.cursor_ram[r * 4 + i], (kShapeRows[r] >> (24 - 8 * i)) & 0xFF);
            ASSERT_EQ(b.cursor_ram[128 + r * 4 + i], (kMaskRows[r] >> (24 - 8 * i)) & 0xFF);
        }
    }
    // Loading started at index 1, so the second triple belongs to colour 2.
    EXPECT_EQ(b.cursor_colours[2], (std::array<uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

TEST_F(GaInit, WaitReadyGivesUpAfter65535ReadsAndResetsTheEngine) {
    SimConfig config;
    config.boards[0].busy = true;
    sim_install(config);
    TraceCapture trace;
    ga_wait_ready();
    std::vector<std::string> lines = trace.lines();
    // 65535 status reads plus the one reset write. The assertion also guards the indexing below.
    ASSERT_EQ(lines.size(), 65536u);
    for (size_t i = 0; i < 65535; ++i) ASSERT_EQ(lines[i], "in8 1dd8 00") << i;
    EXPECT_EQ(lines.back(), "out8 0dd9 02");
    EXPECT_EQ(sim_machine()->boards[0].engine_reset, 2);

    sim_install(SimConfig{});
    TraceCapture ready;
    ga_wait_ready();
    // A board that is ready at once costs exactly one read and no reset.
    EXPECT_EQ(ready.lines(), std::vector<std::string>{"in8 1dd8 10"});
}

TEST_F(GaInit, RepeatedInitRebuildsTheBoardList) {
    Machine two{{{0xD0, 0, false}, {0xE0, 0, false}}};
    sim_install(config_of(two));
    ASSERT_EQ(ga_init(15), 0);
    EXPECT_EQ(ga_state.board_count, 2);
    // No SetUp() here on purpose: ga_state still lists two boards, and an init that only appended
    // would end with three and keep 0xD0 in front.
    sim_install(SimConfig{});
    ASSERT_EQ(ga_init(15), 0);
    EXPECT_EQ(ga_state.board_count, 1);
    EXPECT_EQ(ga_state.boards[0], 0xD8);
}

}  // namespace
