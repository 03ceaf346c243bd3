/*
 * Simulates a PC's first megabyte of memory, its interrupt vectors and the display boards that
 * answer on its I/O ports. One machine at a time is in force, built from a SimConfig and owned
 * here, while sim_in_force lets callers reach it. A port call is decoded into a board and a
 * register; drawing parameters are stored first, and the write to register 1F at sub-port 2 then
 * fills video memory or loads the read-back words. Pokes go to a board's window when one claims
 * the segment, otherwise to main memory.
 */
#include "sim/simboard.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sim/screen.h"

namespace {

constexpr char kIdText[] = ".O DATA DEVICE I";
constexpr size_t kIdLength = 16;
constexpr uint32_t kMemorySize = 1u << 20;
constexpr FarPtr kIretStub{0xF000, 0xFF53};
constexpr FarPtr kBiosHandler{0x0C80, 0x0000};
// Decoy i sits at segment 0D00 + i, so decoys are 16 bytes apart; put_handler writes 12 bytes,
// which must stay within that spacing.
constexpr uint16_t kDecoySegment = 0x0D00;

std::unique_ptr<SimMachine> g_machine;
bool g_no_display = false;  // none, as GLIMCON_BOARD was unset and no window can open

// Wraps at 1 MB: FFFF:0010 gives 100000 hex, which the mask turns into address 0.
uint32_t linear(FarPtr p) {
    return (uint32_t(p.segment) * 16 + p.offset) & (kMemorySize - 1);
}

// Vector n takes four bytes from address n * 4, the offset first and then the segment, each low
// byte first. pc_int_vector reads the same layout.
void set_vector(SimMachine& m, uint8_t n, FarPtr p) {
    uint8_t* v = &m.memory[n * 4u];
    v[0] = uint8_t(p.offset);
    v[1] = uint8_t(p.offset >> 8);
    v[2] = uint8_t(p.segment);
    v[3] = uint8_t(p.segment >> 8);
}

FarPtr get_vector(const SimMachine& m, uint8_t n) {
    const uint8_t* v = &m.memory[n * 4u];
    return {uint16_t(v[2] | v[3] << 8), uint16_t(v[0] | v[1] << 8)};
}

// A handler that jumps over its 8-byte text and returns.
void put_handler(SimMachine& m, FarPtr at, const char* text8) {
    // The jump is two bytes long, so its displacement of 9 leads to at + 11, the iret. The text
    // fills at + 3 to at + 10, and text8 must supply eight bytes.
    uint32_t a = linear(at);
    const uint8_t code[3] = {0xEB, 0x09, 0x90};  // jmp short past the text
    for (int i = 0; i < 3; ++i) m.memory[(a + i) & (kMemorySize - 1)] = code[i];
    for (int i = 0; i < 8; ++i) m.memory[(a + 3 + i) & (kMemorySize - 1)] = uint8_t(text8[i]);
    m.memory[(a + 11) & (kMemorySize - 1)] = 0xCF;  // iret
}

// The port's high byte is the register r; the low byte gives the board slot and, in its lowest two
// bits, the sub-port s. Port 0ED9 is register 0E, sub-port 1, slot (D9 - D0) >> 2 = 2. Sub-port 3
// belongs to no board. Both r and s are set even when the result is null.
SimBoard* board_at(SimMachine& m, uint16_t port, unsigned& r, unsigned& s) {
    unsigned low = port & 0xFF;
    r = port >> 8;
    s = low & 3;
    if (r > 0x1F || s == 3 || low < 0xD0 || low > 0xEF) return nullptr;
    return m.by_base[(low - 0xD0) >> 2];
}

// Registers that take a 16-bit access whole. A word access to others is split into two byte
// accesses, at the port and the port after it.
bool is_word_register(unsigned r, unsigned s) {
    if (s == 2) return true;
    if (s != 0) return false;
    switch (r) {
        case 0x01:
        case 0x03:
        case 0x05:
        case 0x09:
        case 0x15:
        case 0x1F:
            return true;
        default:
            return false;
    }
}

[[gnu::noinline]] void fill(SimBoard& b) {
    // The command words hold width and height less one, so 0 means one pixel. The run is counted
    // even when the operation or the position leaves nothing to draw.
    unsigned x0 = b.command[0x0A], y0 = b.command[0x0B];
    unsigned w = unsigned(b.command[0x04]) + 1, h = unsigned(b.command[0x05]) + 1;
    ++b.commands_run;
    uint16_t src;
    if (b.rop == 0x0C)
        src = b.colour;
    else if (b.rop == 6)
        src = 0xFFFF;
    else
        return;
    // A start outside video memory draws nothing; otherwise the far edges are clipped. With a
    // width of 1024, x0 = 1020 and w = 10 give x1 = 1024, so four pixels per row.
    if (x0 >= unsigned(b.vram_width) || y0 >= unsigned(b.vram_height)) return;
    unsigned x1 = std::min(x0 + w, unsigned(b.vram_width));
    unsigned y1 = std::min(y0 + h, unsigned(b.vram_height));
    // Only bits set in the mask change: mask 00FF, colour ABCD and an old pixel of 1234 leave
    // 12CD.
    const uint16_t m = b.mask, keep = uint16_t(~m), set = uint16_t(src & m);
    if (w == 1 && h == 1) {  // one pixel, the display mode's every command
        uint16_t& p = b.vram[size_t(y0) * b.vram_width + x0];
        p = uint16_t((p & keep) | set);
        return;
    }
    for (unsigned y = y0; y < y1; ++y) {
        uint16_t* row = &b.vram[size_t(y) * b.vram_width];
        for (unsigned x = x0; x < x1; ++x) row[x] = uint16_t((row[x] & keep) | set);
    }
}

// Reads 0 outside video memory, so a read-back that crosses the edge is padded rather than
// shortened.
uint16_t pixel(const SimBoard& b, unsigned x, unsigned y) {
    if (x >= unsigned(b.vram_width) || y >= unsigned(b.vram_height)) return 0;
    return b.vram[size_t(y) * b.vram_width + x];
}

// Replaces whatever was left unread and starts again at the first word. The source corner comes
// from command words 08 and 09, not the 0A and 0B that fill uses.
[[gnu::noinline]] void load_readback(SimBoard& b) {
    unsigned x0 = b.command[0x08], y0 = b.command[0x09];
    unsigned w = unsigned(b.command[0x04]) + 1, h = unsigned(b.command[0x05]) + 1;
    ++b.commands_run;
    b.readback.clear();
    b.readback_pos = 0;
    // The FIFO holds 64 words; a larger read-back is cut there.
    constexpr size_t kFifoWords = 64;
    for (unsigned y = y0; y < y0 + h && b.readback.size() < kFifoWords; ++y) {
        for (unsigned x = x0; x < x0 + w && b.readback.size() < kFifoWords; ++x) {
            if (b.direct_colour) {
                b.readback.push_back(pixel(b, x, y));
            } else {
                // Without direct colour a word carries the low bytes of two pixels, the left one
                // in the low half. Each row starts a new word, so a width of 3 takes two words per
                // row and the second has a zero high byte.
                uint16_t second = x + 1 < x0 + w ? pixel(b, x + 1, y) & 0xFF : 0;
                b.readback.push_back(uint16_t((pixel(b, x, y) & 0xFF) | second << 8));
                // Together with the loop's own step this moves on by two pixels.
                ++x;
            }
        }
    }
}

void dac_write(SimBoard& b, unsigned r, uint8_t v) {
    // Group 3 turns the four registers into the cursor position: 18 and 1A are the low and high
    // bytes of x, 1B and 19 those of y.
    if (b.dac_group == 3) {
        switch (r) {
            case 0x18:
                b.dac_cursor_x = uint16_t((b.dac_cursor_x & 0xFF00) | v);
                break;
            case 0x1A:
                b.dac_cursor_x = uint16_t((b.dac_cursor_x & 0x00FF) | v << 8);
                break;
            case 0x1B:
                b.dac_cursor_y = uint16_t((b.dac_cursor_y & 0xFF00) | v);
                break;
            case 0x19:
                b.dac_cursor_y = uint16_t((b.dac_cursor_y & 0x00FF) | v << 8);
                break;
        }
        return;
    }
    switch (r) {
        case 0x18:
            // Setting the address also restarts the colour component, so a colour left half
            // written cannot shift the next one.
            b.dac_address = v;
            b.dac_component = 0;
            break;
        case 0x1A: {
            // Three writes fill one entry and then the address moves on: after address 5 the first
            // three bytes go to entry 5 and the fourth starts entry 6. Group 1 has four cursor
            // colours, so only the low two address bits choose there.
            auto& entry =
                b.dac_group == 1 ? b.cursor_colours[b.dac_address & 3] : b.palette[b.dac_address];
            entry[b.dac_component] = v;
            if (++b.dac_component == 3) {
                b.dac_component = 0;
                ++b.dac_address;
            }
            break;
        }
        case 0x1B:
            if (b.dac_group == 0) b.read_mask = v;
            break;
        case 0x19:
            if (b.dac_group == 2) b.cursor_ram[b.dac_address++] = v;
            break;
    }
}

void board_out8(SimMachine& m, SimBoard& b, unsigned r, unsigned s, uint8_t v) {
    if (s == 1) {
        switch (r) {
            case 0x0D:
                b.engine_reset = v;
                return;
            case 0x0E:
                // Stored before the screen is told, because that call may draw the picture at
                // once. Only the first board drives the screen.
                b.display = v;
                if (&b == &m.boards[0]) screen_display_switched(v & 0x80);
                return;
            case 0x16:
                b.video_window[1] = v;
                return;
            case 0x17:
                b.cursor_window[1] = v;
                return;
            case 0x18:
                b.dac_group = v & 3;
                return;
            case 0x1F:
                b.indexed[b.index] = v;
                return;
        }
    } else if (s == 0) {
        switch (r) {
            case 0x0E:
                b.engine_enable = v;
                return;
            case 0x14:
                b.rop = v;
                return;
            case 0x16:
                b.video_window[0] = v;
                return;
            case 0x17:
                b.cursor_window[0] = v;
                return;
            case 0x18:
            case 0x19:
            case 0x1A:
            case 0x1B:
                dac_write(b, r, v);
                return;
            case 0x1D:
                b.status_latch = v;
                return;
            case 0x1E:
                b.index = v;
                return;
            case 0x1F:
                b.indexed[b.index] = v;
                return;
        }
    }
    // Registers without a field of their own just keep the byte, for board_in8 to give back.
    b.other[r][s] = v;
}

uint8_t board_in8(SimBoard& b, unsigned r, unsigned s) {
    if (s == 0) {
        switch (r) {
            case 0x1D:
                // Bit 4 is set when the board is not busy and the low two bits mark a large one,
                // so an idle large board reads 13 hex.
                return uint8_t((b.busy ? 0 : 0x10) | (b.large ? 3 : 0));
            case 0x16:
                return b.video_window[0];
            case 0x17:
                return b.cursor_window[0];
            case 0x14:
                return b.rop;
            case 0x0E:
                return b.engine_enable;
        }
    } else if (s == 1) {
        switch (r) {
            case 0x1D: {
                // Each read gives one character and moves on, wrapping after 16. The starting
                // point comes from the configuration's id_phase, so a reader may begin anywhere in
                // the text.
                uint8_t c = uint8_t(kIdText[b.id_pos]);
                b.id_pos = uint8_t((b.id_pos + 1) % kIdLength);
                return c;
            }
            case 0x0E:
                return b.display;
            case 0x16:
                return b.video_window[1];
            case 0x17:
                return b.cursor_window[1];
            case 0x18:
                return b.dac_group;
        }
    }
    return b.other[r][s];
}

// Writing 1F/2 runs the command it names.
void run_command(SimBoard& b, uint16_t v) {
    // The command takes its parameters from the registers as they stand now, so they must be
    // written before it. Other values are stored but start nothing.
    if (v == 0x6FE8)
        fill(b);
    else if (v == 0x20E8)
        load_readback(b);
}

// Expects a register that is_word_register accepts; out16_other checks this before calling.
void board_out16(SimBoard& b, unsigned r, unsigned s, uint16_t v) {
    if (s == 2) {
        b.command[r] = v;
        if (r == 0x1F) run_command(b, v);
        return;
    }
    switch (r) {
        case 0x01:
            b.pattern_len = v;
            break;
        case 0x03:
            b.mask = v;
            break;
        case 0x05:
            b.planes = v;
            break;
        case 0x09:
            b.colour = v;
            break;
        case 0x15:
            // The top four bits choose one of 16 slots and the whole word is kept: 3005 goes to
            // slot 3 as 3005.
            b.control[v >> 12] = v;
            break;
        case 0x1F:
            // A word fills two neighbouring indexed registers, low byte first; after index 255 the
            // high byte goes to index 0. The index itself stays put.
            b.indexed[b.index] = uint8_t(v);
            b.indexed[uint8_t(b.index + 1)] = uint8_t(v >> 8);
            break;
    }
}

uint16_t board_in16(SimBoard& b, unsigned r, unsigned s) {
    if (s == 2) {
        // Each read takes one word from the read-back; once it is used up, or before any was
        // loaded, the result is 0.
        if (r == 0x1C) return b.readback_pos < b.readback.size() ? b.readback[b.readback_pos++] : 0;
        return b.command[r];
    }
    switch (r) {
        case 0x01:
            return b.pattern_len;
        case 0x03:
            return b.mask;
        case 0x05:
            return b.planes;
        case 0x09:
            return b.colour;
        case 0x15:
            return 0;
        default:
            // Of the word registers only 1F reaches this default.
            return uint16_t(b.indexed[b.index] | b.indexed[uint8_t(b.index + 1)] << 8);
    }
}

// Bit 4 of the second byte enables the window, and the first byte without its lowest bit is the
// high byte of the segment: E0 claims segment E000. The match is exact, so E001 is not claimed
// even though its addresses overlap.
bool window_claims(const std::array<uint8_t, 2>& w, uint16_t segment) {
    return (w[1] & 0x10) && uint16_t((w[0] & 0xFE) << 8) == segment;
}

std::unique_ptr<SimMachine> build(const SimConfig& config) {
    auto m = std::make_unique<SimMachine>();
    m->config = config;
    m->memory.assign(kMemorySize, 0);
    m->memory[linear(kIretStub)] = 0xCF;
    // Every vector starts at a bare iret. Decoys and then the BIOS are set afterwards, so on a
    // shared vector the later one wins.
    for (int n = 0; n < 256; ++n) set_vector(*m, uint8_t(n), kIretStub);
    for (size_t i = 0; i < config.decoys.size(); ++i) {
        FarPtr at{uint16_t(kDecoySegment + i), 0};
        put_handler(*m, at, config.decoys[i].text.data());
        set_vector(*m, config.decoys[i].vector, at);
    }
    if (config.bios) {
        put_handler(*m, kBiosHandler, "$GA-1024");
        set_vector(*m, config.bios_vector, kBiosHandler);
        m->bios_entry = kBiosHandler;
    }
    m->bios_mode = config.bios_mode;
    m->boards.reserve(config.boards.size());
    for (const SimBoardConfig& bc : config.boards) {
        // A base must be a multiple of 4 from D0 to EC, which gives eight slots; a board with
        // another base is left out.
        if (bc.base < 0xD0 || bc.base > 0xEC || (bc.base & 3)) continue;
        if (m->by_base[(bc.base - 0xD0) >> 2]) continue;
        SimBoard& b = m->boards.emplace_back();
        b.base = bc.base;
        b.large = bc.large;
        b.busy = bc.busy;
        b.id_pos = uint8_t(bc.id_phase % kIdLength);
        b.vram_width = bc.large ? 1280 : 1024;
        b.vram_height = bc.large ? 1024 : 768;
        b.vram.assign(size_t(b.vram_width) * b.vram_height, 0);
    }
    // by_base points into the vector, so the pointers are taken once it has its final size. Adding
    // a board later could move the others and leave these dangling.
    for (SimBoard& b : m->boards) m->by_base[(b.base - 0xD0) >> 2] = &b;
    return m;
}

void put_in_force(std::unique_ptr<SimMachine> m) {
    g_machine = std::move(m);
    sim_in_force = {g_machine.get(), true};
    g_no_display = false;
    screen_attach(g_machine.get());
}

}  // namespace

