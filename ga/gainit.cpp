/*
 * Brings the board up: finds the BIOS driver's interrupt vector and the boards, sets the screen
 * mode through the BIOS, then programs palette, memory window, masks and cursor through ports.
 * Port accesses go to the board ga_set_base chose last, so ga_init switches to the second board
 * and back. What it learns is left in ga_state, which ga_load_cursor and the drawing functions
 * read.
 */
#include <cstring>
#include <string_view>

#include "ga/ga.h"
#include "sim/pcops.h"

GaState ga_state;

namespace {

struct GaMode {
    uint16_t width;
    uint16_t height;
};

// Driver modes 1-23 (index 0 unused).
constexpr std::array<GaMode, 24> kModes = {{
    {0, 0},      {1024, 768}, {640, 480},   {1024, 768},  {640, 480},   {1024, 768},
    {640, 480},  {1024, 768}, {640, 480},   {800, 600},   {800, 600},   {800, 600},
    {800, 600},  {1024, 768}, {800, 600},   {640, 480},   {1280, 960},  {1280, 960},
    {1280, 960}, {1280, 960}, {1280, 1024}, {1280, 1024}, {1280, 1024}, {1280, 1024},
}};

// In the palette formats step is the bits per pixel, passes * step is 8 and ramp_count is 2^step -
// 1, the colours besides entry 0. For formats 1-3 load_palette relies on this to fill exactly 256
// entries.
struct PixelFormat {
    int ramp_count;
    int passes;
    int step;
    uint16_t mask;
};

constexpr std::array<PixelFormat, 5> kFormats = {{
    {255, 1, 8, 0x00FF},
    {15, 2, 4, 0x000F},
    {3, 4, 2, 0x0003},
    {1, 8, 1, 0x0001},
    {0, 1, 16, 0xFFFF},
}};

using Rgb = std::array<uint8_t, 3>;
// Index bits 0, 1 and 2 switch on red, green and blue: 5 is red plus blue. Entries 9-14 repeat 1-6
// at half strength; 8 and 15 are greys.
constexpr Rgb kColours16[16] = {
    {0x00, 0x00, 0x00}, {0xFF, 0x00, 0x00}, {0x00, 0xFF, 0x00}, {0xFF, 0xFF, 0x00},
    {0x00, 0x00, 0xFF}, {0xFF, 0x00, 0xFF}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF},
    {0x80, 0x80, 0x80}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
    {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xC4, 0xC4, 0xC4},
};
constexpr Rgb kColours4[4] = {
    {0x00, 0x00, 0x00}, {0x00, 0xFF, 0xFF}, {0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0xFF}};
constexpr Rgb kColours2[2] = {{0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}};

// Bit 31 is the leftmost pixel. A bit set in kCursorShapeRows is clear here, and the clear area
// reaches beyond the shape, which gives the arrow its border.
constexpr std::array<uint32_t, 32> kCursorMaskRows = {
    0x1FFFFFFF, 0x0FFFFFFF, 0x07FFFFFF, 0x03FFFFFF, 0x01FFFFFF, 0x00FFFFFF, 0x007FFFFF, 0x003FFFFF,
    0x001FFFFF, 0x000FFFFF, 0x0007FFFF, 0x0003FFFF, 0x0001FFFF, 0x0000FFFF, 0x00007FFF, 0x00003FFF,
    0x00001FFF, 0x00000FFF, 0x000007FF, 0x000003FF, 0x0003FFFF, 0x0001FFFF, 0x0201FFFF, 0x0600FFFF,
    0x0F00FFFF, 0x1F007FFF, 0x3F807FFF, 0x7F803FFF, 0xFFC03FFF, 0xFFC03FFF, 0xFFE07FFF, 0xFFE1FFFF,
};
constexpr std::array<uint32_t, 32> kCursorShapeRows = {
    0x00000000, 0x40000000, 0x60000000, 0x70000000, 0x78000000, 0x7C000000, 0x7E000000, 0x7F000000,
    0x7F800000, 0x7FC00000, 0x7FE00000, 0x7FF00000, 0x7FF80000, 0x7FFC0000, 0x7FFE0000, 0x7FFF0000,
    0x7FFF8000, 0x7FFFC000, 0x7FFFE000, 0x7FF80000, 0x7FF80000, 0x78F80000, 0x70FC0000, 0x607C0000,
    0x407E0000, 0x003E0000, 0x003F0000, 0x001F0000, 0x001F8000, 0x000F0000, 0x000C0000, 0x00000000,
};