// Settled with a null machine means it was decided that there is none; unsettled means the
// environment has still to be read.
SimInForce sim_in_force;

// The ",large" ending is cut off before the rest is matched, so "png:a.png,large" gives a large
// board and the path a.png. "png:" without a path is refused. The configuration is reset even when
// the text is refused.
bool sim_parse_board(const char* text, SimConfig& config, bool& no_machine) {
    std::string s = text;
    config = SimConfig{};
    no_machine = false;
    bool large = false;
    constexpr const char* kLarge = ",large";
    if (s.size() >= 6 && s.compare(s.size() - 6, 6, kLarge) == 0) {
        large = true;
        s.resize(s.size() - 6);
    }
    config.boards[0].large = large;
    if (s == "none") {
        no_machine = true;
    } else if (s == "window") {
        config.screen = SimScreen::window;
    } else if (s.rfind("png:", 0) == 0 && s.size() > 4) {
        config.screen = SimScreen::png;
        config.png_path = s.substr(4);
    } else {
        return false;
    }
    return true;
}

void sim_install(const SimConfig& config) {
    put_in_force(build(config));
}

void sim_remove() {
    // The screen keeps a bare pointer to the machine, so it must let go before the machine is
    // destroyed.
    screen_attach(nullptr);
    g_machine.reset();
    sim_in_force = {nullptr, true};
    g_no_display = false;
}

void sim_rebuild_from_environment() {
    sim_remove();
    // sim_remove settles on no machine; clearing the flag makes the next lookup read the
    // environment again.
    sim_in_force.settled = false;
}

bool sim_missing_for_want_of_display() {
    return sim_in_force.settled && !sim_in_force.machine && g_no_display;
}

SimMachine* sim_machine_from_environment() {
    if (sim_in_force.settled) return g_machine.get();
    SimConfig config;
    bool none = false;
    const char* env = std::getenv("GLIMCON_BOARD");
    if (env && *env) {
        if (!sim_parse_board(env, config, none)) {
            // This settles on no machine, so the message is not repeated at each later operation.
            std::fprintf(stderr, "glimcon: GLIMCON_BOARD=%s is not understood; no board\n", env);
            none = true;
        }
    } else if (screen_can_open_window()) {
        config.screen = SimScreen::window;
    } else {
        none = true;
    }
    const bool for_want_of_display = none && !(env && *env);
    if (none)
        sim_remove();
    else
        sim_install(config);
    // Set last, because both sim_remove and sim_install clear it.
    g_no_display = for_want_of_display;
    return g_machine.get();
}

uint8_t sim_in8(SimMachine& m, uint16_t port) {
    unsigned r, s;
    SimBoard* b = board_at(m, port, r, s);
    return b ? board_in8(*b, r, s) : 0xFF;
}