constexpr std::array<uint8_t, 128> rows_to_bytes(const std::array<uint32_t, 32>& rows) {
    std::array<uint8_t, 128> b{};
    for (size_t i = 0; i < rows.size(); ++i)
        for (size_t k = 0; k < 4; ++k) b[i * 4 + k] = uint8_t(rows[i] >> (24 - 8 * k));
    return b;
}

constexpr uint8_t kLargeLimit = 0x11;
constexpr uint8_t kSmallLimit = 0x10;

bool is_large_board() {
    return (pc_in8(ga_ports[GA_1D]) & 3) == 3;
}

// The BIOS driver is the first handler, from vector 255 down, that carries
// "GA-1024" 4 bytes in (its "$GA-1024" starts at byte 3; the "$" is not compared).
bool find_bios() {
    for (int n = 255; n >= 1; --n) {
        uint8_t code[11];
        pc_read_far(pc_int_vector(uint8_t(n)), code);
        if (std::memcmp(code + 4, "GA-1024", 7) == 0) {
            ga_state.bios_int = uint8_t(n);
            return true;
        }
    }
    return false;
}

bool board_answers(uint8_t base) {
    const uint16_t id = uint16_t(0x1D01 + base);
    // The text is 16 characters long and reading may start anywhere in it, so 16 reads must meet
    // the '.' if a board is there.
    int reads = 0;
    while (reads < 16 && pc_in8(id) != '.') ++reads;
    if (reads == 16) return false;
    bool match = true;
    for (char c : std::string_view("O DATA DEVICE I"))
        if (pc_in8(id) != uint8_t(c)) match = false;
    return match;
}

// The 8 bases 0xD0 to 0xEC can just fill boards, lowest first, so boards[0] is the one ga_init
// makes current.
void find_boards() {
    ga_state.board_count = 0;
    for (unsigned base = 0xD0; base <= 0xEC; base += 4)
        if (board_answers(uint8_t(base))) ga_state.boards[ga_state.board_count++] = uint8_t(base);
}

// Keeps the current BIOS mode if it is one accepted for the wanted height, else picks a default:
// for 768 lines a current 8 stays 8, and a current 2 gives 1.
uint8_t bios_mode_for(uint16_t mode, uint8_t current) {
    switch (kModes[mode].height) {
        case 1024:
            return 0x11;
        case 960:
            return current == 0x0C ? 0x0C : 0x0D;
        case 768:
            return current == 7 || current == 8 || current == 9 ? current : 1;
        case 600:
            return current == 6 ? 6 : 0x0A;
        default:
            return current == 2 ? 2 : 0x0B;
    }
}

// Called only for modes 1-23. Modes 1-8 share a format in pairs; 9-12, 16-19 and 20-23 step
// through formats 0-3; 13-15 are direct colour. Mode 6 gives 5 / 2 = 2, and mode 18 also gives 2.
int format_of(uint16_t mode) {
    if (mode <= 8) return (mode - 1) / 2;
    if (mode <= 12) return (mode - 1) % 4;
    if (mode <= 15) return 4;
    if (mode <= 19) return (mode - 16) % 4;
    return (mode - 20) % 4;
}

void palette_entry(const Rgb& c) {
    for (uint8_t v : c) pc_out8(ga_ports[GA_1A], v);
}

// Starts at entry 0, which the caller has to select; the DAC moves to the next entry after every
// three bytes.
void load_palette(int f) {
    std::span<const Rgb> table = f <= 1   ? std::span<const Rgb>(kColours16)
                                 : f == 2 ? std::span<const Rgb>(kColours4)
                                          : std::span<const Rgb>(kColours2);
    palette_entry(table[0]);
    if (f == 0) {
        pc_out8(ga_ports[GA_18], 0xFF);
        palette_entry({0xFF, 0xFF, 0xFF});
        pc_out8(ga_ports[GA_18], 1);
        for (int e = 1; e <= 15; ++e) palette_entry(table[e]);
        return;
    }
    const PixelFormat& pf = kFormats[f];
    // Later passes repeat each colour more often. For f = 1, pass 0 fills entries 1-15 and pass 1
    // gives each colour 16 entries, 16-255, so entry 0x35 gets colour 3.
    unsigned repeat = 1;
    for (int pass = 0; pass < pf.passes; ++pass) {
        for (int e = 1; e <= pf.ramp_count; ++e)
            for (unsigned k = 0; k < repeat; ++k) palette_entry(table[e]);
        repeat <<= pf.step;
    }
}