void sim_out8(SimMachine& m, uint16_t port, uint8_t value) {
    unsigned r, s;
    if (SimBoard* b = board_at(m, port, r, s)) board_out8(m, *b, r, s, value);
}

uint16_t sim_in16(SimMachine& m, uint16_t port) {
    unsigned r, s;
    SimBoard* b = board_at(m, port, r, s);
    if (b && is_word_register(r, s)) return board_in16(*b, r, s);
    // A word read at 1DD8 takes the status as its low byte and the next identification character
    // as its high byte. Where no board answers, each half reads FF.
    return uint16_t(sim_in8(m, port) | sim_in8(m, uint16_t(port + 1)) << 8);
}

namespace {

[[gnu::noinline]] void out16_other(SimMachine& m, uint16_t port, uint16_t value) {
    unsigned r, s;
    SimBoard* b = board_at(m, port, r, s);
    if (b && is_word_register(r, s)) {
        board_out16(*b, r, s, value);
        return;
    }
    // A word written to 0ED8 sets the engine enable from its low byte, then the display register
    // at 0ED9 from its high byte.
    sim_out8(m, port, uint8_t(value));
    sim_out8(m, uint16_t(port + 1), uint8_t(value >> 8));
}

}  // namespace

void sim_out16(SimMachine& m, uint16_t port, uint16_t value) {
    // The words of a pixel's drawing command (the mask, the colour and the
    // command words at sub-port 2) are written without the general decoding.
    const unsigned low = port & 0xFF, r = port >> 8;
    // The subtraction is unsigned, so a low byte under D0 becomes huge and fails the same test.
    // The shortcuts below must keep the same effect as board_out16.
    if (r <= 0x1F && low - 0xD0 <= 0x1F) [[likely]] {
        if (SimBoard* b = m.by_base[(low - 0xD0) >> 2]) {
            if ((low & 3) == 2) {
                b->command[r] = value;
                if (r == 0x1F) run_command(*b, value);
                return;
            }
            if ((low & 3) == 0 && r == 0x03) {
                b->mask = value;
                return;
            }
            if ((low & 3) == 0 && r == 0x09) {
                b->colour = value;
                return;
            }
        }
    }
    out16_other(m, port, value);
}