// Works on the board currently addressed. Mode 0 leaves palette, format and mask alone.
void set_up_board(uint16_t mode) {
    if (mode != 0) {
        if (mode < 13 || mode > 15) pc_out8(ga_ports[GA_18], 0);
        ga_state.format = format_of(mode);
        ga_state.mask = kFormats[ga_state.format].mask;
        ga_bios(0x0A, ga_state.format == 4 ? 1 : 0);
        if (ga_state.format != 4) load_palette(ga_state.format);
    }
    // A segment byte below 0xC1 is replaced: 0xE1 gives (0xE1 & 0xFE) * 256 = 0xE000.
    uint8_t segment = pc_in8(ga_ports[GA_16]);
    if (segment < 0xC1) {
        segment = 0xE1;
        pc_out8(ga_ports[GA_16], segment);
    }
    ga_state.window_segment = uint16_t((segment & 0xFE) * 256);
    // 16/1 is reached one port above 16/0.
    const uint16_t control = uint16_t(ga_ports[GA_16] + 1);
    // Keeps the upper four bits, opens the window and selects bank 0: 0x23 becomes 0x30.
    pc_out8(control, uint8_t((pc_in8(control) & 0xF0) | 0x10));
    if (ga_state.window_segment >= 0xE000 && pc_in8(ga_ports[GA_1D]) == 0)
        pc_out8(ga_ports[GA_1D], 1);
    pc_out16(ga_ports[GA_05], 0xFFFF);
    if (ga_state.format == 4) {
        pc_out16(ga_ports[GA_03], 0xFFFF);
    } else {
        pc_out16(ga_ports[GA_1B], ga_state.mask);
        pc_out16(ga_ports[GA_03], ga_state.mask);
    }
    pc_out8(ga_ports[GA_0E], 1);
}

}  // namespace

const std::array<uint8_t, 128> ga_cursor_mask = rows_to_bytes(kCursorMaskRows);
const std::array<uint8_t, 128> ga_cursor_shape = rows_to_bytes(kCursorShapeRows);

GaBiosResult ga_bios(uint8_t function, uint8_t argument) {
    IntResult r = pc_int(ga_state.bios_int, function, argument);
    return {r.ax, r.dx};
}

// Gives up after 65535 polls and resets the engine; the caller is not told.
void ga_wait_ready() {
    for (unsigned i = 0; i < 65535; ++i)
        if (pc_in8(ga_ports[GA_1D]) & 0x10) return;
    // 0D/1 is reached one port above 0D/0.
    pc_out8(uint16_t(ga_ports[GA_0D] + 1), 2);
}

int ga_init(uint16_t mode) {
    if (mode > 23) mode = 0;
    if (!find_bios()) return -1;
    find_boards();
    if (ga_state.board_count == 0) return -1;
    ga_set_base(ga_state.boards[0]);
    ga_wait_ready();
    const uint8_t limit = is_large_board() ? kLargeLimit : kSmallLimit;
    if (limit == kSmallLimit && mode >= 16) return -1;
    const uint8_t current = uint8_t(ga_bios(0x07, 0).ax);
    if (current <= limit) {
        if (mode == 0) {
            GaBiosResult size = ga_bios(0x0B, 0);
            ga_state.last_column = uint16_t(size.ax - 1);
            ga_state.last_line = uint16_t(size.dx - 1);
        } else {
            ga_state.last_column = uint16_t(kModes[mode].width - 1);
            ga_state.last_line = uint16_t(kModes[mode].height - 1);
            // With a current mode of 3-5 the BIOS gets the driver's mode number directly, with
            // 14-16 no mode call is made, and otherwise the number is translated.
            if (current >= 3 && current <= 5)
                ga_bios(0x06, uint8_t(mode));
            else if (current < 14 || current > 16)
                ga_bios(0x06, bios_mode_for(mode, current));
        }
    }
    set_up_board(mode);
    if (ga_state.board_count >= 2) {
        ga_set_base(ga_state.boards[1]);
        set_up_board(mode);
        // The second board's memory window is switched off.
        const uint16_t control = uint16_t(ga_ports[GA_16] + 1);
        // Clears bit 4, which set_up_board has just set, so this board's window does not stay open
        // beside the first one's.
        pc_out8(control, uint8_t(pc_in8(control) & 0x0F));
        ga_set_base(ga_state.boards[0]);
    }
    ga_load_cursor(ga_cursor_mask, ga_cursor_shape);
    ga_wait_ready();
    // The top digit selects one of five settings, 0 to 4; ga_clear puts the last one back after
    // its fill.
    for (uint16_t w : {0x0000, 0x1000, 0x27FF, 0x37FF, 0x4001}) pc_out16(ga_ports[GA_15], w);
    return 0;
}