IntResult sim_int(SimMachine& m, uint8_t n, uint8_t ah, uint8_t al) {
    IntResult out{uint16_t(ah << 8 | al), 0};
    FarPtr v = get_vector(m, n);
    // The BIOS answers only while the vector still points at its handler; otherwise AX comes back
    // as passed and DX as 0. Segment and offset are compared separately, so another spelling of
    // the same address does not count.
    if (!m.config.bios || v.segment != m.bios_entry.segment || v.offset != m.bios_entry.offset)
        return out;
    switch (ah) {
        case 0x06:
            if (al <= 0x17) m.bios_mode = al;
            break;
        case 0x07:
            // With mode 2 in force AX comes back as 0702.
            out.ax = uint16_t(ah << 8 | m.bios_mode);
            break;
        case 0x0A:
            // Applies to all boards, and any AL other than 1 switches direct colour off. It
            // decides how load_readback packs pixels.
            for (SimBoard& b : m.boards) b.direct_colour = al == 1;
            break;
        case 0x0B: {
            int w, h;
            sim_mode_size(m.bios_mode, w, h);
            out.ax = uint16_t(w);
            out.dx = uint16_t(h);
            break;
        }
    }
    return out;
}

void sim_poke16(SimMachine& m, uint16_t segment, uint16_t offset, uint16_t value) {
    for (SimBoard& b : m.boards) {
        // The cursor window is tried before the same board's video window. A claimed write that
        // falls past the end is dropped and does not reach main memory.
        if (window_claims(b.cursor_window, segment)) {
            if (offset + 1u < b.cursor_memory.size()) {
                b.cursor_memory[offset] = uint8_t(value);
                b.cursor_memory[offset + 1u] = uint8_t(value >> 8);
            }
            return;
        }
        if (window_claims(b.video_window, segment)) {
            // The low four bits choose a 64 KB bank. Bank 2 with offset 0400 is byte 20400 hex,
            // word 66048, which on a board 1024 wide is x = 512, y = 64.
            size_t at = (size_t(b.video_window[1] & 0x0F) << 16 | offset) / 2;
            if (at < b.vram.size()) {
                // Pixels are words, so an odd offset still lands on a whole pixel.
                b.vram[at] = value;
            }
            return;
        }
    }
    // This can also change the vector table at the bottom of memory, which sim_int consults. The
    // second byte wraps to address 0 after the last one.
    uint32_t a = linear({segment, offset});
    m.memory[a] = uint8_t(value);
    m.memory[(a + 1) & (kMemorySize - 1)] = uint8_t(value >> 8);
}