// Needs format, mask and window_segment in ga_state from set_up_board, and does not switch the
// cursor on.
void ga_load_cursor(std::span<const uint8_t, 128> mask, std::span<const uint8_t, 128> shape) {
    ga_wait_ready();
    const uint8_t k = pc_in8(ga_ports[GA_1D]);
    if ((k & 3) == 3) {
        pc_out8(ga_ports[GA_18_1], 1);
        pc_out8(ga_ports[GA_18], 1);
        for (uint8_t v : {0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}) pc_out8(ga_ports[GA_1A], v);
        pc_out8(ga_ports[GA_18_1], 0);
        pc_out8(ga_ports[GA_18], 0);
        pc_out8(ga_ports[GA_18_1], 2);
        for (uint8_t v : shape) pc_out8(ga_ports[GA_19], v);
        for (uint8_t v : mask) pc_out8(ga_ports[GA_19], v);
        pc_out8(ga_ports[GA_18_1], 0);
        return;
    }
    const bool direct = ga_state.format == 4;
    pc_out16(ga_ports[GA_03], direct ? 0xFFFF : 0x00FF);
    // The picture window must close before the cursor window opens at the same segment: q = 0x10E1
    // writes 0x00E1 to register 16 and 0x10E1 to 17. The end of the function swaps them back in
    // the same way.
    const uint16_t q = pc_in16(ga_ports[GA_16]);
    pc_out16(ga_ports[GA_16], q & 0x0FFF);
    pc_out16(ga_ports[GA_17], q);
    uint16_t d = 0;
    uint16_t n = (k & 0x80) ? 0x400 : 0x800;
    if (direct) {
        d = 0x400;
        n /= 2;
    }
    pc_out16(ga_ports[GA_01], uint16_t(n - 1));
    const uint16_t w = ga_state.window_segment;
    // Fills 1024 bytes, 64 rows of 16, with shape words 0 and mask words 0xFFFF. The pattern then
    // covers the first 8 bytes of the first 32 rows, and the rest keeps this blank value.
    for (uint16_t i = 0; i < 256; ++i) {
        pc_poke16(w, uint16_t(d + i * 4), 0x0000);
        pc_poke16(w, uint16_t(d + i * 4 + 2), 0xFFFF);
    }
    // Each pair of pattern bytes lands in memory in its array order (low byte first).
    auto pair = [](std::span<const uint8_t, 128> a, int at) {
        return uint16_t(a[at] | a[at + 1] << 8);
    };
    for (int r = 0; r < 32; ++r) {
        const uint16_t row = uint16_t(d + 16 * r);
        pc_poke16(w, uint16_t(row + 2), pair(mask, r * 4));
        pc_poke16(w, uint16_t(row + 6), pair(mask, r * 4 + 2));
        pc_poke16(w, row, pair(shape, r * 4));
        pc_poke16(w, uint16_t(row + 4), pair(shape, r * 4 + 2));
    }
    const uint16_t back = pc_in16(ga_ports[GA_17]);
    pc_out16(ga_ports[GA_17], back & 0x0FFF);
    pc_out16(ga_ports[GA_16], back);
    pc_out16(ga_ports[GA_03], ga_state.mask);
}
